#include "db/odbc_environment.h"

#include "db/driver_manager_room.h"
#include "db/odbc_error.h"
#include "resources/resource_strings.h"

SQLHENV COdbcEnvironment::GetHandle() const {
  if (tried_) return handle_.get();
  tried_ = true;
  // The manager reads its configuration files here.
  EnsureDriverManagerRoom();
  SQLHENV raw = SQL_NULL_HENV;
  // SQLAllocEnv, not SQLAllocHandle: the driver manager then treats us as an ODBC 2.x
  // application, and the drivers answer with 2.x behaviour (states, SQL_NO_DATA_FOUND).
  const SQLRETURN rc = allocate_(&raw);
  if (!OdbcSucceeded(rc)) {
    // On failure the manager may still hand out a handle (to read the diagnostic); it is of no
    // further use to us, so it is freed here and the request stops at the error text.
    if (raw != SQL_NULL_HENV) SQLFreeEnv(raw);
    error_text_ = GetResourceString(kResMsgOdbcEnv);
    return SQL_NULL_HENV;
  }
  handle_.reset(raw);
  return handle_.get();
}
