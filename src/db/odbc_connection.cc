#include "db/odbc_connection.h"

#include <sqlext.h>

#include <cstring>
#include <string>

#include "db/driver_manager_room.h"
#include "db/odbc_error.h"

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

// Character sets in which the byte of a backslash can be the second byte of a character.
bool HidesBackslashes(std::string_view charset) {
  static constexpr std::string_view kSets[] = {"big5",    "cp932",          "gbk",  "sjis",
                                               "gb18030", "shift_jis_2004", "johab"};
  for (const std::string_view set : kSets) {
    if (charset.size() != set.size()) continue;
    bool same = true;
    // Letter case aside (PostgreSQL names them in capitals).
    for (std::size_t i = 0; i < set.size() && same; ++i) same = (charset[i] | 0x20) == set[i];
    if (same) return true;
  }
  return false;
}

// PostgreSQL's UTF8, MariaDB's utf8mb4, utf8mb3 and utf8.
bool IsUtf8Charset(std::string_view charset) {
  return charset.size() >= 4 && (charset[0] | 0x20) == 'u' && (charset[1] | 0x20) == 't' &&
         (charset[2] | 0x20) == 'f' && charset[3] == '8';
}

// Whether the comma-separated `list` holds `word`.
bool ListHolds(std::string_view list, std::string_view word) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

// Runs `sql` and reads the two columns of its one row.
bool AskSession(const CResourceStringTable& strings, SQLHDBC hdbc, const char* sql,
                std::string (&values)[2], CString& error, std::string& state) {
  EnsureDriverManagerRoom();
  SQLHSTMT raw = SQL_NULL_HSTMT;
  SQLRETURN rc = SQLAllocStmt(hdbc, &raw);
  if (!OdbcSucceeded(rc)) {
    error = BuildOdbcErrorText(strings, rc, sql, SQL_NULL_HENV, hdbc, SQL_NULL_HSTMT, &state);
    return false;
  }
  COdbcStmtHandle stmt(raw);
  rc = SQLExecDirect(raw, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
  if (OdbcSucceeded(rc)) rc = SQLFetch(raw);
  for (SQLUSMALLINT column = 1; column <= 2 && OdbcSucceeded(rc); ++column) {
    char buffer[512] = {};
    SQLLEN indicator = 0;
    rc = SQLGetData(raw, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
    buffer[sizeof buffer - 1] = '\0';
    values[column - 1] = indicator == SQL_NULL_DATA ? "" : buffer;
  }
  if (!OdbcSucceeded(rc)) {
    error = BuildOdbcErrorText(strings, rc, sql, SQL_NULL_HENV, hdbc, raw, &state);
    return false;
  }
  return true;
}

}  // namespace

COdbcConnection::COdbcConnection(SQLHENV henv, CString data_source_name, CString user_name,
                                 CString password, const CResourceStringTable& strings)
    : henv_(henv),
      data_source_name_(std::move(data_source_name)),
      user_name_(std::move(user_name)),
      password_(std::move(password)) {
  EnsureDriverManagerRoom(kRoomToConnectBytes);
  SQLHDBC raw = SQL_NULL_HDBC;
  SQLRETURN rc = SQLAllocConnect(henv_, &raw);
  if (!OdbcSucceeded(rc)) {
    error_text_ =
        BuildOdbcErrorText(strings, rc, data_source_name_, henv_, SQL_NULL_HDBC, SQL_NULL_HSTMT);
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
    error_text_ = BuildOdbcErrorText(strings, rc, data_source_name_, henv_, raw, SQL_NULL_HSTMT);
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
}

void COdbcConnection::ApplyReadingRule(CReadingRule& rule) const {
  rule.single_space_is_empty = deferred_reading_ == 0 ? 1 : 0;
}

bool COdbcConnection::GetSqlDialect(const CResourceStringTable& strings, CSqlDialect& dialect,
                                    CString& error, std::string& state) {
  if (dialect_known_) {
    dialect = dialect_;
    return true;
  }
  CSqlDialect read;
  read.family = SqlFamilyOfDbms(dbms_name_);
  std::string values[2];
  switch (read.family) {
    case CSqlFamily::kPostgres:
      if (!AskSession(strings, handle_.get(),
                      "SELECT current_setting('standard_conforming_strings'), "
                      "current_setting('client_encoding')",
                      values, error, state)) {
        return false;
      }
      read.backslash_escapes = values[0] != "on";
      read.backslash_in_characters = HidesBackslashes(values[1]);
      read.utf8 = IsUtf8Charset(values[1]);
      break;
    case CSqlFamily::kMySql:
      if (!AskSession(strings, handle_.get(),
                      "SELECT @@SESSION.sql_mode, @@SESSION.character_set_client", values, error,
                      state)) {
        return false;
      }
      read.backslash_escapes = !ListHolds(values[0], "NO_BACKSLASH_ESCAPES");
      read.ansi_quotes = ListHolds(values[0], "ANSI_QUOTES");
      read.backslash_in_characters = HidesBackslashes(values[1]);
      read.utf8 = IsUtf8Charset(values[1]);
      break;
    case CSqlFamily::kSqlite:
    case CSqlFamily::kOther:
      break;  // nothing a session can change
  }
  dialect_ = read;
  dialect_known_ = true;
  dialect = read;
  return true;
}

bool COdbcConnection::ResetForReuse() {
  if (!connected_) return false;
  // What the last request set in the session may be undone by the reset, or not.
  dialect_known_ = false;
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
  if (!IsPlainSelect(sql_text.view())) session_changed_ = true;
}
