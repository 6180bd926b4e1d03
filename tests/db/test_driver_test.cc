// CDataSource and CStatement against the test ODBC driver (tests/support/odbc_test_driver), a
// fake at the ODBC boundary: it plays what no real driver here shows on demand (the "Microsoft
// SQL Server" 02.50 identity, failures without a diagnostic record, odd display sizes) and
// logs the calls it receives, so the tests can count reads and commits.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "db/odbc_connection.h"
#include "support/scratch_dir.h"

namespace {

constexpr char kDriver[] = "Tabloom Test Driver";

// Each data source logs into <folder>/<name>.log.
const CScratchDir& LogFolder() {
  static const CScratchDir folder;
  return folder;
}
std::string CallLogOf(const std::string& dsn) { return LogFolder().File(dsn + ".log"); }

struct CTestDataSource {
  const char* name;
  COdbcIniKeys keys;  // beside Driver and CallLog
};

const std::vector<CTestDataSource>& TestDataSources() {
  static const std::vector<CTestDataSource> sources = {
      {"TdPlain", {}},
      {"TdMsSql25", {{"DbmsName", "Microsoft SQL Server"}, {"DriverOdbcVer", "02.50"}}},
      {"TdMsSql30", {{"DbmsName", "Microsoft SQL Server"}, {"DriverOdbcVer", "03.00"}}},
      {"TdMsSql250", {{"DbmsName", "Microsoft SQL Server"}, {"DriverOdbcVer", "02.500"}}},
      {"TdMsSqlLower", {{"DbmsName", "microsoft sql server"}, {"DriverOdbcVer", "02.50"}}},
      {"TdMsSqlLonger", {{"DbmsName", "Microsoft SQL Server 7"}, {"DriverOdbcVer", "02.50"}}},
      {"TdOther25", {{"DriverOdbcVer", "02.50"}}},
      {"TdNoInfo", {{"FailGetInfo", "norecord"}}},
      {"TdNoConnect", {{"FailConnect", "norecord"}}},
      {"TdConnectMessage", {{"FailConnect", "Server asleep"}}},
      {"TdNoStatement", {{"FailAllocStmt", "norecord"}}},
      {"TdStatementMessage", {{"FailAllocStmt", "No handles left"}}},
      {"TdNoAutocommit", {{"FailAutocommit", "norecord"}}},
      {"TdNoEndTran", {{"FailEndTran", "norecord"}}},
  };
  return sources;
}

// unixODBC reads its ini files once per process: everything is registered before any test.
const bool kRegistered = [] {
  AddOdbcTestDriver(kDriver, TABLOOM_TEST_DRIVER);
  for (const CTestDataSource& source : TestDataSources()) {
    COdbcIniKeys keys = {{"Driver", kDriver}, {"CallLog", CallLogOf(source.name)}};
    keys.insert(keys.end(), source.keys.begin(), source.keys.end());
    AddOdbcTestDataSource(source.name, keys);
  }
  return true;
}();

class TestDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const CTestDataSource& source : TestDataSources()) {
      std::remove(CallLogOf(source.name).c_str());
    }
  }

  std::unique_ptr<CDataSource> MakeDataSource(const char* dsn,
                                              int lock_mode = CDataSource::kLockPerStatement) {
    auto data_source =
        std::make_unique<CDataSource>(dsn, "", "", env_.GetHandle(), lock_mode, lock_);
    data_source->ShareReadingRule(rule_);  // as the data sources of one request share it
    return data_source;
  }
  // The calls the driver received for `dsn` since the test began, one per line.
  static std::vector<std::string> Calls(const std::string& dsn) {
    std::istringstream log(ReadWholeFile(CallLogOf(dsn)));
    std::vector<std::string> calls;
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    return calls;
  }
  static int CountCalls(const std::string& dsn, const std::string& prefix) {
    int count = 0;
    for (const std::string& call : Calls(dsn)) count += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  // First: the ini files and variables must be in place before SQLAllocEnv.
  const COdbcTestConfig& config_ = OdbcTestConfig();
  CScopedResourceStrings strings_{kTestResourceStrings};
  CReadingRule rule_;
  CRecordingLock lock_;
  COdbcEnvironment env_;
};

