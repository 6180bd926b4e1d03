// libtabloom_test_odbc.so: a small ODBC 3 driver for the tests only. It plays the driver
// behaviours that no real driver here shows on demand: any DBMS name and driver ODBC version,
// failures with and without a diagnostic record, odd display sizes, values longer than their
// display size, and a log of the calls it received.
//
// Data source keys (odbc.ini, read at SQLConnect):
//   DbmsName=...        SQLGetInfo SQL_DBMS_NAME (default "Tabloom Test DBMS")
//   DriverOdbcVer=...   SQLGetInfo SQL_DRIVER_ODBC_VER (default "03.00")
//   CallLog=<path>      appends one line per call of the connection and its statements
//   FailConnect, FailAllocStmt, FailAutocommit, FailEndTran, FailGetInfo: that call fails;
//       the value "norecord" leaves no diagnostic record, any other value is the message of
//       the one record it leaves. FailGetInfo concerns SQL_DBMS_NAME and SQL_DRIVER_ODBC_VER,
//       which it leaves unfilled.
// The statement text is a script of the results and failures to play (script.h).
//
// The driver manager hands our own handles back to us; no function here calls an exported
// SQL* name, since inside the application's process that name is the driver manager's.
#include <fcntl.h>
#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "script.h"

namespace {

// Plays an ODBC data source whose results and failures come from odbc.ini and from the statement
// text. The exported entry points at the end forward to functions here, which turn the opaque
// handle into an environment, connection or statement and answer SQL_INVALID_HANDLE when its tag
// does not match. Connect loads the settings that later calls on the connection and its statements
// consult; ExecDirect parses the script, Fetch steps through its rows and GetData hands out their
// values in pieces. Calls on connections and statements start by clearing the handle's
// diagnostics, which GetDiagRec and GetDiagField then read without clearing.
constexpr std::uint32_t kEnvMagic = 0x7465'6e76;
constexpr std::uint32_t kDbcMagic = 0x7464'6263;
constexpr std::uint32_t kStmtMagic = 0x7473'746d;

// One diagnostic record as SQLGetDiagRec reports it. GetDiagRec copies six bytes of the state, so
// it must be a five-character SQLSTATE and its terminator.
struct CDiagRecord {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
};

// The diagnostics of the last call on one handle.
struct CDiagArea {
  // Kept apart from the records because a call can end in SQL_ERROR or SQL_NO_DATA without leaving
  // one; SQL_DIAG_RETURNCODE reads it.
  SQLRETURN rc = SQL_SUCCESS;
  std::vector<CDiagRecord> records;

