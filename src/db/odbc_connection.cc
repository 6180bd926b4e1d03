#include "db/odbc_connection.h"

#include <sqlext.h>

#include <cstring>

#include "db/driver_manager_room.h"
#include "db/odbc_error.h"
#include "db/session_reset.h"

int g_singleSpaceIsEmpty = 0;

namespace {

constexpr char kUnknownDataSourceMessage[] =
    "[unixODBC][Driver Manager]Data source name not found and no default driver specified";
// The entry unixODBC falls back to for a name it does not know.
constexpr char kDefaultDataSourceName[] = "Default";

// unixODBC connects a name it does not know through the driver of the "Default" entry, but
// the driver then reads its settings under the unknown name: the SQLite driver opens an empty
// temporary database and a misspelled name shows up only as "no such table" later, or never
// for an INSERT. So a name must be one the driver manager lists (user and system data
// sources); it matches names ignoring case, and so do we. The empty name is left to the
// driver manager, which refuses it itself.
bool IsKnownDataSource(SQLHENV henv, const CString& name) {
  if (name.IsEmpty()) return true;
  // Far above SQL_MAX_DSN_LENGTH (32): unixODBC accepts longer names, and a listed name cut
  // to fit would never match.
  SQLCHAR listed[1024];
  SQLCHAR description[256];
  SQLSMALLINT listed_length = 0;
  SQLSMALLINT description_length = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    listed[0] = '\0';
    const SQLRETURN rc = SQLDataSources(henv, direction, listed, sizeof listed, &listed_length,
                                        description, sizeof description, &description_length);
    if (!OdbcSucceeded(rc)) return false;
    listed[sizeof listed - 1] = '\0';
    if (name.EqualsNoCase(reinterpret_cast<const char*>(listed))) return true;
    direction = SQL_FETCH_NEXT;
  }
}

}  // namespace

COdbcConnection::COdbcConnection(SQLHENV henv, CString data_source_name, CString user_name,
                                 CString password)
    : henv_(henv),
      data_source_name_(std::move(data_source_name)),
      user_name_(std::move(user_name)),
      password_(std::move(password)) {
  EnsureDriverManagerRoom(kRoomToConnectBytes);
  SQLHDBC raw = SQL_NULL_HDBC;
  SQLRETURN rc = SQLAllocConnect(henv_, &raw);
  if (!OdbcSucceeded(rc)) {
    error_text_ = BuildOdbcErrorText(rc, data_source_name_, henv_, SQL_NULL_HDBC, SQL_NULL_HSTMT);
    return;
  }
  handle_.reset(raw);
  // The listing costs the driver manager a reading of the odbc.ini files, some forty system
  // calls: a good part of a small page's time. What it guards against, the fall back to the
  // "Default" entry, is none for that name itself, so the default data source (what most
  // templates use) is connected at once, and only a failed connect asks whether it is listed,
  // for the message. Not listed, the connect finds no driver to load and has done nothing.
  const bool is_default = data_source_name_.EqualsNoCase(kDefaultDataSourceName);
  if (!is_default && !IsKnownDataSource(henv_, data_source_name_)) {
    error_text_ = ComposeOdbcErrorText(kUnknownDataSourceMessage, data_source_name_);
    return;
  }
  // An element that names no user (or no password) passes none, so that the data source's
  // own login holds: the PostgreSQL driver reads an empty name as "the data source's", the
  // MariaDB driver as a login of that empty name.
  rc = SQLConnect(raw, AsSqlText(data_source_name_), SQL_NTS,
                  user_name_.IsEmpty() ? nullptr : AsSqlText(user_name_), SQL_NTS,
                  password_.IsEmpty() ? nullptr : AsSqlText(password_), SQL_NTS);
  if (!OdbcSucceeded(rc)) {
    // Read before the listing, which starts the environment's diagnostics afresh.
    error_text_ = BuildOdbcErrorText(rc, data_source_name_, henv_, raw, SQL_NULL_HSTMT);
    if (is_default && !IsKnownDataSource(henv_, data_source_name_)) {
      error_text_ = ComposeOdbcErrorText(kUnknownDataSourceMessage, data_source_name_);
    }
    return;
  }
  connected_ = true;
  ReadDriverInfo();
}

COdbcConnection::~COdbcConnection() {
  if (!connected_ || !HasDriverManagerRoom()) return;
  // The owner ends a transaction it wants kept; one still open here is given up, as
  // PostgreSQL does at disconnect anyway.
  if (manual_commit_) (void)SQLTransact(henv_, handle_.get(), SQL_ROLLBACK);
  (void)SQLDisconnect(handle_.get());
}

void COdbcConnection::ReadDriverInfo() {
  SQLSMALLINT length = 0;
  driver_odbc_version_[0] = '\0';
  dbms_name_[0] = '\0';
  (void)SQLGetInfo(handle_.get(), SQL_DRIVER_ODBC_VER, driver_odbc_version_, kInfoBytes - 1,
                   &length);
  (void)SQLGetInfo(handle_.get(), SQL_DBMS_NAME, dbms_name_, kInfoBytes - 1, &length);
  // A driver may fill the whole buffer it was given; the last byte stays the terminator.
  driver_odbc_version_[kInfoBytes - 1] = '\0';
  dbms_name_[kInfoBytes - 1] = '\0';
  const bool old_sql_server = std::strcmp(dbms_name_, "Microsoft SQL Server") == 0 &&
                              std::strcmp(driver_odbc_version_, "02.50") == 0;
  deferred_reading_ = old_sql_server ? 0 : 1;
  ApplyReadingRule();
}

void COdbcConnection::ApplyReadingRule() const {
  g_singleSpaceIsEmpty = deferred_reading_ == 0 ? 1 : 0;
}

bool COdbcConnection::ResetForReuse() {
  if (!connected_) return false;
  if (!OdbcSucceeded(SQLTransact(henv_, handle_.get(), SQL_ROLLBACK))) return false;
  if (manual_commit_) {
    if (!OdbcSucceeded(SQLSetConnectOption(handle_.get(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON))) {
      return false;
    }
    manual_commit_ = false;
  }
  return true;
}

void COdbcConnection::NoteStatementText(const CString& sql_text) {
  if (!IsPlainSelect(sql_text)) session_changed_ = true;
}
