// CStatement: one SQL statement run on a data source, with its result columns and current row
// (a named result set of the template language). Column values are read as text, each at most
// once per row, lazily unless the connection asks for whole rows.
#pragma once

#include <sql.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "collections/cstring.h"
#include "db/data_source.h"
#include "db/odbc_handles.h"

struct CColumnInfo {
  CString name;               // as the driver reports it, at most 255 bytes
  std::int32_t display_size;  // as the driver reports it; may be negative or huge
};

class CStatement {
 public:
  // The first read of a value gets room for min(display size, this) characters; what the
  // driver has beyond it is read on, so values are whole however wrong the display size is.
  // Small, because the display size is no measure of the values: the SQLite driver reports
  // 65,536 for every TEXT column and pads the whole buffer of each read it is given, which at
  // that size cost more than the rest of a page's work.
  static constexpr std::uint32_t kMaxFirstReadChars = 1024;

  // Executes `sql_text` on the data source, describes the columns and fetches the first row.
  // Never fails: every failure is in the error text (and, for the first fetch, the error code).
  // REQUIRES: `data_source` outlives the statement.
  CStatement(CDataSource& data_source, CString sql_text);
  // A statement that does not run: its text could not be made (the session's rules could not be
  // read), and `error_text` says why. It holds no rows.
  CStatement(CDataSource& data_source, CString sql_text, CString error_text);
  ~CStatement();
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  // Reads every column of the current row not read yet.
  void FetchRowValues();
  // The value of the first column named exactly `column_name` in the current row, read now if
  // it was not; null when there is no such column or no result set. A set whose first fetch
  // failed (no row: code 100) has the empty text for each of its columns. Valid until the row
  // changes or the statement ends.
  const CString* GetColumnValue(std::string_view column_name);
  // The index of the first column named exactly `column_name`, -1 when there is none. The
  // columns do not change after the statement ran: a caller that reads the same column row
  // after row looks it up once.
  int FindColumn(std::string_view column_name) const;
  // GetColumnValue by FindColumn's index; null for -1 or when there is no result set.
  const CString* GetColumnValueAt(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= values_.size()) return nullptr;
    CColumnValue& value = values_[static_cast<std::size_t>(index)];
    if (!value.is_read) ReadColumn(static_cast<std::size_t>(index));
    return &value.text;
  }
  // 1 when a next row is now current; 0 at the end, on a failed fetch, or without columns.
  int FetchNextRow();

  // A plain SELECT outside blocks on SQLite asks for a forward-only cursor, which that driver
  // steps through as the rows are read (with the data source's StepAPI=1) instead of reading
  // every row inside the execution, under the data source lock. Until such a set has reached
  // its end SQLite keeps the database file's read lock: in the default journal mode a write
  // on any other connection waits for it, and fails once the driver's timeout passes (closing
  // the cursor does not release it; reaching the end does). So the rows still to come are read
  // into memory before any other statement of the request runs, and once the page is
  // rendered, before it is written to a client that may be slow.
  //
  // Every row left, read now; FetchNextRow then takes them in order, and the current row
  // stays as it is. Does nothing for a set the driver already holds.
  void ReadToEnd();

  // For a query that says no rows is fine: a first fetch that found no row (code 100) is no
  // failure, and the set is empty (IsEmpty). Any other failure stays.
  void AllowNoRows();
  // The set allowed no rows and has none. (A set without rows that did not allow it is a
  // failure: its page is the error page.)
  bool IsEmpty() const { return empty_; }
  // How many rows have been current so far: 0 for a set without rows, 1 at the first row, the
  // number of rows once a fetch found no next one.
  std::uint64_t GetRowsReached() const { return rows_reached_; }

  CString GetErrorText() const { return error_text_; }
  std::int16_t GetErrorCode() const { return error_code_; }
  int GetColumnCount() const { return static_cast<int>(columns_.size()); }
  const std::vector<CColumnInfo>& GetColumns() const { return columns_; }
  const CString& GetSqlText() const { return sql_text_; }
  CDataSource& GetDataSource() const { return data_source_; }
  // How many column values have been read from the driver so far (a value read in several
  // pieces counts once): what lazy reading saves is visible here.
  std::uint64_t GetDriverReadCount() const { return driver_read_count_; }

 private:
  struct CColumnValue {
    CString text;  // keeps its capacity from row to row: no allocation per value once warm
    bool is_read = false;
  };

  // A return code no ODBC call gives: the lock of lock mode 1 could not be had (the error text
  // says why) and nothing was executed.
  static constexpr SQLRETURN kLockRefused = -32768;
  void Execute();
  // A statement handle on hdbc_; false, with the driver's words in the error text, when the
  // driver gives none.
  bool AllocateStatement();
  SQLRETURN ExecuteOnce();
  // False with the error text set when the driver does not name a column.
  bool DescribeColumns(SQLLEN column_count);
  void ReadColumn(std::size_t index);
  void ReadRest(SQLUSMALLINT column, SQLLEN indicator, std::size_t first_piece_bytes,
                CString& text);
  bool IsEagerReading() const { return data_source_.GetDeferredReading() == 0; }

  CDataSource& data_source_;
  SQLHDBC hdbc_ = SQL_NULL_HDBC;  // borrowed from the data source
  COdbcStmtHandle stmt_;
  CString sql_text_;
  std::vector<CColumnInfo> columns_;
  std::vector<CColumnValue> values_;  // empty: no result set
  // The first read of every value, shared by all columns. Left uninitialised: every read
  // writes what it returns.
  char read_buffer_[kMaxFirstReadChars + 1];
  CString error_text_;
  std::int16_t error_code_ = 0;
  bool without_rows_ = false;  // the first fetch failed: there is no current row
  std::uint64_t rows_reached_ = 0;
  bool empty_ = false;
  std::uint64_t driver_read_count_ = 0;
  bool forward_only_ = false;  // the driver may be stepping through the result (see ReadToEnd)
  bool at_end_ = false;        // the driver has no row left for this set
  // ReadToEnd ran: the rows after the current one, column by column, and the next to take.
  bool held_ = false;
  std::vector<CString> held_values_;
  std::size_t next_held_ = 0;
};