  // Must run at the start of a call that can add records, or those of the call before would be
  // reported with its own.
  void Clear() {
    rc = SQL_SUCCESS;
    records.clear();
  }
  // Returns the code it stores, so that a caller can record the problem and return in one
  // statement. The native error is 1 for every record.
  SQLRETURN Add(SQLRETURN code, std::string state, std::string message) {
    records.push_back({std::move(state), 1, std::move(message)});
    return rc = code;
  }
  // A failure the script or the settings asked for: a record only when it has a message.
  SQLRETURN Fail(const CScriptFailure& failure) {
    // An empty message is how "norecord" arrives here: the caller sees SQL_ERROR, and
    // SQLGetDiagRec then answers SQL_NO_DATA.
    if (!failure.message.empty()) records.push_back({"HY000", 1, failure.message});
    return rc = SQL_ERROR;
  }
};

struct CEnv {
  std::uint32_t magic = kEnvMagic;
  // No function here adds to this area, so asking an environment for its first record gives
  // SQL_NO_DATA.
  CDiagArea diag;
};

// The values read from odbc.ini for one connection. Until Connect fills them the defaults hold: no
// log and no failure switched on.
struct CSettings {
  std::string dbms_name = "Tabloom Test DBMS";
  std::string driver_odbc_version = "03.00";
  std::string call_log;
  CScriptFailure fail_connect;
  CScriptFailure fail_alloc_stmt;
  CScriptFailure fail_autocommit;
  CScriptFailure fail_end_tran;
  CScriptFailure fail_get_info;
};

// A connection. Its statements point back to it for the log and settings, so it must outlive them.
struct CDbc {
  std::uint32_t magic = kDbcMagic;
  CEnv* env = nullptr;
  CDiagArea diag;
  bool connected = false;
  std::string dsn;
  CSettings settings;
};

// Where the reading of one column of the current row stands.
struct CColumnRead {
  std::size_t offset = 0;
  bool finished = false;
};

// A statement with the script it plays. The columns and rows stay in the script; the other members
// only say where the reading stands.
struct CStmt {
  std::uint32_t magic = kStmtMagic;
  CDbc* dbc = nullptr;
  CDiagArea diag;
  bool executed = false;
  CScript script;
  // Index of the row the next fetch gives, so the current row is next_row - 1, and only while
  // on_row is true.
  std::size_t next_row = 0;
  bool on_row = false;
  // One entry per column, made anew by each successful fetch, so that every row is read from its
  // start.
  std::vector<CColumnRead> reads;
};

// The tag is the first member of all three handle structs, so a handle of another kind is read at
// the same place and gives nullptr because its tag differs. Keep it first when adding members.
// AsDbc and AsStmt work the same way.
CEnv* AsEnv(SQLHANDLE h) {
  auto* env = static_cast<CEnv*>(h);
  return env != nullptr && env->magic == kEnvMagic ? env : nullptr;
}
CDbc* AsDbc(SQLHANDLE h) {
  auto* dbc = static_cast<CDbc*>(h);
  return dbc != nullptr && dbc->magic == kDbcMagic ? dbc : nullptr;
}
CStmt* AsStmt(SQLHANDLE h) {
  auto* stmt = static_cast<CStmt*>(h);
  return stmt != nullptr && stmt->magic == kStmtMagic ? stmt : nullptr;
}

// Opens and closes the file for each line, so no descriptor stays with the connection and a test
// can read the log while the program still runs. A failure to open or write is ignored and does
// not change the result of the logged call.
void Log(const CDbc& dbc, const std::string& line) {
  if (dbc.settings.call_log.empty()) return;
  const int fd =
      open(dbc.settings.call_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The line and its end go out in one write on an O_APPEND descriptor, so the text lands at the
  // end of the file even when another connection has appended in between.
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
  close(fd);
}

// Turns a counted or a NUL-terminated argument into a string. SQL_NTS means terminated; any other
// length is taken as a byte count, and a null pointer gives "".
std::string Text(const SQLCHAR* text, SQLINTEGER length) {
  if (text == nullptr) return "";
  const char* chars = reinterpret_cast<const char*>(text);
  return length == SQL_NTS ? std::string(chars)
                           : std::string(chars, static_cast<std::size_t>(length));
}

// Copies `value` into a character buffer of `capacity` bytes, cut to fit with a terminator;
// `length` gets the whole length. A cut adds the 01004 record.
SQLRETURN PutText(CDiagArea& diag, const std::string& value, SQLPOINTER buffer, SQLLEN capacity,
                  SQLLEN* length) {
  // The whole length is reported before any cut, so that a caller can size a second buffer from
  // it.
  if (length != nullptr) *length = static_cast<SQLLEN>(value.size());
  if (buffer != nullptr && capacity > 0) {
    // One byte is kept for the terminator. With "Tabloom" (7 bytes) and a capacity of 5, n is 4:
    // the buffer gets "Tabl" and a NUL, and the length says 7.
    const std::size_t n = std::min(value.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(buffer, value.data(), n);
    static_cast<char*>(buffer)[n] = '\0';
  }
  // The comparison is strict because of the terminator: 7 bytes fit in a capacity of 8 but are cut
  // at 7. A null buffer only asks for the length, so it is no truncation.
  if (buffer == nullptr || static_cast<SQLLEN>(value.size()) < capacity) return SQL_SUCCESS;
  return diag.Add(SQL_SUCCESS_WITH_INFO, "01004", "String data, right truncated");
}

// PutText for the calls whose lengths are SQLSMALLINT. The length goes through a local SQLLEN,
// since writing one through the caller's narrower pointer would overrun it.
SQLRETURN PutSmallText(CDiagArea& diag, const std::string& value, SQLPOINTER buffer,
                       SQLSMALLINT capacity, SQLSMALLINT* length) {
  SQLLEN full = 0;
  const SQLRETURN rc = PutText(diag, value, buffer, capacity, &full);
  if (length != nullptr) *length = static_cast<SQLSMALLINT>(full);
  return rc;
}

// Reads one key of the data source's section, or the fallback when the key is missing. The
// function called belongs to the ODBC installer library (odbcinst.h) and is not an entry point
// this driver exports. Values are limited to 4095 bytes by the buffer.
std::string Profile(const std::string& dsn, const char* key, const char* fallback) {
  char value[4096] = {};
  SQLGetPrivateProfileString(dsn.c_str(), key, fallback, value, sizeof value, "odbc.ini");
  return value;
}

// A missing or empty key gives an inactive failure. "norecord" gives an active one with an empty
// message, for which Fail adds no record; "disk full" gives an active one whose record is HY000
// with the message "disk full".
CScriptFailure ProfileFailure(const std::string& dsn, const char* key) {
  const std::string value = Profile(dsn, key, "");
  CScriptFailure failure;
  failure.active = !value.empty();
  if (value != "norecord") failure.message = value;
  return failure;
}

// ---- handles

SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE parent, SQLHANDLE* out) noexcept {
  if (out == nullptr) return SQL_ERROR;
  switch (type) {
    case SQL_HANDLE_ENV:
      *out = std::make_unique<CEnv>().release();
      return SQL_SUCCESS;
    case SQL_HANDLE_DBC: {
      CEnv* env = AsEnv(parent);
      if (env == nullptr) return SQL_INVALID_HANDLE;
      auto dbc = std::make_unique<CDbc>();
      dbc->env = env;
      *out = dbc.release();
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      CDbc* dbc = AsDbc(parent);
      if (dbc == nullptr) return SQL_INVALID_HANDLE;
      // The failure of a statement allocation belongs to the connection, because there is no
      // statement handle yet to ask for diagnostics.
      dbc->diag.Clear();
      Log(*dbc, "SQLAllocHandle STMT");
      if (dbc->settings.fail_alloc_stmt.active) {
        *out = SQL_NULL_HSTMT;
        return dbc->diag.Fail(dbc->settings.fail_alloc_stmt);
      }
      auto stmt = std::make_unique<CStmt>();
      stmt->dbc = dbc;
      *out = stmt.release();
      return SQL_SUCCESS;
    }
    default:
      return SQL_ERROR;
  }
}

// Takes the raw pointer back into a unique_ptr of its real type, so that the right destructor
// runs. The handle must not be used afterwards.
SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) noexcept {
  switch (type) {
    case SQL_HANDLE_ENV:
      if (AsEnv(handle) == nullptr) return SQL_INVALID_HANDLE;
      std::unique_ptr<CEnv>(AsEnv(handle)).reset();
      return SQL_SUCCESS;
    case SQL_HANDLE_DBC:
      if (AsDbc(handle) == nullptr) return SQL_INVALID_HANDLE;
      std::unique_ptr<CDbc>(AsDbc(handle)).reset();
      return SQL_SUCCESS;
    case SQL_HANDLE_STMT: {
      CStmt* stmt = AsStmt(handle);
      if (stmt == nullptr) return SQL_INVALID_HANDLE;
      // Logged before the delete, since the path to the log leads through the statement. The
      // connection must therefore still exist at this point.
      Log(*stmt->dbc, "SQLFreeHandle STMT");
      std::unique_ptr<CStmt>(stmt).reset();
      return SQL_SUCCESS;
    }
    default:
      return SQL_ERROR;
  }
}

// ---- connections

SQLRETURN Connect(SQLHDBC hdbc, SQLCHAR* dsn, SQLSMALLINT dsn_length, SQLCHAR* user,
                  SQLSMALLINT user_length) noexcept {
  CDbc* dbc = AsDbc(hdbc);
  if (dbc == nullptr) return SQL_INVALID_HANDLE;
  dbc->diag.Clear();
  dbc->dsn = Text(dsn, dsn_length);
  CSettings& s = dbc->settings;
  s.dbms_name = Profile(dbc->dsn, "DbmsName", "Tabloom Test DBMS");
  s.driver_odbc_version = Profile(dbc->dsn, "DriverOdbcVer", "03.00");
  s.call_log = Profile(dbc->dsn, "CallLog", "");
  s.fail_connect = ProfileFailure(dbc->dsn, "FailConnect");
  s.fail_alloc_stmt = ProfileFailure(dbc->dsn, "FailAllocStmt");
  s.fail_autocommit = ProfileFailure(dbc->dsn, "FailAutocommit");
  s.fail_end_tran = ProfileFailure(dbc->dsn, "FailEndTran");
  s.fail_get_info = ProfileFailure(dbc->dsn, "FailGetInfo");
  // Can only come after the settings are read, since they name the log file, and comes before the
  // failure check, so that a refused connection is logged too.
  Log(*dbc, "SQLConnect " + dbc->dsn + " " + Text(user, user_length));
  if (s.fail_connect.active) return dbc->diag.Fail(s.fail_connect);
  dbc->connected = true;
  return SQL_SUCCESS;
}

SQLRETURN Disconnect(SQLHDBC hdbc) noexcept {
  CDbc* dbc = AsDbc(hdbc);
  if (dbc == nullptr) return SQL_INVALID_HANDLE;
  dbc->diag.Clear();
  Log(*dbc, "SQLDisconnect");
  dbc->connected = false;
  return SQL_SUCCESS;
}

// Answers from the settings or with fixed values. The character answers respect the capacity; the
// numeric ones ignore it and write their full size, as the caller knows the type from the
// information code.
SQLRETURN GetInfo(SQLHDBC hdbc, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT capacity,
                  SQLSMALLINT* length) noexcept {
  CDbc* dbc = AsDbc(hdbc);
  if (dbc == nullptr) return SQL_INVALID_HANDLE;
  dbc->diag.Clear();
  Log(*dbc, "SQLGetInfo " + std::to_string(type));
  const CSettings& s = dbc->settings;
  // For answers that are a 16-bit number: writes two bytes and reports a length of 2. The one
  // below does the same with four bytes.
  auto small = [&](SQLUSMALLINT n) {
    if (value != nullptr) *static_cast<SQLUSMALLINT*>(value) = n;
    if (length != nullptr) *length = sizeof n;
    return SQL_SUCCESS;
  };
  auto integer = [&](SQLUINTEGER n) {
    if (value != nullptr) *static_cast<SQLUINTEGER*>(value) = n;
    if (length != nullptr) *length = sizeof n;
    return SQL_SUCCESS;
  };
  switch (type) {
    case SQL_DBMS_NAME:
    case SQL_DRIVER_ODBC_VER:
      // Returns before either output is touched, so the caller's buffer and length keep what they
      // held.
      if (s.fail_get_info.active) return dbc->diag.Fail(s.fail_get_info);
      return PutSmallText(dbc->diag, type == SQL_DBMS_NAME ? s.dbms_name : s.driver_odbc_version,
                          value, capacity, length);
    case SQL_DBMS_VER:
    case SQL_DRIVER_VER:
      return PutSmallText(dbc->diag, "01.00.0000", value, capacity, length);
    case SQL_DRIVER_NAME:
      return PutSmallText(dbc->diag, "libtabloom_test_odbc.so", value, capacity, length);
    case SQL_DATA_SOURCE_NAME:
      return PutSmallText(dbc->diag, dbc->dsn, value, capacity, length);
    case SQL_GETDATA_EXTENSIONS:
      // Columns may be read in any order because each has its own entry in the statement's reads.
      // GetData holds to this: reading column 3 does not end the reading of column 1.
      return integer(SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER);
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR:
      // EndTran does not touch any statement, so an open result can still be fetched after a
      // commit or rollback.
      return small(SQL_CB_PRESERVE);
    case SQL_TXN_CAPABLE:
      return small(SQL_TC_ALL);
    default:
      return dbc->diag.Add(SQL_ERROR, "HY096", "Information type out of range");
  }
}

SQLRETURN SetConnectAttr(SQLHDBC hdbc, SQLINTEGER attribute, SQLPOINTER value) noexcept {
  CDbc* dbc = AsDbc(hdbc);
  if (dbc == nullptr) return SQL_INVALID_HANDLE;
  dbc->diag.Clear();
  // Integer attributes travel in the pointer itself, so it is converted and not followed. Turning
  // autocommit off is logged as "SQLSetConnectAttr 102 0".
  const auto number = reinterpret_cast<std::uintptr_t>(value);
  Log(*dbc, "SQLSetConnectAttr " + std::to_string(attribute) + " " + std::to_string(number));
  // Only the autocommit attribute can be made to fail; others succeed without being stored.
  if (attribute == SQL_ATTR_AUTOCOMMIT && dbc->settings.fail_autocommit.active) {
    return dbc->diag.Fail(dbc->settings.fail_autocommit);
  }
  return SQL_SUCCESS;
}

// On an environment this only checks the handle: nothing is logged and FailEndTran does not apply.
// On a connection both do. A statement handle is refused as invalid.
SQLRETURN EndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) noexcept {
  if (type == SQL_HANDLE_ENV) return AsEnv(handle) != nullptr ? SQL_SUCCESS : SQL_INVALID_HANDLE;
  CDbc* dbc = type == SQL_HANDLE_DBC ? AsDbc(handle) : nullptr;
  if (dbc == nullptr) return SQL_INVALID_HANDLE;
  dbc->diag.Clear();
  // Logged ahead of the failure check, so a test sees the attempt even when it fails. Any
  // completion other than SQL_COMMIT is logged as a rollback.
  Log(*dbc, completion == SQL_COMMIT ? "SQLEndTran COMMIT" : "SQLEndTran ROLLBACK");
  if (dbc->settings.fail_end_tran.active) return dbc->diag.Fail(dbc->settings.fail_end_tran);
  return SQL_SUCCESS;
}

