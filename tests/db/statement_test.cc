// CStatement and CStatementTable against the SQLite and PostgreSQL ODBC drivers.
#include "db/statement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "db/odbc_error.h"
#include "db/statement_table.h"

namespace {

// Every value of the current row of every column, by column order.
std::vector<std::string> RowValues(CStatement& statement) {
  std::vector<std::string> row;
  for (const CColumnInfo& column : statement.GetColumns()) {
    // The lookup goes by name, so of two columns with the same name the first would be listed
    // twice. Callers need distinct column names.
    const CString* value = statement.GetColumnValue(column.name.view());
    // A missing column must not look like an SQL NULL, which reads as an empty string.
    row.push_back(value ? value->str() : "<none>");
  }
  return row;
}

using testing::EndsWith;
using testing::StartsWith;
using CRows = std::vector<std::vector<std::string>>;

// All rows, the first one included, by FetchNextRow until it returns 0.
CRows AllRows(CStatement& statement) {
  CRows rows;
  // The constructor has already fetched the first row. A select without rows therefore carries an
  // error text by now and ends here, with no rows collected.
  if (!statement.GetErrorText().IsEmpty()) return rows;
  // The loop stores before it fetches because the first row is already current. A statement
  // without a result set would give one row with no values, so pass only selects.
  do {
    rows.push_back(RowValues(statement));
  } while (statement.FetchNextRow() == 1);
  return rows;
}

class StatementTest : public DbDriverTest {
 protected:
  void SetUp() override {
    DbDriverTest::SetUp();
    // A skip or a fatal failure in the base SetUp only leaves that function, so control comes back
    // here and has to be stopped again.
    if (IsSkipped() || HasFatalFailure()) return;
    data_source_ = MakeDataSource(CDataSource::kLockPerStatement);
    table_ = UniqueTableName("items");
  }
  void TearDown() override {
    // Declaring the statement runs it, since the constructor executes the SQL. "if exists" covers
    // the tests that never create the table, and the null check covers a SetUp that ended early.
    if (data_source_) CStatement drop(*data_source_, CString("drop table if exists " + table_));
  }

  std::unique_ptr<CDataSource> data_source_;
  std::string table_;
};

TEST_P(StatementTest, StatementsWithoutResultSetSucceedWithoutRows) {
  // The order matters: the row is inserted, then renamed to 'uno', and the two statements for id
  // 99 must leave it alone for the last check to find it.
  const std::vector<std::string> kSqls = {
      "create table " + table_ + " (id integer, name varchar(20))",
      "insert into " + table_ + " values (1, 'one')",
      "update " + table_ + " set name = 'uno' where id = 1",
      "update " + table_ + " set name = 'none' where id = 99",  // matches no row
      "delete from " + table_ + " where id = 99",
  };
  for (const std::string& sql : kSqls) {
    SCOPED_TRACE(sql);
    CStatement statement(*data_source_, CString(sql));
    EXPECT_EQ(statement.GetErrorText(), "");
    EXPECT_EQ(statement.GetErrorCode(), 0);
    EXPECT_EQ(statement.GetColumnCount(), 0);
    // Without a result set there is no such column, so the answer is a null pointer and not an
    // empty string.
    EXPECT_EQ(statement.GetColumnValue("id"), nullptr);
    EXPECT_EQ(statement.FetchNextRow(), 0);
  }
  // Another connection sees 'uno' only once the insert and the update are committed.
  EXPECT_EQ(QueryOnNewConnection("select name from " + table_), "uno");
}

// Under ODBC 2.x both drivers here return SQL_SUCCESS for an UPDATE or DELETE that matches no
// row; under ODBC 3 they return SQL_NO_DATA. The environment is borrowed, so an ODBC 3 one
// makes the real drivers show it.
TEST_P(StatementTest, NoDataFromTheExecutionIsNoResultSetAndNoError) {
  struct COdbc3EnvFree {
    void operator()(SQLHENV h) const noexcept { SQLFreeHandle(SQL_HANDLE_ENV, h); }
  };
  SQLHENV raw = SQL_NULL_HENV;
  ASSERT_TRUE(OdbcSucceeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &raw)));
  const std::unique_ptr<void, COdbc3EnvFree> odbc3_env(raw);
  // ODBC wants the version set before a connection handle is allocated from the environment, so
  // this comes before the data source is used.
  ASSERT_TRUE(OdbcSucceeded(
      SQLSetEnvAttr(raw, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)));
  // Declared after odbc3_env and so destroyed before it: the environment must outlive the
  // connection that borrows it.
  CDataSource data_source(Dsn(), User(), Password(), raw, CDataSource::kLockPerStatement, lock_);
  Run(data_source, "create table " + table_ + " (id integer)");
  for (const char* sql : {"update %s set id = 2 where id = 99", "delete from %s where id = 99"}) {
    std::string text = sql;
    text.replace(text.find("%s"), 2, table_);
    SCOPED_TRACE(text);
    CStatement statement(data_source, CString(text));
    EXPECT_EQ(statement.GetErrorText(), "");
    EXPECT_EQ(statement.GetErrorCode(), 0);
    EXPECT_EQ(statement.GetColumnCount(), 0);
    EXPECT_EQ(statement.FetchNextRow(), 0);
  }
}

