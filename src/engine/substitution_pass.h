// The attribute substitution pass: copies a document, resolving form and cookie references in
// attribute values; column references and loop bodies are left for the renderer.
#pragma once

#include "cgi/form_field_list.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"
#include "db/statement_table.h"
#include "template/template_doc.h"

// Walks `document` from its cursor to its end and appends to `output`.
void RunSubstitutionPass(CTemplateDoc& document, CStatementTable& results,
                         const CFormFieldList* fields, const CNameValueArray& cookies,
                         CTemplateDoc& output, CString& error_text);