// ---- statements

SQLRETURN ExecDirect(SQLHSTMT hstmt, SQLCHAR* text, SQLINTEGER length) noexcept {
  CStmt* stmt = AsStmt(hstmt);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  stmt->diag.Clear();
  const std::string sql = Text(text, length);
  Log(*stmt->dbc, "SQLExecDirect " + sql);
  CScriptParse parse = ParseScript(sql);
  // A text the parser rejects leaves a 42000 record with the parser's message, which tells a
  // mistake in a test's script apart from a failure the script asked for (HY000).
  if (parse.error) return stmt->diag.Add(SQL_ERROR, "42000", "syntax error: " + *parse.error);
  if (parse.script.exec_failure.active) return stmt->diag.Fail(parse.script.exec_failure);
  stmt->script = std::move(parse.script);
  stmt->executed = true;
  // Starts again at the first row when a statement is executed twice. The reads need no reset
  // here: GetData refuses to use them until a fetch has rebuilt them.
  stmt->next_row = 0;
  stmt->on_row = false;
  return SQL_SUCCESS;
}

SQLRETURN NumResultCols(SQLHSTMT hstmt, SQLSMALLINT* count) noexcept {
  CStmt* stmt = AsStmt(hstmt);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  stmt->diag.Clear();
  // A script without columns gives 0, which is how a caller recognises a statement without a
  // result set.
  if (count != nullptr) *count = static_cast<SQLSMALLINT>(stmt->script.columns.size());
  return SQL_SUCCESS;
}

