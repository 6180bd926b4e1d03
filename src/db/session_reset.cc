#include "db/session_reset.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <string_view>

#include "db/driver_manager_room.h"
#include "db/odbc_error.h"
#include "db/odbc_handles.h"

namespace {

constexpr char kPostgresDbmsName[] = "PostgreSQL";
constexpr char kSqliteDbmsName[] = "SQLite";
// The settings the connect itself made (the driver's and the data source's SET statements).
// Those of a transaction are not session settings even when they show the session as source.
constexpr char kConnectSettingsQuery[] =
    "select name, setting from pg_settings where source = 'session' and "
    "left(name, 12) <> 'transaction_'";

COdbcStmtHandle NewStatement(SQLHDBC hdbc) {
  SQLHSTMT raw = SQL_NULL_HSTMT;
  if (!OdbcSucceeded(SQLAllocStmt(hdbc, &raw))) return COdbcStmtHandle();
  return COdbcStmtHandle(raw);
}

bool Run(SQLHDBC hdbc, const CString& sql) {
  COdbcStmtHandle statement = NewStatement(hdbc);
  if (!statement) return false;
  const SQLRETURN rc = SQLExecDirect(statement.get(), AsSqlText(sql), SQL_NTS);
  // SQL_NO_DATA_FOUND: a statement that touched no row, not a failure.
  return OdbcSucceeded(rc) || rc == SQL_NO_DATA_FOUND;
}

// A column of the current row as text; false when it cannot be read.
bool ReadColumn(SQLHSTMT statement, SQLUSMALLINT column, std::string& out) {
  out.clear();
  char buffer[1024];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc =
        SQLGetData(statement, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA_FOUND) return true;
    if (!OdbcSucceeded(rc)) return false;
    if (indicator == SQL_NULL_DATA) return true;
    const std::size_t piece = indicator == SQL_NO_TOTAL || indicator >= SQLLEN{sizeof buffer}
                                  ? sizeof buffer - 1
                                  : static_cast<std::size_t>(indicator);
    out.append(buffer, piece);
    if (rc == SQL_SUCCESS) return true;  // WITH_INFO: cut, the rest follows
  }
}

// A literal that reads the same whatever standard_conforming_strings says.
std::string EscapedLiteral(const std::string& text) {
  std::string literal = "E'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') literal += c;
    literal += c;
  }
  return literal + "'";
}

}  // namespace

CSessionRenewal SessionRenewalOf(const COdbcConnection& connection) {
  if (std::strcmp(connection.GetDbmsName(), kPostgresDbmsName) == 0) return CSessionRenewal::kReset;
  if (std::strcmp(connection.GetDbmsName(), kSqliteDbmsName) == 0) {
    return CSessionRenewal::kConnectWhenChanged;
  }
  return CSessionRenewal::kConnect;
}

bool CaptureConnectSettings(COdbcConnection& connection) {
  if (SessionRenewalOf(connection) != CSessionRenewal::kReset) return true;
  EnsureDriverManagerRoom();
  COdbcStmtHandle statement = NewStatement(connection.GetHandle());
  if (!statement) return false;
  if (!OdbcSucceeded(
          SQLExecDirect(statement.get(), AsSqlText(CString(kConnectSettingsQuery)), SQL_NTS))) {
    return false;
  }
  std::string restore;
  std::string name;
  std::string value;
  for (;;) {
    const SQLRETURN rc = SQLFetch(statement.get());
    if (rc == SQL_NO_DATA_FOUND) break;
    if (!OdbcSucceeded(rc)) return false;
    if (!ReadColumn(statement.get(), 1, name) || !ReadColumn(statement.get(), 2, value)) {
      return false;
    }
    restore += restore.empty() ? "select " : ", ";
    restore += "set_config(" + EscapedLiteral(name) + ", " + EscapedLiteral(value) + ", false)";
  }
  connection.SetRestoreStatement(CString(std::move(restore)));
  return true;
}

void EndTemplateTransaction(COdbcConnection& connection) {
  EnsureDriverManagerRoom();
  // Fails harmlessly when no transaction is open (SQLite reports an error, PostgreSQL a
  // warning); where one is, this is the only thing that ends it.
  (void)Run(connection.GetHandle(), CString("ROLLBACK"));
}

bool ResetSession(COdbcConnection& connection) {
  EnsureDriverManagerRoom();
  // How the session reads statements is asked again after the reset.
  connection.ForgetSqlDialect();
  if (!Run(connection.GetHandle(), CString("DISCARD ALL"))) return false;
  const CString& restore = connection.GetRestoreStatement();
  return restore.IsEmpty() || Run(connection.GetHandle(), restore);
}