TEST_P(StatementTest, RowsAreReadForwardOneAtATime) {
  Run(*data_source_, "create table " + table_ + " (id integer, name varchar(20))");
  Run(*data_source_, "insert into " + table_ + " values (1, 'a'), (2, 'b'), (3, 'c')");
  struct Case {
    const char* where;
    CRows rows;
  };
  const Case kCases[] = {
      {"id = 2", {{"2", "b"}}},
      {"id > 0", {{"1", "a"}, {"2", "b"}, {"3", "c"}}},
  };
  for (const Case& c : kCases) {
    // SQL leaves the row order open without "order by", and the rows are compared in sequence.
    const std::string sql = "select id, name from " + table_ + " where " + c.where + " order by id";
    SCOPED_TRACE(sql);
    CStatement statement(*data_source_, CString(sql));
    EXPECT_EQ(statement.GetErrorText(), "");
    EXPECT_EQ(AllRows(statement), c.rows);
    EXPECT_EQ(statement.FetchNextRow(), 0);  // stays at the end
  }
}

// A set without rows still has its columns: each reads as the empty text, without a read
// from the driver (which has no row, and would replace the code 100 by its own failure).
TEST_P(StatementTest, SelectWithoutRowsIsErrorCode100AndItsValuesAreEmpty) {
  Run(*data_source_, "create table " + table_ + " (id integer, name varchar(20))");
  const std::string sql = "select id, name from " + table_ + " where id = 99";
  const std::string no_row_text = "code 100 \"" + sql + "\"";
  CStatement statement(*data_source_, CString(sql));
  EXPECT_EQ(statement.GetErrorText().str(), no_row_text);
  EXPECT_EQ(statement.GetErrorCode(), 100);
  EXPECT_EQ(statement.GetColumnCount(), 2);
  for (int moved = 0; moved < 2; ++moved) {
    SCOPED_TRACE(moved == 0 ? "after the first fetch" : "after a move to the next row");
    for (const char* column : {"name", "id", "name"}) {
      const CString* value = statement.GetColumnValue(column);
      ASSERT_NE(value, nullptr) << column;
      EXPECT_EQ(*value, "") << column;
    }
    EXPECT_EQ(statement.GetColumnValue("nosuchcolumn"), nullptr);
    EXPECT_EQ(statement.GetErrorText().str(), no_row_text);
    EXPECT_EQ(statement.GetErrorCode(), 100);
    EXPECT_EQ(statement.GetDriverReadCount(), 0u);
    EXPECT_EQ(statement.FetchNextRow(), 0);
  }
  statement.FetchRowValues();
  EXPECT_EQ(statement.GetDriverReadCount(), 0u);
  EXPECT_EQ(statement.GetErrorText().str(), no_row_text);
}

TEST_P(StatementTest, AValueAskedForAfterTheLastRowIsEmptyAndRecordsTheFailure) {
  CStatement statement(*data_source_, CString("select 'x' as v"));
  ASSERT_EQ(statement.GetErrorText(), "");
  EXPECT_EQ(statement.FetchNextRow(), 0);
  // The column still exists, so the pointer is not null; it is the read that fails, as no row is
  // current.
  const CString* value = statement.GetColumnValue("v");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, "");
  EXPECT_FALSE(statement.GetErrorText().IsEmpty());
  // The message differs between drivers, so only the end is compared: a space and the quotes
  // around an empty context.
  EXPECT_TRUE(statement.GetErrorText().view().ends_with(" \"\"")) << statement.GetErrorText();
}