// Column numbers start at 1, so 0 and numbers past the last column give nullptr. The pointer leads
// into the statement's script and is valid only until the next execution replaces it.
const CScriptColumn* Column(CStmt& stmt, SQLUSMALLINT number) {
  if (number < 1 || number > stmt.script.columns.size()) return nullptr;
  return &stmt.script.columns[number - 1];
}

// Both the ODBC 3 descriptor fields and the ODBC 2 SQL_COLUMN_* codes, since the driver
// manager passes either on.
SQLRETURN ColAttribute(SQLHSTMT hstmt, SQLUSMALLINT number, SQLUSMALLINT field, SQLPOINTER text,
                       SQLSMALLINT capacity, SQLSMALLINT* length, SQLLEN* numeric) noexcept {
  CStmt* stmt = AsStmt(hstmt);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  stmt->diag.Clear();
  Log(*stmt->dbc, "SQLColAttribute " + std::to_string(number) + " " + std::to_string(field));
  auto put_number = [&](SQLLEN n) {
    if (numeric != nullptr) *numeric = n;
    return SQL_SUCCESS;
  };
  // Comes before the column lookup because the count concerns the whole result: it is answered
  // even for column number 0, which the lookup would reject with 07009.
  if (field == SQL_COLUMN_COUNT || field == SQL_DESC_COUNT) {
    return put_number(static_cast<SQLLEN>(stmt->script.columns.size()));
  }
  const CScriptColumn* column = Column(*stmt, number);
  if (column == nullptr) return stmt->diag.Add(SQL_ERROR, "07009", "Invalid descriptor index");
  switch (field) {
    case SQL_COLUMN_NAME:
    case SQL_DESC_NAME:
    case SQL_DESC_LABEL:
      return PutSmallText(stmt->diag, column->name, text, capacity, length);
    case SQL_COLUMN_DISPLAY_SIZE:
    case SQL_COLUMN_LENGTH:
    case SQL_DESC_LENGTH:
    case SQL_DESC_OCTET_LENGTH:
      // All the size fields give the script's display size, whatever the values really hold. A
      // script can so declare 3 and return a value of 10 bytes.
      return put_number(column->display_size);
    case SQL_COLUMN_TYPE:
    case SQL_DESC_TYPE:
      return put_number(SQL_VARCHAR);
    case SQL_COLUMN_NULLABLE:
    case SQL_DESC_NULLABLE:
      return put_number(SQL_NULLABLE);
    default:
      // Fields not listed give 0 with success, so a caller that asks for more attributes is not
      // stopped by an error.
      return put_number(0);
  }
}

