// The statement language of the test ODBC driver: the SQL text of a statement says what result
// the driver plays back and which of its calls fail. Commands are separated by ';', keywords
// ignore case:
//
//   COLUMNS name:size ...      the result columns and the display sizes they report
//   ROW value ...              one row, one value per column: 'text' ('' is a quote),
//                              'text'*N (the text N times), NULL, or a bare word
//   UPDATE ...                 a statement without a result set (the rest is ignored)
//   FAIL EXEC ['message']      SQLExecDirect fails
//   FAIL FETCH ['message']     every SQLFetch fails
//   FAIL GETDATA [n] ['message']  SQLGetData of column n (of every column) fails
//   NOTOTAL                    a cut value reports SQL_NO_TOTAL instead of its length
//   TOTAL n                    a cut value reports n as its length, whatever is left (a
//                              driver that miscounts, as none here does)
//
// A failure without a message returns SQL_ERROR and leaves no diagnostic record, as some
// drivers do; with a message it leaves one record (SQLSTATE HY000) with exactly that text.
//
//   COLUMNS name:20 code:-4; ROW 'a' ' '; ROW NULL 'x'*70000; FAIL GETDATA 2
#pragma once

#include <sql.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CScriptFailure {
  bool active = false;
  std::string message;  // empty: no diagnostic record
};

struct CScriptValue {
  bool is_null = false;
  std::string text;
};

struct CScriptColumn {
  std::string name;
  SQLLEN display_size = 0;
};

struct CScript {
  std::vector<CScriptColumn> columns;  // empty: no result set
  std::vector<std::vector<CScriptValue>> rows;
  CScriptFailure exec_failure;
  CScriptFailure fetch_failure;
  std::map<int, CScriptFailure> getdata_failures;  // by column number; 0: every column
  bool no_total = false;
  std::optional<SQLLEN> wrong_total;  // TOTAL n
};

// The script of `text`, or the reason it is not one.
struct CScriptParse {
  CScript script;
  std::optional<std::string> error;
};
CScriptParse ParseScript(std::string_view text);