TEST_F(TestDriverTest, OnlyMicrosoftSqlServerThroughA0250DriverReadsRowsEagerly) {
  struct Case {
    const char* dsn;
    int deferred_reading;
    int single_space_is_empty;
  };
  const Case kCases[] = {
      {"TdMsSql25", 0, 1},     {"TdMsSql30", 1, 0},  // another driver version
      {"TdMsSql250", 1, 0},                          // compared whole, not as a prefix
      {"TdMsSqlLower", 1, 0},                        // letter case counts
      {"TdMsSqlLonger", 1, 0},                       // the name compared whole, too
      {"TdOther25", 1, 0},                           // another DBMS through a 02.50 driver
      {"TdPlain", 1, 0},       {"TdNoInfo", 1, 0},   // nothing filled in: both fields stay empty
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dsn);
    // The opposite beforehand, so that a connect which leaves the rule alone shows.
    rule_.single_space_is_empty = 1 - c.single_space_is_empty;
    auto data_source = MakeDataSource(c.dsn);
    SQLHDBC hdbc = SQL_NULL_HDBC;
    ASSERT_EQ(data_source->GetConnection(&hdbc), 0) << data_source->GetErrorText();
    EXPECT_EQ(data_source->GetDeferredReading(), c.deferred_reading);
    EXPECT_EQ(rule_.single_space_is_empty, c.single_space_is_empty);
  }
}

TEST_F(TestDriverTest, TheLatestConnectionSetsTheSingleSpaceRule) {
  auto old_server = MakeDataSource("TdMsSql25");
  auto plain = MakeDataSource("TdPlain");
  auto old_again = MakeDataSource("TdMsSql25", CDataSource::kLockForLife);
  SQLHDBC hdbc = SQL_NULL_HDBC;
  ASSERT_EQ(old_server->GetConnection(&hdbc), 0);
  EXPECT_EQ(rule_.single_space_is_empty, 1);
  ASSERT_EQ(plain->GetConnection(&hdbc), 0);
  EXPECT_EQ(rule_.single_space_is_empty, 0);
  EXPECT_EQ(old_server->GetDeferredReading(), 0);  // each data source keeps its own flag
  ASSERT_EQ(old_again->GetConnection(&hdbc), 0);
  EXPECT_EQ(rule_.single_space_is_empty, 1);
  // A connection already open is not asked again.
  ASSERT_EQ(plain->GetConnection(&hdbc), 0);
  EXPECT_EQ(rule_.single_space_is_empty, 1);
  EXPECT_EQ(CountCalls("TdPlain", "SQLConnect"), 1);
}

TEST_F(TestDriverTest, OneSpaceReadsAsEmptyOnlyUnderTheOldServerRule) {
  // "zero" reports display size 0: its one space arrives only in the second piece.
  const CString kSql = "COLUMNS one:1 two:2 padded:2 none:1 zero:0; ROW ' ' '  ' ' x' NULL ' '";
  struct Case {
    const char* dsn;
    const char* one_space;
  };
  const Case kCases[] = {{"TdMsSql25", ""}, {"TdMsSql30", " "}, {"TdPlain", " "}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dsn);
    auto data_source = MakeDataSource(c.dsn);
    CStatement statement(*data_source, kSql);
    ASSERT_EQ(statement.GetErrorText(), "");
    EXPECT_EQ(*statement.GetColumnValue("one"), CString(c.one_space));
    EXPECT_EQ(*statement.GetColumnValue("two"), "  ");
    EXPECT_EQ(*statement.GetColumnValue("padded"), " x");
    EXPECT_EQ(*statement.GetColumnValue("none"), "");
    EXPECT_EQ(*statement.GetColumnValue("zero"), CString(c.one_space));
  }
}

TEST_F(TestDriverTest, TheOldServerRuleReadsTheWholeRowRightAfterEachFetch) {
  const CString kSql = "COLUMNS a:3 b:3; ROW 'a1' 'b1'; ROW 'a2' 'b2'";
  for (const char* dsn : {"TdMsSql25", "TdPlain"}) {
    SCOPED_TRACE(dsn);
    const bool eager = std::string(dsn) == "TdMsSql25";
    auto data_source = MakeDataSource(dsn);
    CStatement statement(*data_source, kSql);
    ASSERT_EQ(statement.GetErrorText(), "");
    EXPECT_EQ(CountCalls(dsn, "SQLGetData"), eager ? 2 : 0);
    ASSERT_EQ(statement.FetchNextRow(), 1);
    EXPECT_EQ(CountCalls(dsn, "SQLGetData"), eager ? 4 : 0);
    EXPECT_EQ(*statement.GetColumnValue("b"), "b2");
    EXPECT_EQ(CountCalls(dsn, "SQLGetData"), eager ? 4 : 1);
  }
}