SQLRETURN DescribeCol(SQLHSTMT hstmt, SQLUSMALLINT number, SQLCHAR* name, SQLSMALLINT capacity,
                      SQLSMALLINT* name_length, SQLSMALLINT* type, SQLULEN* size,
                      SQLSMALLINT* digits, SQLSMALLINT* nullable) noexcept {
  CStmt* stmt = AsStmt(hstmt);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  stmt->diag.Clear();
  const CScriptColumn* column = Column(*stmt, number);
  if (column == nullptr) return stmt->diag.Add(SQL_ERROR, "07009", "Invalid descriptor index");
  // The numeric outputs are filled before the name, so they are set even when the name is cut and
  // the call returns SQL_SUCCESS_WITH_INFO. Each output may be null.
  if (type != nullptr) *type = SQL_VARCHAR;
  if (size != nullptr) *size = static_cast<SQLULEN>(column->display_size);
  if (digits != nullptr) *digits = 0;
  if (nullable != nullptr) *nullable = SQL_NULLABLE;
  return PutSmallText(stmt->diag, column->name, name, capacity, name_length);
}

// Moves to the next row, or ends with an error or SQL_NO_DATA. In those two endings after a valid
// execution no row is current, so a GetData that follows gets 24000.
SQLRETURN Fetch(SQLHSTMT hstmt) noexcept {
  CStmt* stmt = AsStmt(hstmt);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  stmt->diag.Clear();
  Log(*stmt->dbc, "SQLFetch");
  if (!stmt->executed || stmt->script.columns.empty()) {
    return stmt->diag.Add(SQL_ERROR, "24000", "Invalid cursor state");
  }
  // Checked before the rows, so this failure hits the first fetch already, even when the script
  // has rows.
  if (stmt->script.fetch_failure.active) {
    stmt->on_row = false;
    return stmt->diag.Fail(stmt->script.fetch_failure);
  }
  // With two rows, the first two fetches raise next_row to 1 and 2; the third finds 2 >= 2 and
  // gives SQL_NO_DATA, as does each one after it. The code is stored without a record, since the
  // end of the rows is not an error.
  if (stmt->next_row >= stmt->script.rows.size()) {
    stmt->on_row = false;
    return stmt->diag.rc = SQL_NO_DATA;
  }
  ++stmt->next_row;
  stmt->on_row = true;
  stmt->reads.assign(stmt->script.columns.size(), CColumnRead());
  return SQL_SUCCESS;
}

