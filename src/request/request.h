// CRequest: everything one request may write, made where the request begins (per CGI process,
// per FastCGI request) and passed down by reference, so that nothing of it can reach the next
// request of a worker. What outlives a request (the connection pool, the module cache, the ODBC
// environment, the process's lock) is passed beside it.
#pragma once

#include <memory>
#include <utility>

#include "cgi/form_field_list.h"
#include "collections/name_value_array.h"
#include "db/connection_table.h"
#include "db/reading_rule.h"
#include "db/statement_table.h"
#include "errors/failure_record.h"
#include "request/request_settings.h"
#include "request/used_row_table.h"
#include "resources/resource_strings.h"

struct CRequest {
  CRequest() = default;
  // A request over these settings; its failures are reported as they say.
  explicit CRequest(CRequestSettings request_settings) : settings(std::move(request_settings)) {
    failures.Reset(CString(), settings.failure);
  }
  CRequest(const CRequest&) = delete;
  CRequest& operator=(const CRequest&) = delete;

  // The numbered strings of the request's module, as its load step found them. Until a load
  // has given the request its table, the table last made current in the process (a test's).
  const CResourceStringTable& Strings() const {
    return strings != nullptr ? *strings : CurrentResourceStrings();
  }

  // Read once from the request's environment.
  CRequestSettings settings;
  // The name/value pairs of a batch invocation's command line. They stand in for form fields
  // of the same name: field substitution looks here before the request's form.
  CNameValueArray command_line_fields;
  // The form fields (query string or body); null until they are read (a test may leave them).
  std::unique_ptr<CFormFieldList> form;
  CNameValueArray cookies;
  // Where the messages of a failing request came from, and how it reports them.
  CFailureRecord failures;
  // The load step's table (a worker's module cache's, or the request's own), never written
  // through. Before the tables: their data sources word their errors in it as they close.
  const CResourceStringTable* strings = nullptr;
  // The table `strings` points to when the load step gave it (the module cache's or the
  // request's own): kept whole while the request runs.
  std::shared_ptr<const CResourceStringTable> loaded_strings;
  // Before the tables: every data source of the request writes it, every statement reads it.
  CReadingRule reading_rule;
  // Statements after connections, so that they go first: they use them (and a block's data
  // source commits or rolls back when its table goes).
  CConnectionTable connections;
  CStatementTable statements;
  CUsedRowTable used_rows;
};