TEST_P(StatementTest, ColumnNamesMatchExactlyAndTheFirstOfTwoWins) {
  // The quoted aliases keep their letter case; PostgreSQL would fold unquoted ones to lower case
  // and all three names would be equal.
  CStatement statement(*data_source_,
                       CString("select 'a' as \"Name\", 'b' as \"Name\", 'c' as \"name\""));
  ASSERT_EQ(statement.GetErrorText(), "");
  ASSERT_EQ(statement.GetColumnCount(), 3);
  EXPECT_EQ(statement.GetColumns()[1].name, "Name");
  ASSERT_NE(statement.GetColumnValue("Name"), nullptr);
  // The second "Name", with the value 'b', cannot be reached by name; it shows only in GetColumns.
  EXPECT_EQ(*statement.GetColumnValue("Name"), "a");
  EXPECT_EQ(*statement.GetColumnValue("name"), "c");
  EXPECT_EQ(statement.GetColumnValue("NAME"), nullptr);
  EXPECT_EQ(statement.GetColumnValue(""), nullptr);
}

// Display sizes are hints only: SQLite says 10 for a 64-bit integer and 255 for an
// expression, PostgreSQL 8190 for text, and both count characters where the buffer counts
// bytes. The values must come back whole all the same.
TEST_P(StatementTest, ValuesAreReadWholeWhateverTheDisplaySize) {
  // MariaDB's text holds 64 kB, and its || is "or".
  const bool mariadb = GetParam().is_mariadb;
  Run(*data_source_, "create table " + table_ + " (id integer, short varchar(5), long_text " +
                         (mariadb ? "mediumtext" : "text") + ")");
  const std::string long_text(100000, 'x');                             // past 65536 and 8190
  const std::string utf8 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // five e-acute, 10 bytes
  Run(*data_source_, "insert into " + table_ + " values (1, '" + utf8 + "', '" + long_text + "')");
  Run(*data_source_, "insert into " + table_ + " values (2, 'abcde', NULL)");
  struct Case {
    const char* name;
    std::string sql;
    std::string expected;
  };
  const Case kCases[] = {
      {"64-bit integer", "select 123456789012 as v", "123456789012"},
      {"most negative 64-bit integer", "select -9223372036854775807 - 1 as v",
       "-9223372036854775808"},
      {"UTF-8 beyond the character count", "select short as v from " + table_ + " where id = 1",
       utf8},
      {"exactly the display size", "select short as v from " + table_ + " where id = 2", "abcde"},
      {"text longer than any first read", "select long_text as v from " + table_ + " where id = 1",
       long_text},
      {"SQL NULL", "select long_text as v from " + table_ + " where id = 2", ""},
      {"long expression",
       mariadb ? "select concat('" + long_text + "', 'yz') as v"
               : "select '" + long_text + "' || 'yz' as v",
       long_text + "yz"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CStatement statement(*data_source_, CString(c.sql));
    ASSERT_EQ(statement.GetErrorText(), "");
    const CString* value = statement.GetColumnValue("v");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Length(), c.expected.size());
    EXPECT_EQ(value->str(), c.expected);
    EXPECT_EQ(statement.GetErrorText(), "");  // truncation is not a failure
  }
}