// Reads on from where the last call on the column stopped, as a real driver does with a value
// longer than the buffer: each call gives the next piece, then SQL_NO_DATA.
SQLRETURN GetData(SQLHSTMT hstmt, SQLUSMALLINT number, SQLSMALLINT target, SQLPOINTER buffer,
                  SQLLEN capacity, SQLLEN* indicator) noexcept {
  CStmt* stmt = AsStmt(hstmt);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  stmt->diag.Clear();
  Log(*stmt->dbc, "SQLGetData " + std::to_string(number) + " " + std::to_string(capacity));
  const CScript& script = stmt->script;
  // A failure set for this column number is taken first, then one under key 0, which applies to
  // whichever column is read. Both come before the state checks, so they are played even when no
  // row is current.
  for (const int key : {static_cast<int>(number), 0}) {
    if (const auto it = script.getdata_failures.find(key); it != script.getdata_failures.end()) {
      return stmt->diag.Fail(it->second);
    }
  }
  if (!stmt->on_row) return stmt->diag.Add(SQL_ERROR, "24000", "Invalid cursor state");
  if (Column(*stmt, number) == nullptr) {
    return stmt->diag.Add(SQL_ERROR, "07009", "Invalid descriptor index");
  }
  // The script's values are text and no conversion is done, so only SQL_C_CHAR can be asked for.
  if (target != SQL_C_CHAR) {
    return stmt->diag.Add(SQL_ERROR, "HY003", "Program type out of range");
  }
  // Relies on next_row being at least 1, which on_row guarantees, and on the row having a value
  // for every column of the script.
  const CScriptValue& value = script.rows[stmt->next_row - 1][number - 1];
  CColumnRead& read = stmt->reads[number - 1];
  if (read.finished) return stmt->diag.rc = SQL_NO_DATA;
  // A NULL is reported through the indicator alone and the buffer is left as it was. It counts as
  // read, so a second call gives SQL_NO_DATA.
  if (value.is_null) {
    read.finished = true;
    if (indicator != nullptr) *indicator = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  const std::size_t rest = value.text.size() - read.offset;
  // Room for text without the terminator. A capacity of 0 gives no room, so a value that is not
  // empty counts as cut and the offset stays, which lets a caller ask for the length first.
  const std::size_t room = capacity > 0 ? static_cast<std::size_t>(capacity - 1) : 0;
  const std::size_t piece = std::min(rest, room);
  if (buffer != nullptr && capacity > 0) {
    std::memcpy(buffer, value.text.data() + read.offset, piece);
    static_cast<char*>(buffer)[piece] = '\0';
  }
  // A value of 10 bytes read with a capacity of 5 comes in pieces of 4, 4 and 2 bytes, with
  // indicators 10, 6 and 2. The first two calls return 01004, the third succeeds and a fourth
  // gives SQL_NO_DATA. An empty value succeeds once with indicator 0.
  const bool cut = piece < rest;
  // The indicator gives what was left before this call, not the size of the piece. The script can
  // distort it only for a cut piece, and there no_total wins over wrong_total; the last piece has
  // its true length.
  if (indicator != nullptr) {
    *indicator = !cut                 ? static_cast<SQLLEN>(rest)
                 : script.no_total    ? SQL_NO_TOTAL
                 : script.wrong_total ? *script.wrong_total
                                      : static_cast<SQLLEN>(rest);
  }
  read.offset += piece;
  if (!cut) {
    read.finished = true;
    return SQL_SUCCESS;
  }
  return stmt->diag.Add(SQL_SUCCESS_WITH_INFO, "01004", "String data, right truncated");
}

SQLRETURN FreeStmt(SQLHSTMT hstmt, SQLUSMALLINT option) noexcept {
  // SQL_DROP ends the statement, so it must not go on to the code below, which uses the handle.
  if (option == SQL_DROP) return FreeHandle(SQL_HANDLE_STMT, hstmt);
  CStmt* stmt = AsStmt(hstmt);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  stmt->diag.Clear();
  // After a close, Fetch and GetData answer 24000 until the statement is executed again. Other
  // options change nothing.
  if (option == SQL_CLOSE) {
    stmt->executed = false;
    stmt->on_row = false;
  }
  return SQL_SUCCESS;
}

// Accepts and logs any attribute without storing it, so a test can check from the log what the
// program asked for.
SQLRETURN SetStmtAttr(SQLHSTMT hstmt, SQLINTEGER attribute, SQLPOINTER value) noexcept {
  CStmt* stmt = AsStmt(hstmt);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  stmt->diag.Clear();
  const auto number = reinterpret_cast<std::uintptr_t>(value);
  Log(*stmt->dbc, "SQLSetStmtAttr " + std::to_string(attribute) + " " + std::to_string(number));
  return SQL_SUCCESS;
}

// ---- diagnostics

CDiagArea* DiagOf(SQLSMALLINT type, SQLHANDLE handle) {
  switch (type) {
    case SQL_HANDLE_ENV:
      return AsEnv(handle) != nullptr ? &AsEnv(handle)->diag : nullptr;
    case SQL_HANDLE_DBC:
      return AsDbc(handle) != nullptr ? &AsDbc(handle)->diag : nullptr;
    case SQL_HANDLE_STMT:
      return AsStmt(handle) != nullptr ? &AsStmt(handle)->diag : nullptr;
    default:
      return nullptr;
  }
}

// Records are numbered from 1: after a call that left one, number 1 returns it and number 2 gives
// SQL_NO_DATA, which ends a caller's loop. Reading removes nothing, so a record can be fetched
// again with a larger buffer.
SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number, SQLCHAR* state,
                     SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT capacity,
                     SQLSMALLINT* length) noexcept {
  CDiagArea* diag = DiagOf(type, handle);
  if (diag == nullptr) return SQL_INVALID_HANDLE;
  if (number < 1) return SQL_ERROR;
  if (static_cast<std::size_t>(number) > diag->records.size()) return SQL_NO_DATA;
  const CDiagRecord& record = diag->records[static_cast<std::size_t>(number) - 1];
  // Five characters and the terminator; the caller's buffer must have room for six bytes.
  if (state != nullptr) std::memcpy(state, record.state.c_str(), 6);
  if (native != nullptr) *native = record.native;
  CDiagArea scratch;  // a cut message is not itself recorded
  return PutSmallText(scratch, record.message, message, capacity, length);
}

