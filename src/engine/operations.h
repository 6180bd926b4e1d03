// The operation engine: runs the query elements and transaction blocks of a template and
// keeps their result sets under their names for the renderer.
#pragma once

#include <cstdint>

#include "cgi/form_field_list.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"
#include "db/connection_table.h"
#include "db/data_source.h"
#include "db/named_lock.h"
#include "db/odbc_environment.h"
#include "db/statement_table.h"
#include "template/template_doc.h"
#include "template/template_element.h"

constexpr std::int16_t kTopLevel = 1;
constexpr std::int16_t kBlockLevel = 0;

// Runs the operations of `document` (from its first element); failures go to `error_text` and
// to the error texts of the data sources and statements it creates. Data sources lock through
// `locks`.
void RunOperations(const COdbcEnvironment& environment, CTemplateDoc& document,
                   const CFormFieldList* fields, const CNameValueArray& cookies,
                   CConnectionTable& connections, CStatementTable& statements, CString& error_text,
                   std::int16_t level, CDataSource* block_data_source,
                   CNamedLock& locks = SystemNamedLock());

// The data source an element asks for (attribute of resource string 18), created in
// `connections` when it is not there yet; null on failure (reported in `error_text`).
CDataSource* SelectDataSource(const COdbcEnvironment& environment, const CTemplateElement& element,
                              CConnectionTable& connections, CString& error_text,
                              bool declare_default, int lock_mode,
                              CNamedLock& locks = SystemNamedLock());
