// The attribute substitution pass: copies a document, resolving form and cookie references in
// attribute values; column references and loop bodies are left for the renderer.
#pragma once

#include "collections/cstring.h"
#include "request/request.h"
#include "template/template_doc.h"

// Walks `document` from its cursor to its end and appends to `output`, with the request's
// batch pairs, form fields and cookies.
void RunSubstitutionPass(CTemplateDoc& document, CRequest& request, CTemplateDoc& output,
                         CString& error_text);