SQLRETURN GetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number, SQLSMALLINT field,
                       SQLPOINTER value, SQLSMALLINT capacity, SQLSMALLINT* length) noexcept {
  CDiagArea* diag = DiagOf(type, handle);
  if (diag == nullptr) return SQL_INVALID_HANDLE;
  // This and the next two checks are fields of the whole area, not of one record. They are
  // answered before the record number is examined, so they work with number 0 and with no records.
  if (field == SQL_DIAG_NUMBER) {
    if (value != nullptr)
      *static_cast<SQLINTEGER*>(value) = static_cast<SQLINTEGER>(diag->records.size());
    return SQL_SUCCESS;
  }
  if (field == SQL_DIAG_RETURNCODE) {
    if (value != nullptr) *static_cast<SQLRETURN*>(value) = diag->rc;
    return SQL_SUCCESS;
  }
  if (field == SQL_DIAG_ROW_COUNT || field == SQL_DIAG_CURSOR_ROW_COUNT) {
    if (value != nullptr) *static_cast<SQLLEN*>(value) = 0;
    return SQL_SUCCESS;
  }
  if (number < 1 || static_cast<std::size_t>(number) > diag->records.size()) return SQL_NO_DATA;
  const CDiagRecord& record = diag->records[static_cast<std::size_t>(number) - 1];
  // Takes the 01004 record of a cut text, which would otherwise be added to the very list being
  // read.
  CDiagArea scratch;
  switch (field) {
    case SQL_DIAG_SQLSTATE:
      return PutSmallText(scratch, record.state, value, capacity, length);
    case SQL_DIAG_MESSAGE_TEXT:
      return PutSmallText(scratch, record.message, value, capacity, length);
    case SQL_DIAG_NATIVE:
      if (value != nullptr) *static_cast<SQLINTEGER*>(value) = record.native;
      return SQL_SUCCESS;
    case SQL_DIAG_CLASS_ORIGIN:
    case SQL_DIAG_SUBCLASS_ORIGIN:
      // Tests for the prefix "IM", the class ODBC itself defines. The states this driver sets by
      // itself do not begin with it, so they are reported as "ISO 9075".
      return PutSmallText(scratch, record.state.rfind("IM", 0) == 0 ? "ODBC 3.0" : "ISO 9075",
                          value, capacity, length);
    case SQL_DIAG_CONNECTION_NAME:
    case SQL_DIAG_SERVER_NAME:
      return PutSmallText(scratch, "", value, capacity, length);
    case SQL_DIAG_ROW_NUMBER:
    case SQL_DIAG_COLUMN_NUMBER:
      if (value != nullptr) *static_cast<SQLLEN*>(value) = SQL_NO_COLUMN_NUMBER;
      return SQL_SUCCESS;
    default:
      return SQL_ERROR;
  }
}

}  // namespace

