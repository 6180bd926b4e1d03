// COdbcEnvironment: the request's one ODBC environment. Created before the template is read,
// destroyed last, after every statement and data source that borrowed its handle.
#pragma once

#include <sql.h>

#include "collections/cstring.h"
#include "db/odbc_handles.h"

class COdbcEnvironment {
 public:
  // Allocates nothing yet: the driver manager reads its configuration files when the
  // environment is allocated, and a page without database work should not pay for that in
  // every request. The first GetHandle() allocates.
  COdbcEnvironment() = default;
  COdbcEnvironment(const COdbcEnvironment&) = delete;
  COdbcEnvironment& operator=(const COdbcEnvironment&) = delete;

  // Empty until an allocation failed; then resource string 38.
  CString GetErrorText() const { return error_text_; }
  // The handle, allocated on the first call; SQL_NULL_HENV when the allocation failed (the
  // error text says so). Logically const: the environment exists from construction on.
  SQLHENV GetHandle() const;
  bool IsAllocated() const { return handle_ != nullptr; }

 private:
  mutable COdbcEnvHandle handle_;
  mutable bool tried_ = false;
  mutable CString error_text_;
};
