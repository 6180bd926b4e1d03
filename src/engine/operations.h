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
#include "request/request.h"
#include "template/template_doc.h"
#include "template/template_element.h"

constexpr std::int16_t kTopLevel = 1;
constexpr std::int16_t kBlockLevel = 0;

// Runs the operations of `document` (from its first element) with the request's fields and
// cookies, into its connection and statement tables; failures go to `error_text` and to the
// error texts of the data sources and statements it creates. The ODBC environment and the lock
// outlive the request: data sources connect in `environment` and lock through `locks`.
void RunOperations(const COdbcEnvironment& environment, CTemplateDoc& document, CRequest& request,
                   CString& error_text, std::int16_t level, CDataSource* block_data_source,
                   CNamedLock& locks = SystemNamedLock());

// The data source an element asks for (attribute of resource string 18), created in the
// request's connection table when it is not there yet, sharing the request's reading rule;
// null on failure (reported in `error_text`).
CDataSource* SelectDataSource(const COdbcEnvironment& environment, const CTemplateElement& element,
                              CRequest& request, CString& error_text, bool declare_default,
                              int lock_mode, CNamedLock& locks = SystemNamedLock());