// ---- the exported entry points: each forwards to a noexcept function above, so that no
// exception can cross into the driver manager's C frames.

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE parent, SQLHANDLE* out) {
  return AllocHandle(type, parent, out);
}
SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  return FreeHandle(type, handle);
}
// Accepts every attribute, the requested ODBC version among them, and keeps none; only the handle
// is checked.
SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV henv, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return AsEnv(henv) != nullptr ? SQL_SUCCESS : SQL_INVALID_HANDLE;
}
// The password arguments are left unnamed and not passed on, so any password connects and none
// reaches the call log. The user name is only logged.
SQLRETURN SQL_API SQLConnect(SQLHDBC hdbc, SQLCHAR* dsn, SQLSMALLINT dsn_length, SQLCHAR* user,
                             SQLSMALLINT user_length, SQLCHAR*, SQLSMALLINT) {
  return Connect(hdbc, dsn, dsn_length, user, user_length);
}
SQLRETURN SQL_API SQLDisconnect(SQLHDBC hdbc) { return Disconnect(hdbc); }
SQLRETURN SQL_API SQLGetInfo(SQLHDBC hdbc, SQLUSMALLINT type, SQLPOINTER value,
                             SQLSMALLINT capacity, SQLSMALLINT* length) {
  return GetInfo(hdbc, type, value, capacity, length);
}
// The length of a string attribute is dropped, since the value is treated as a number.
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC hdbc, SQLINTEGER attribute, SQLPOINTER value,
                                    SQLINTEGER) {
  return SetConnectAttr(hdbc, attribute, value);
}
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
  return EndTran(type, handle, completion);
}
SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT hstmt, SQLINTEGER attribute, SQLPOINTER value,
                                 SQLINTEGER) {
  return SetStmtAttr(hstmt, attribute, value);
}
SQLRETURN SQL_API SQLExecDirect(SQLHSTMT hstmt, SQLCHAR* text, SQLINTEGER length) {
  return ExecDirect(hstmt, text, length);
}
SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT hstmt, SQLSMALLINT* count) {
  return NumResultCols(hstmt, count);
}
SQLRETURN SQL_API SQLColAttribute(SQLHSTMT hstmt, SQLUSMALLINT number, SQLUSMALLINT field,
                                  SQLPOINTER text, SQLSMALLINT capacity, SQLSMALLINT* length,
                                  SQLLEN* numeric) {
  return ColAttribute(hstmt, number, field, text, capacity, length, numeric);
}
SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT number, SQLCHAR* name,
                                 SQLSMALLINT capacity, SQLSMALLINT* name_length, SQLSMALLINT* type,
                                 SQLULEN* size, SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  return DescribeCol(hstmt, number, name, capacity, name_length, type, size, digits, nullable);
}
SQLRETURN SQL_API SQLFetch(SQLHSTMT hstmt) { return Fetch(hstmt); }
SQLRETURN SQL_API SQLGetData(SQLHSTMT hstmt, SQLUSMALLINT number, SQLSMALLINT target,
                             SQLPOINTER buffer, SQLLEN capacity, SQLLEN* indicator) {
  return GetData(hstmt, number, target, buffer, capacity, indicator);
}
SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT hstmt, SQLUSMALLINT option) {
  return FreeStmt(hstmt, option);
}
SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number,
                                SQLCHAR* state, SQLINTEGER* native, SQLCHAR* message,
                                SQLSMALLINT capacity, SQLSMALLINT* length) {
  return GetDiagRec(type, handle, number, state, native, message, capacity, length);
}
SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number,
                                  SQLSMALLINT field, SQLPOINTER value, SQLSMALLINT capacity,
                                  SQLSMALLINT* length) {
  return GetDiagField(type, handle, number, field, value, capacity, length);
}
