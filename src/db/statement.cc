#include "db/statement.h"

#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "db/connection_pool.h"
#include "db/driver_manager_room.h"
#include "db/odbc_error.h"
#include "db/session_reset.h"
#include "resources/resource_strings.h"

namespace {

// Column numbers are 16-bit in every ODBC call: a larger count is a driver fault, treated
// like a column table that cannot be had.
constexpr SQLLEN kMaxColumns = 65535;
// Pieces after the first: the size the driver announced, but never more than this per call,
// so a bogus announcement cannot make us allocate beyond what the driver really delivers.
constexpr std::size_t kMaxRestPieceBytes = std::size_t{1} << 20;
constexpr SQLSMALLINT kColumnNameBytes = 256;

std::size_t FirstReadChars(std::int32_t display_size) {
  // Compared unsigned: a negative display size (SQL_NO_TOTAL from the PostgreSQL driver for
  // bytea) gets the largest first read.
  return std::min(static_cast<std::uint32_t>(display_size), CStatement::kMaxFirstReadChars);
}

bool HasTruncationState(SQLHSTMT hstmt) {
  SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
  SQLINTEGER native_error = 0;
  SQLCHAR message[SQL_MAX_MESSAGE_LENGTH] = {};
  SQLSMALLINT length = 0;
  (void)SQLError(SQL_NULL_HENV, SQL_NULL_HDBC, hstmt, state, &native_error, message,
                 sizeof message - 1, &length);
  return std::memcmp(state, "01004", 5) == 0;
}

// Whether a piece read into a buffer of `piece_bytes` characters (plus terminator) left data
// behind. Both drivers here say so by SQL_SUCCESS_WITH_INFO with 01004 and an indicator that
// holds the whole remaining length.
bool IsTruncated(SQLRETURN rc, SQLLEN indicator, std::size_t piece_bytes, SQLHSTMT hstmt) {
  if (indicator == SQL_NO_TOTAL) return rc == SQL_SUCCESS_WITH_INFO;
  if (indicator > static_cast<SQLLEN>(piece_bytes)) return true;
  return rc == SQL_SUCCESS_WITH_INFO && HasTruncationState(hstmt);
}

// The number of result columns. The column count asked as column 0 is the old call; a driver
// may refuse it (the MariaDB driver says S1002, invalid descriptor index), and then the count
// of SQLNumResultCols holds. False when neither call gives it.
bool CountColumns(SQLHSTMT hstmt, SQLLEN& column_count) {
  // The SQLite driver leaves the output untouched for a statement without a result set, so
  // it must start at 0.
  column_count = 0;
  if (OdbcSucceeded(
          SQLColAttributes(hstmt, 0, SQL_COLUMN_COUNT, nullptr, 0, nullptr, &column_count))) {
    return true;
  }
  SQLSMALLINT count = 0;
  if (!OdbcSucceeded(SQLNumResultCols(hstmt, &count))) return false;
  column_count = count;
  return true;
}

}  // namespace

CStatement::CStatement(CDataSource& data_source, CString sql_text)
    : data_source_(data_source), sql_text_(std::move(sql_text)) {
  if (sql_text_.IsEmpty()) {
    error_text_ = data_source.Strings().Get(kResMsgStatementNoSql);
    return;
  }
  if (data_source_.GetConnection(&hdbc_) != 0) {
    hdbc_ = SQL_NULL_HDBC;
    error_text_ = data_source_.GetErrorText();
    return;
  }
  if (!AllocateStatement()) {
    data_source_.NoteConnectionUsed();
    return;
  }
  Execute();
}

CStatement::CStatement(CDataSource& data_source, CString sql_text, CString error_text)
    : data_source_(data_source),
      sql_text_(std::move(sql_text)),
      error_text_(std::move(error_text)) {}

bool CStatement::AllocateStatement() {
  // For the execution and the first fetch as well.
  EnsureDriverManagerRoom();
  SQLHSTMT raw = SQL_NULL_HSTMT;
  const SQLRETURN rc = SQLAllocStmt(hdbc_, &raw);
  if (!OdbcSucceeded(rc)) {
    error_text_ = BuildOdbcErrorText(data_source_.Strings(), rc, sql_text_, SQL_NULL_HENV, hdbc_,
                                     SQL_NULL_HSTMT);
    return false;
  }
  stmt_.reset(raw);
  return true;
}

CStatement::~CStatement() {
  stmt_.reset();
  if (hdbc_ != SQL_NULL_HDBC) data_source_.ReleaseConnection(hdbc_);
}

