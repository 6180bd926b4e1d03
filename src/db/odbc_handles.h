// Move-only owners of the ODBC handles. Each kind is freed in exactly one place, its deleter;
// declare them in acquisition order (environment, connection, statement) so members die in the
// reverse order, the one ODBC needs.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <memory>

#include "collections/cstring.h"
#include "db/driver_manager_room.h"

// ODBC 2.x takes input texts as non-const pointers; the driver manager does not write them.
inline SQLCHAR* AsSqlText(const CString& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// Without room the handle is left to the process's end (driver_manager_room.h).
struct COdbcEnvFree {  // noexcept: runs in destructors
  void operator()(SQLHENV h) const noexcept {
    if (HasDriverManagerRoom()) SQLFreeEnv(h);
  }
};
using COdbcEnvHandle = std::unique_ptr<void, COdbcEnvFree>;

// Frees only: a connection that was opened is disconnected first by its owner
// (COdbcConnection), which alone knows whether SQLConnect succeeded.
struct COdbcConnFree {
  void operator()(SQLHDBC h) const noexcept {
    if (HasDriverManagerRoom()) SQLFreeConnect(h);
  }
};
using COdbcConnHandle = std::unique_ptr<void, COdbcConnFree>;

struct COdbcStmtFree {
  void operator()(SQLHSTMT h) const noexcept {
    if (HasDriverManagerRoom()) SQLFreeStmt(h, SQL_DROP);
  }
};
using COdbcStmtHandle = std::unique_ptr<void, COdbcStmtFree>;