TEST_F(TestDriverTest, AColumnAskedForTwiceIsReadFromTheDriverOnce) {
  auto data_source = MakeDataSource("TdPlain");
  CStatement statement(*data_source, "COLUMNS a:5 b:5; ROW 'one' 'x'; ROW 'two' 'y'");
  ASSERT_EQ(statement.GetErrorText(), "");
  EXPECT_EQ(*statement.GetColumnValue("a"), "one");
  EXPECT_EQ(*statement.GetColumnValue("a"), "one");
  statement.FetchRowValues();  // reads b only
  EXPECT_EQ(*statement.GetColumnValue("a"), "one");
  EXPECT_EQ(CountCalls("TdPlain", "SQLGetData 1 "), 1);
  EXPECT_EQ(CountCalls("TdPlain", "SQLGetData 2 "), 1);
  ASSERT_EQ(statement.FetchNextRow(), 1);
  EXPECT_EQ(*statement.GetColumnValue("a"), "two");
  EXPECT_EQ(*statement.GetColumnValue("a"), "two");
  EXPECT_EQ(CountCalls("TdPlain", "SQLGetData 1 "), 2);
}

// The first read of a value has room for min(display size, 1024) characters, the size taken
// as unsigned; the rest follows in one read of the length the driver reports (at most 1 MiB a
// read), or in reads that double the value where it reports none or a wrong one, so the value
// is whole. The wrong lengths are what no driver here reports: the test driver plays them.
TEST_F(TestDriverTest, DisplaySizesSizeTheFirstReadAndTheRestFollowsWhole) {
  struct Case {
    const char* label;
    const char* display_size;
    const char* unit;  // the value is `unit` `repeat` times
    int repeat;
    const char* reads;  // the buffer of each SQLGetData on the column, terminator included
    const char* options;
  };
  const Case kCases[] = {
      {"fits exactly", "5", "abcde", 1, "6", ""},
      {"longer than announced", "5", "abcdef", 2, "6 8", ""},
      {"nothing announced", "0", "abc", 1, "1 4", ""},
      {"negative", "-4", "0123456789", 7000, "1025 68977", ""},
      {"minus one", "-1", "0123456789", 1, "1025", ""},
      {"below the first read", "65536", "x", 1023, "1025", ""},
      {"exactly the first read", "65536", "x", 1024, "1025", ""},
      {"one past the first read", "65536", "x", 1025, "1025 2", ""},
      {"the display size of a TEXT column", "65536", "0123456789abcdef", 4096, "1025 64513", ""},
      {"huge", "2147483647", "0123456789", 7000, "1025 68977", ""},
      {"exactly the largest later read", "65536", "x", 1024 + 1048576, "1025 1048577", ""},
      {"past the largest later read", "65536", "x", 1024 + 1048576 + 1, "1025 1048577 2", ""},
      {"the driver cannot tell the rest", "-4", "0123456789", 20000,
       "1025 1025 2049 4097 8193 16385 32769 65537 131073", "; NOTOTAL"},
      {"the driver tells too little", "65536", "abcdefg", 400, "1025 1025 2049", "; TOTAL 3"},
      {"the driver tells too much", "65536", "abcdefg", 400, "1025 1048577", "; TOTAL 2000000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::remove(CallLogOf("TdPlain").c_str());
    auto data_source = MakeDataSource("TdPlain");
    const std::string sql = std::string("COLUMNS v:") + c.display_size + "; ROW '" + c.unit + "'*" +
                            std::to_string(c.repeat) + c.options;
    CStatement statement(*data_source, CString(sql));
    ASSERT_EQ(statement.GetErrorText(), "");
    ASSERT_EQ(statement.GetColumns().size(), 1u);
    EXPECT_EQ(statement.GetColumns()[0].display_size, std::stoll(c.display_size));
    const CString* value = statement.GetColumnValue("v");
    ASSERT_NE(value, nullptr);
    std::string expected;
    for (int i = 0; i < c.repeat; ++i) expected += c.unit;
    EXPECT_EQ(value->Length(), expected.size());
    EXPECT_TRUE(value->str() == expected);  // not printed: up to 1 MiB
    std::string reads;
    for (const std::string& call : Calls("TdPlain")) {
      const std::string prefix = "SQLGetData 1 ";
      if (call.rfind(prefix, 0) != 0) continue;
      if (!reads.empty()) reads += ' ';
      reads.append(call, prefix.size());
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(statement.GetDriverReadCount(), 1u);
    EXPECT_EQ(statement.GetErrorText(), "");
  }
}

// Where a failure lands and what it reads when the driver leaves no diagnostic record
// (resource string 37 is "code %d" here) or one with its own message (for a connect, the
// driver manager puts "[unixODBC]" before it).
TEST_F(TestDriverTest, FailuresReadTheDriversMessageOrCode37AndTheQuotedContext) {
  struct Case {
    const char* label;
    const char* dsn;
    const char* sql;
    const char* statement_text;
    const char* data_source_text;
    int error_code;
  };
  const Case kCases[] = {
      {"connect", "TdNoConnect", "COLUMNS a:1; ROW 'x'", "code -1 \"TdNoConnect\"",
       "code -1 \"TdNoConnect\"", 0},
      {"connect with a message", "TdConnectMessage", "COLUMNS a:1; ROW 'x'",
       "[unixODBC]Server asleep \"TdConnectMessage\"",
       "[unixODBC]Server asleep \"TdConnectMessage\"", 0},
      {"statement handle", "TdNoStatement", "COLUMNS a:1; ROW 'x'",
       "code -1 \"COLUMNS a:1; ROW 'x'\"", "", 0},
      {"statement handle with a message", "TdStatementMessage", "UPDATE t",
       "No handles left \"UPDATE t\"", "", 0},
      {"execution", "TdPlain", "FAIL EXEC", "code -1 \"FAIL EXEC\"", "", 0},
      {"execution with a message", "TdPlain", "FAIL EXEC 'no <table>'",
       "no &lt;table&gt; \"FAIL EXEC 'no &lt;table&gt;'\"", "", 0},
      {"first fetch", "TdPlain", "COLUMNS a:1; ROW 'x'; FAIL FETCH",
       "code -1 \"COLUMNS a:1; ROW 'x'; FAIL FETCH\"", "", -1},
      {"no row", "TdPlain", "COLUMNS a:1", "code 100 \"COLUMNS a:1\"", "", 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    auto data_source = MakeDataSource(c.dsn);
    CStatement statement(*data_source, c.sql);
    EXPECT_EQ(statement.GetErrorText(), CString(c.statement_text));
    EXPECT_EQ(data_source->GetErrorText(), CString(c.data_source_text));
    EXPECT_EQ(statement.GetErrorCode(), c.error_code);
  }
}

// Whether the first fetch found no row or failed, there is no row: every column reads as the
// empty text and the fetch's text and code stay, also after a move to the next row.
TEST_F(TestDriverTest, AFailedFirstFetchLeavesEmptyValuesAndItsOwnText) {
  struct Case {
    const char* sql;
    const char* text;
    int error_code;
  };
  const Case kCases[] = {
      {"COLUMNS a:5 b:5", "code 100 \"COLUMNS a:5 b:5\"", 100},
      {"COLUMNS a:5 b:5; ROW 'x' 'y'; FAIL FETCH",
       "code -1 \"COLUMNS a:5 b:5; ROW 'x' 'y'; FAIL FETCH\"", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto data_source = MakeDataSource("TdPlain");
    CStatement statement(*data_source, c.sql);
    for (const char* column : {"b", "a"}) EXPECT_EQ(*statement.GetColumnValue(column), "");
    EXPECT_EQ(statement.FetchNextRow(), 0);
    EXPECT_EQ(*statement.GetColumnValue("a"), "");
    EXPECT_EQ(statement.GetDriverReadCount(), 0u);
    EXPECT_EQ(statement.GetErrorText(), CString(c.text));
    EXPECT_EQ(statement.GetErrorCode(), c.error_code);
  }
}

TEST_F(TestDriverTest, AFailedValueReadIsEmptyAndItsTextHasAnEmptyContext) {
  struct Case {
    const char* sql;
    const char* text;
  };
  const Case kCases[] = {
      {"COLUMNS a:5 b:5; ROW 'x' 'y'; FAIL GETDATA 2", "code -1 \"\""},
      {"COLUMNS a:5 b:5; ROW 'x' 'y'; FAIL GETDATA 2 'Column <2> lost'",
       "Column &lt;2&gt; lost \"\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto data_source = MakeDataSource("TdPlain");
    CStatement statement(*data_source, c.sql);
    ASSERT_EQ(statement.GetErrorText(), "");
    EXPECT_EQ(*statement.GetColumnValue("a"), "x");
    EXPECT_EQ(statement.GetErrorText(), "");
    EXPECT_EQ(*statement.GetColumnValue("b"), "");
    EXPECT_EQ(statement.GetErrorText(), CString(c.text));
    EXPECT_EQ(statement.GetErrorCode(), 0);
    EXPECT_EQ(data_source->GetErrorText(), "");
  }
}

// With unixODBC the driver's connection handle is made inside SQLConnect, so no driver can
// make SQLAllocConnect fail; the driver manager does for an environment that is not one.
TEST_F(TestDriverTest, AFailedConnectionAllocationIsTheDataSourcesText) {
  CDataSource data_source("TdPlain", "", "", SQL_NULL_HENV, CDataSource::kLockPerStatement, lock_);
  CStatement statement(data_source, "COLUMNS a:1; ROW 'x'");
  EXPECT_EQ(data_source.GetErrorText(), "code -2 \"TdPlain\"");
  EXPECT_EQ(statement.GetErrorText(), "code -2 \"TdPlain\"");
  EXPECT_EQ(ReadWholeFile(CallLogOf("TdPlain")), "");
}

TEST_F(TestDriverTest, TransactionFailuresWithoutARecordAreCode37AndTheName) {
  auto no_autocommit = MakeDataSource("TdNoAutocommit", CDataSource::kLockForLife);
  EXPECT_EQ(no_autocommit->BeginTransaction(), -1);
  EXPECT_EQ(no_autocommit->GetErrorText(), "code -1 \"TdNoAutocommit\"");

  auto no_end = MakeDataSource("TdNoEndTran", CDataSource::kLockForLife);
  EXPECT_EQ(no_end->CommitTransaction(), -1);
  EXPECT_EQ(no_end->GetErrorText(), "code -1 \"TdNoEndTran\"");
  EXPECT_EQ(no_end->RollbackTransaction(), -1);

  // The connection cannot be opened: the text stays the one the failed connect recorded, with
  // its own return code, not the environment's empty diagnostic with code 0.
  auto no_connect = MakeDataSource("TdNoConnect", CDataSource::kLockForLife);
  EXPECT_EQ(no_connect->BeginTransaction(), -1);
  EXPECT_EQ(no_connect->GetErrorText(), "code -1 \"TdNoConnect\"");
  EXPECT_EQ(no_connect->CommitTransaction(), -1);
  EXPECT_EQ(no_connect->GetErrorText(), "code -1 \"TdNoConnect\"");
}

TEST_F(TestDriverTest, DestructionCommitsInLockModeZeroOnlyEvenWithNothingPending) {
  {
    auto block = MakeDataSource("TdPlain", CDataSource::kLockForLife);
    CStatement statement(*block, "UPDATE t");
    ASSERT_EQ(statement.GetErrorText(), "");
    EXPECT_EQ(CountCalls("TdPlain", "SQLEndTran"), 0);
  }
  EXPECT_EQ(CountCalls("TdPlain", "SQLEndTran COMMIT"), 1);
  const std::vector<std::string> calls = Calls("TdPlain");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "SQLEndTran COMMIT");  // before the disconnect
  EXPECT_EQ(calls.back(), "SQLDisconnect");

  std::remove(CallLogOf("TdPlain").c_str());
  {
    auto per_statement = MakeDataSource("TdPlain", CDataSource::kLockPerStatement);
    CStatement statement(*per_statement, "UPDATE t");
    ASSERT_EQ(statement.GetErrorText(), "");
  }
  EXPECT_EQ(CountCalls("TdPlain", "SQLEndTran"), 0);
  EXPECT_EQ(CountCalls("TdPlain", "SQLDisconnect"), 1);
}

}  // namespace