SQLRETURN CStatement::ExecuteOnce() {
  data_source_.NoteStatementText(sql_text_);
  SQLHSTMT hstmt = stmt_.get();
  // Forward-only only for a plain SELECT outside blocks on SQLite. With StepAPI=1 that driver
  // runs a statement that begins otherwise (WITH ... INSERT, say) on such a cursor only at a
  // fetch, which a statement without columns never gets: it would not run at all. A block's
  // statements keep the cursor whose rows the driver holds: the block's data source, and with
  // it the statement's connection, ends when the block commits.
  forward_only_ = data_source_.GetLockMode() == CDataSource::kLockPerStatement &&
                  data_source_.IsSqlite() && IsPlainSelect(sql_text_);
  (void)SQLSetStmtOption(hstmt, SQL_CURSOR_TYPE,
                         forward_only_ ? SQL_CURSOR_FORWARD_ONLY : SQL_CURSOR_DYNAMIC);
  (void)SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, 1);
  if (data_source_.GetLockMode() == CDataSource::kLockPerStatement) {
    // Shared: statements outside blocks each run alone on their connection and need only keep
    // out a block of another request, which holds the name exclusively.
    CDataSourceLock lock(data_source_.GetDataSourceName(), LockMode::kShared,
                         data_source_.GetNamedLock());
    CStatus status = data_source_.GetNamedLock().WantsSite()
                         ? lock.AcquireAt(data_source_.GetLockSite())
                         : lock.Acquire();
    if (!status.IsOk()) {
      // Running unlocked would break the exclusion other requests rely on.
      error_text_ = status.Message();
      return kLockRefused;
    }
    data_source_.ForgetSqlDialect();
    const SQLRETURN rc = SQLExecDirect(hstmt, AsSqlText(sql_text_), SQL_NTS);
    // A lock kept in the database that was lost during the execution (its connection ended)
    // did not keep another request's block out: the statement's outcome is not to be trusted.
    if (CStatus held = lock.ReleaseChecked(); !held.IsOk()) {
      error_text_ = held.Message();
      return kLockRefused;
    }
    return rc;
  }
  // Lock mode 0: the data source holds the lock for its whole life.
  data_source_.ForgetSqlDialect();
  return SQLExecDirect(hstmt, AsSqlText(sql_text_), SQL_NTS);
}

void CStatement::Execute() {
  SQLRETURN rc = ExecuteOnce();
  if (rc == kLockRefused) {
    data_source_.NoteConnectionUsed();
    return;
  }
  if (!OdbcSucceeded(rc) && rc != SQL_NO_DATA) {
    std::string state;
    error_text_ = BuildOdbcErrorText(data_source_.Strings(), rc, sql_text_, SQL_NULL_HENV, hdbc_,
                                     stmt_.get(), &state);
    // Freed before the data source may close its connection for a new one: the driver manager
    // frees a connection's statements when it disconnects, and this handle would then be gone
    // under us. A statement whose execution failed has nothing more to read.
    if (IsConnectionLevelState(state.c_str())) stmt_.reset();
    SQLHDBC fresh = SQL_NULL_HDBC;
    if (!data_source_.RecoverFromLinkFailure(state, &fresh)) {
      data_source_.NoteConnectionUsed();
      return;
    }
    // The kept connection was gone before this request used it (its server restarted, say):
    // the statement runs on the new connection as it would have on a first connect.
    hdbc_ = fresh;
    if (!AllocateStatement()) return;
    error_text_.Empty();
    rc = ExecuteOnce();
    if (rc == kLockRefused) return;
  }
  data_source_.NoteConnectionUsed();
  SQLHSTMT hstmt = stmt_.get();
  // An UPDATE or DELETE that matched no row: ODBC 3 drivers say SQL_NO_DATA here. Nothing
  // failed and there is no result set.
  if (rc == SQL_NO_DATA) return;
  if (!OdbcSucceeded(rc)) {
    std::string state;
    error_text_ = BuildOdbcErrorText(data_source_.Strings(), rc, sql_text_, SQL_NULL_HENV, hdbc_,
                                     hstmt, &state);
    SQLHDBC unused = SQL_NULL_HDBC;
    (void)data_source_.RecoverFromLinkFailure(state, &unused);  // marks the connection broken
    return;
  }

  SQLLEN column_count = 0;
  if (!CountColumns(hstmt, column_count)) {
    // What the result holds is not known: showing it as a statement without rows would be a
    // wrong page, not an error page.
    error_text_ = BuildOdbcErrorText(data_source_.Strings(), SQL_ERROR, sql_text_, SQL_NULL_HENV,
                                     hdbc_, hstmt);
    return;
  }
  if (column_count <= 0) return;
  if (column_count > kMaxColumns) {
    error_text_ = data_source_.Strings().Get(kResOutOfMemory);
    return;
  }
  if (!DescribeColumns(column_count)) return;

  rc = SQLFetch(hstmt);
  if (!OdbcSucceeded(rc)) {
    // No row at all: SQL_NO_DATA_FOUND without a diagnostic record, so the text is resource
    // string 37 with 100, and the template's error page can be chosen by that code.
    error_text_ =
        BuildOdbcErrorText(data_source_.Strings(), rc, sql_text_, SQL_NULL_HENV, hdbc_, hstmt);
    error_code_ = rc;
    // The set still has its columns, and a field may name one (a later query that takes its
    // value, say): every value is the empty text, with nothing asked of the driver, which has
    // no row and would put its own failure in place of the text and code that choose the
    // template's error page.
    without_rows_ = true;
    for (CColumnValue& value : values_) value.is_read = true;
    return;
  }
  rows_reached_ = 1;
  if (IsEagerReading()) FetchRowValues();
}