// A TEXT column reports a display size of 65,536 (SQLite) or 8190 (PostgreSQL), but its first
// read is far smaller and the rest follows: values are whole at, below and above each read
// boundary, with a multi-byte character cut by one, and at 10 MB; each row after one with a
// long value reads its own value, whole.
TEST_P(StatementTest, TextValuesAreWholeAcrossEveryReadBoundary) {
  constexpr std::size_t kFirst = CStatement::kMaxFirstReadChars;
  constexpr std::size_t kLargestLaterRead = std::size_t{1} << 20;
  // A period that divides no read size: a piece lost or read twice shows.
  const auto pattern = [](std::size_t length) {
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; ++i) text[i] = "abcdefg"[i % 7];
    return text;
  };
  struct Case {
    const char* label;
    std::optional<std::string> value;  // none: SQL NULL, read as the empty text
  };
  const Case kCases[] = {
      {"one below the first read", pattern(kFirst - 1)},
      {"exactly the first read", pattern(kFirst)},
      {"one past the first read", pattern(kFirst + 1)},
      {"empty", ""},
      {"two-byte character cut by the first read", pattern(kFirst - 1) + "\xC3\xA9z"},
      {"four-byte character cut by the first read", pattern(kFirst - 2) + "\xF0\x9F\x98\x80z"},
      {"SQL NULL", std::nullopt},
      {"exactly a first and a largest later read", pattern(kFirst + kLargestLaterRead)},
      {"one past it", pattern(kFirst + kLargestLaterRead + 1)},
      {"10 MB", pattern(10000000) + "\xC3\xA9"},
      {"short after long", "x"},
  };
  // MariaDB's TEXT holds at most 64 KiB; LONGTEXT is what such a site declares for more.
  Run(*data_source_, "create table " + table_ + " (id integer, v " +
                         (GetParam().is_mariadb ? "longtext" : "text") + ")");
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const std::optional<std::string>& value = kCases[i].value;
    Run(*data_source_, "insert into " + table_ + " values (" + std::to_string(i) + ", " +
                           (value ? "'" + *value + "'" : "NULL") + ")");
  }
  CStatement statement(*data_source_, CString("select v from " + table_ + " order by id"));
  ASSERT_EQ(statement.GetErrorText(), "");
  ASSERT_EQ(statement.GetColumnCount(), 1);
  EXPECT_GT(static_cast<std::uint32_t>(statement.GetColumns()[0].display_size), kFirst);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].label);
    if (i > 0) {
      ASSERT_EQ(statement.FetchNextRow(), 1);
    }
    const CString* value = statement.GetColumnValue("v");
    ASSERT_NE(value, nullptr);
    const std::string expected = kCases[i].value.value_or("");
    EXPECT_EQ(value->Length(), expected.size());
    EXPECT_TRUE(value->str() == expected);  // not printed: up to 10 MB
  }
  EXPECT_EQ(statement.FetchNextRow(), 0);
  EXPECT_EQ(statement.GetDriverReadCount(), std::size(kCases));
  EXPECT_EQ(statement.GetErrorText(), "");
}

