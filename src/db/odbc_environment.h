// COdbcEnvironment: the request's one ODBC environment. Created before the template is read,
// destroyed last, after every statement and data source that borrowed its handle.
#pragma once

#include <sql.h>

#include "collections/cstring.h"
#include "db/odbc_handles.h"

class COdbcEnvironment {
 public:
  // Never fails: a failed SQLAllocEnv leaves a null handle and resource string 38 as the error
  // text, which the driver checks before anything else uses the environment.
  COdbcEnvironment();
  COdbcEnvironment(const COdbcEnvironment&) = delete;
  COdbcEnvironment& operator=(const COdbcEnvironment&) = delete;

  CString GetErrorText() const { return error_text_; }
  // SQL_NULL_HENV when the allocation failed.
  SQLHENV GetHandle() const { return handle_.get(); }

 private:
  COdbcEnvHandle handle_;
  CString error_text_;
};