void CStatement::AllowNoRows() {
  // SQL_NO_DATA_FOUND comes without a diagnostic record: the text is ours, not the driver's.
  if (without_rows_ && error_code_ == SQL_NO_DATA_FOUND) {
    error_text_.Empty();
    error_code_ = 0;
    empty_ = true;
  }
}

bool CStatement::DescribeColumns(SQLLEN column_count) {
  SQLHSTMT hstmt = stmt_.get();
  columns_.reserve(static_cast<std::size_t>(column_count));
  values_.resize(static_cast<std::size_t>(column_count));
  char name[kColumnNameBytes];
  for (SQLLEN n = 1; n <= column_count; ++n) {
    const auto column = static_cast<SQLUSMALLINT>(n);
    name[0] = '\0';
    SQLSMALLINT name_length = 0;
    const SQLRETURN rc = SQLColAttributes(hstmt, column, SQL_COLUMN_NAME, name, kColumnNameBytes,
                                          &name_length, nullptr);
    if (!OdbcSucceeded(rc)) {
      // A column without its name cannot be found by any field: the page would show it empty.
      error_text_ =
          BuildOdbcErrorText(data_source_.Strings(), rc, sql_text_, SQL_NULL_HENV, hdbc_, hstmt);
      columns_.clear();
      values_.clear();
      return false;
    }
    name[kColumnNameBytes - 1] = '\0';
    SQLLEN display_size = 0;
    if (!OdbcSucceeded(SQLColAttributes(hstmt, column, SQL_COLUMN_DISPLAY_SIZE, nullptr, 0, nullptr,
                                        &display_size))) {
      // Only the size of the first read: the rest of a longer value is read on.
      display_size = 0;
    }
    columns_.push_back(CColumnInfo{CString(name), static_cast<std::int32_t>(display_size)});
  }
  return true;
}

void CStatement::FetchRowValues() {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (!values_[i].is_read) ReadColumn(i);
  }
}

const CString* CStatement::GetColumnValue(std::string_view column_name) {
  return GetColumnValueAt(FindColumn(column_name));
}

int CStatement::FindColumn(std::string_view column_name) const {
  if (values_.empty()) return -1;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name.view() == column_name) return static_cast<int>(i);
  }
  return -1;
}

int CStatement::FetchNextRow() {
  // A set without rows has no row to move to, and its empty values stay.
  if (columns_.empty() || without_rows_) return 0;
  if (held_ && next_held_ < held_values_.size()) {
    for (CColumnValue& value : values_) {
      value.text = std::move(held_values_[next_held_++]);
      value.is_read = true;
    }
    ++rows_reached_;
    return 1;
  }
  // Past the end, a value is asked of the driver as it always was, and is empty.
  for (CColumnValue& value : values_) value.is_read = false;
  if (held_ || at_end_) return 0;
  EnsureDriverManagerRoom();
  // The end of the rows is not an error: nothing is recorded.
  if (!OdbcSucceeded(SQLFetch(stmt_.get()))) {
    at_end_ = true;
    return 0;
  }
  ++rows_reached_;
  if (IsEagerReading()) FetchRowValues();
  return 1;
}