TEST_P(StatementTest, FailedExecutionEndsWithTheQuotedSqlText) {
  struct Case {
    std::string sql;
    std::string message;
    std::string escaped_sql;
  };
  const Case kCases[] = {
      {"selec * from t where a < 1", GetParam().syntax_error_message,
       "selec * from t where a &lt; 1"},
      {"select \"x\" from nosuchtable", GetParam().unknown_table_message,
       "select &quot;x&quot; from nosuchtable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    CStatement statement(*data_source_, CString(c.sql));
    const std::string expected = c.message + " \"" + c.escaped_sql + "\"";
    if (GetParam().is_mariadb) {
      // The driver's mark, then the server's version, then the message.
      EXPECT_THAT(statement.GetErrorText().str(), StartsWith("[ma-3.1.15][10."));
      EXPECT_THAT(statement.GetErrorText().str(), EndsWith("]" + expected));
    } else {
      EXPECT_EQ(statement.GetErrorText().str(), expected);
    }
    EXPECT_EQ(statement.GetErrorCode(), 0);
    EXPECT_EQ(statement.GetColumnCount(), 0);
    EXPECT_EQ(statement.FetchNextRow(), 0);
  }
}

TEST_P(StatementTest, EmptySqlTextIsNotExecuted) {
  CStatement statement(*data_source_, CString());
  // No quoted context follows this text, as there is no SQL to quote.
  EXPECT_EQ(statement.GetErrorText(), "no SQL text");
  EXPECT_EQ(statement.GetErrorCode(), 0);
}

// A statement's texts are those of its data source's request, not whichever module the process
// read last.
TEST_P(StatementTest, ItsTextsAreWordedInItsDataSourcesModule) {
  CResourceStringTable module;
  module.Set(kResMsgStatementNoSql, "the request's own words");
  CDataSource data_source(Dsn(), User(), Password(), env_.GetHandle(),
                          CDataSource::kLockPerStatement, lock_, module);
  CStatement statement(data_source, CString());
  EXPECT_EQ(statement.GetErrorText(), "the request's own words");
}

TEST_P(StatementTest, StatementsOfOneDataSourceShareItsConnection) {
  // A temporary table lives in one connection only: the second statement sees it only if it
  // runs on the same connection as the first.
  Run(*data_source_, "create temporary table " + table_ + " (id integer)");
  Run(*data_source_, "insert into " + table_ + " values (7)");
  CStatement first(*data_source_, CString("select id from " + table_));
  // Runs while the first result set is still open. Both values are read only afterwards, so the
  // second statement must not disturb the first one's row.
  CStatement second(*data_source_, CString("select id + 1 as id from " + table_));
  ASSERT_EQ(first.GetErrorText(), "");
  ASSERT_EQ(second.GetErrorText(), "");
  EXPECT_EQ(*first.GetColumnValue("id"), "7");
  EXPECT_EQ(*second.GetColumnValue("id"), "8");
}

TEST_P(StatementTest, ValuesAreReadOnDemandAndOncePerRow) {
  CStatement statement(*data_source_, CString("select 1 as a, 'wide' as b, 3 as c"));
  ASSERT_EQ(statement.GetErrorText(), "");
  EXPECT_EQ(statement.GetDriverReadCount(), 0u);  // the fetch alone reads nothing
  EXPECT_EQ(*statement.GetColumnValue("b"), "wide");
  EXPECT_EQ(*statement.GetColumnValue("b"), "wide");
  EXPECT_EQ(statement.GetDriverReadCount(), 1u);
  // Column b was read above and counts once; a and c bring the total from 1 to 3.
  statement.FetchRowValues();  // reads the two left, not b again
  EXPECT_EQ(statement.GetDriverReadCount(), 3u);
  EXPECT_EQ(*statement.GetColumnValue("a"), "1");
  EXPECT_EQ(statement.GetDriverReadCount(), 3u);
}

// The rows a set has left, read ahead before another statement runs, are the rows it gives
// in order; and on SQLite (the suite's data source steps forward-only sets, StepAPI=1) a set
// read ahead no longer keeps a writer on another connection from the database file: the
// write succeeds at once, and is not among the set's rows.
TEST_P(StatementTest, ASetReadAheadKeepsItsRowsAndLeavesTheFileToWriters) {
  Run(*data_source_, "create table " + table_ + " (id integer, name varchar(20))");
  Run(*data_source_, "insert into " + table_ + " values (1, 'a'), (2, 'b'), (3, 'c')");
  const CString select("select id, name from " + table_ + " order by id");
  int next_id = 10;
  const auto write_elsewhere = [&] {
    return QueryOnNewConnection("insert into " + table_ + " values (" + std::to_string(next_id++) +
                                ", 'new')");
  };
  {
    CStatement statement(*data_source_, select);
    ASSERT_EQ(statement.GetErrorText(), "");
    EXPECT_EQ(*statement.GetColumnValue("name"), "a");
    statement.ReadToEnd();
    statement.ReadToEnd();  // once is all
    EXPECT_EQ(write_elsewhere(), "");
    EXPECT_EQ(AllRows(statement), (CRows{{"1", "a"}, {"2", "b"}, {"3", "c"}}));
    EXPECT_EQ(statement.GetRowsReached(), 3u);
    EXPECT_EQ(statement.FetchNextRow(), 0);
  }
  {
    // Read ahead through the table, as before another statement of the request.
    CStatementTable table;
    table.SetNamedObject("s", std::make_unique<CStatement>(*data_source_, select));
    table.ReadAllToEnd();
    EXPECT_EQ(write_elsewhere(), "");
    CStatement& statement = *table.GetNamedObject("s");
    EXPECT_EQ(AllRows(statement).size(), 4u);  // the row written before it ran
  }
}

TEST_P(StatementTest, ErrorTextsAreJoinedInWalkOrderWithTheLastCode) {
  Run(*data_source_, "create table " + table_ + " (id integer)");
  const std::string empty_sql = "select id from " + table_;
  CStatementTable table;
  std::int16_t code = -7;
  EXPECT_EQ(table.CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view(), &code), "");
  table.SetNamedObject("", std::make_unique<CStatement>(*data_source_, CString(empty_sql)));
  table.SetNamedObject("fine", std::make_unique<CStatement>(*data_source_, CString("select 1")));
  table.SetNamedObject("broken", std::make_unique<CStatement>(*data_source_, CString("selec 1")));
  EXPECT_EQ(code, -7);  // untouched while no statement had an error
  const CString joined =
      table.CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view(), &code);
  const CString broken = table.GetNamedObject("broken")->GetErrorText();
  ASSERT_FALSE(broken.IsEmpty());
  EXPECT_EQ(joined, broken + "<BR>code 100 \"" + empty_sql + "\"");
  EXPECT_EQ(code, 100);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StatementTest,
                         testing::Values(kSqliteDriver, kPostgresDriver, kMariaDbDriver),
                         DriverName);

}  // namespace