void CStatement::ReadToEnd() {
  if (!forward_only_ || held_ || at_end_ || without_rows_ || values_.empty() || !stmt_) return;
  FetchRowValues();
  std::vector<CString> current;
  current.reserve(values_.size());
  for (CColumnValue& value : values_) current.push_back(std::move(value.text));
  held_ = true;
  for (;;) {
    EnsureDriverManagerRoom();
    if (!OdbcSucceeded(SQLFetch(stmt_.get()))) break;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      ReadColumn(i);
      held_values_.push_back(std::move(values_[i].text));
    }
  }
  at_end_ = true;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    values_[i].text = std::move(current[i]);
    values_[i].is_read = true;
  }
}

void CStatement::ReadColumn(std::size_t index) {
  SQLHSTMT hstmt = stmt_.get();
  const auto column = static_cast<SQLUSMALLINT>(index + 1);
  const std::size_t size = FirstReadChars(columns_[index].display_size);
  char* buffer = read_buffer_;
  buffer[0] = '\0';
  SQLLEN indicator = 0;
  EnsureDriverManagerRoom();
  const SQLRETURN rc =
      SQLGetData(hstmt, column, SQL_C_CHAR, buffer, static_cast<SQLLEN>(size + 1), &indicator);
  ++driver_read_count_;

  CColumnValue& value = values_[index];
  value.is_read = true;
  value.text.Empty();
  const bool ok = OdbcSucceeded(rc);
  if (!ok) {
    // After the last row, too: the value is what the driver left in the buffer (empty).
    error_text_ = BuildOdbcErrorText(data_source_.Strings(), rc, "", SQL_NULL_HENV, hdbc_, hstmt);
  }
  if (indicator == SQL_NULL_DATA) return;
  const std::size_t length = strnlen(buffer, size);
  value.text.Append(buffer, length);
  if (ok && length == size && IsTruncated(rc, indicator, size, hstmt)) {
    ReadRest(column, indicator, length, value.text);
  }
  // Judged on the whole value: a display size of 0 leaves the space to the second piece.
  if (data_source_.GetReadingRule().single_space_is_empty == 1 && value.text == " ") {
    value.text.Empty();
  }
}

// The display size is only a hint: the SQLite driver reports 10 for 64-bit integers and 255
// for expressions, the PostgreSQL driver 8190 for text of any length, and both count
// characters where the buffer counts bytes (UTF-8 is cut inside a character); and the first
// read is kept small in any case. Further SQLGetData calls on the column return the rest,
// each piece appended: the rest in one piece where the driver tells its length (at most
// kMaxRestPieceBytes a call), otherwise pieces that double what the value has so far.
void CStatement::ReadRest(SQLUSMALLINT column, SQLLEN indicator, std::size_t first_piece_bytes,
                          CString& text) {
  SQLHSTMT hstmt = stmt_.get();
  std::string& out = text.str();
  SQLLEN remaining =
      indicator == SQL_NO_TOTAL ? SQL_NO_TOTAL : indicator - static_cast<SQLLEN>(first_piece_bytes);
  for (;;) {
    const std::size_t piece =
        remaining > 0 ? std::min(static_cast<std::size_t>(remaining), kMaxRestPieceBytes)
                      : std::clamp(out.size(), std::size_t{CStatement::kMaxFirstReadChars},
                                   kMaxRestPieceBytes);
    const std::size_t old_size = out.size();
    out.resize(old_size + piece + 1);
    SQLLEN piece_indicator = 0;
    EnsureDriverManagerRoom();
    const SQLRETURN rc = SQLGetData(hstmt, column, SQL_C_CHAR, out.data() + old_size,
                                    static_cast<SQLLEN>(piece + 1), &piece_indicator);
    if (rc == SQL_NO_DATA || piece_indicator == SQL_NULL_DATA) {
      out.resize(old_size);
      return;
    }
    const std::size_t length = strnlen(out.data() + old_size, piece);
    out.resize(old_size + length);
    if (!OdbcSucceeded(rc)) {
      error_text_ = BuildOdbcErrorText(data_source_.Strings(), rc, "", SQL_NULL_HENV, hdbc_, hstmt);
      return;
    }
    // A piece that brought nothing cannot be followed by one that does: stop rather than
    // loop on a driver that keeps announcing more.
    if (length < piece || length == 0 || !IsTruncated(rc, piece_indicator, piece, hstmt)) return;
    remaining = piece_indicator == SQL_NO_TOTAL ? SQL_NO_TOTAL
                                                : piece_indicator - static_cast<SQLLEN>(length);
  }
}
