// Shared pieces of the database tests: the drivers they run against, resource strings with
// recognisable texts, and a named lock that records what was done with it (support/).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/data_source.h"
#include "db/named_lock.h"
#include "db/odbc_environment.h"
#include "db/statement.h"
#include "resources/resource_strings.h"
#include "support/odbc_fixture.h"
#include "support/recording_lock.h"
#include "support/scoped_resource_strings.h"

inline const std::map<int, std::string> kTestResourceStrings = {
    {kResSeparator, "<BR>"},
    {kResOutOfMemory, "out of memory"},
    {kResFmtReturnCode, "code %d"},
    {kResMsgOdbcEnv, "no ODBC environment"},
    {kResMsgStatementNoSql, "no SQL text"},
};

struct CDriverCase {
  const char* name;  // test name suffix
  bool is_postgres;
  // Expected details where the two drivers differ.
  const char* dbms_name;
  const char* syntax_error_message;  // SQLError text of "selec ...", HTML-escaped
  const char* unknown_table_message;
  bool is_mariadb = false;
  // A data source of the same server other than the suite's usual one (its sessions set up
  // otherwise); null for the usual one.
  const char* dsn = nullptr;
};

inline void PrintTo(const CDriverCase& driver, std::ostream* out) { *out << driver.name; }

inline const CDriverCase kSqliteDriver = {"SQLite", false, "SQLite",
                                          "[SQLite]near &quot;selec&quot;: syntax error (1)",
                                          "[SQLite]no such table: nosuchtable (1)"};
inline const CDriverCase kPostgresDriver = {
    "PostgreSQL", true, "PostgreSQL",
    "ERROR: syntax error at or near &quot;selec&quot;;\nError while executing the query",
    "ERROR: relation &quot;nosuchtable&quot; does not exist;\nError while executing the query"};

// The messages of the MariaDB server 10.11, without the marks its ODBC driver puts before them.
inline const CDriverCase kMariaDbDriver = {
    "MariaDB",
    false,
    "MariaDB",
    "You have an error in your SQL syntax; check the manual that corresponds to your "
    "MariaDB server version for the right syntax to use near 'selec * from t where a &lt; 1' at "
    "line 1",
    "Table 'tabloom_test.nosuchtable' doesn't exist",
    true};

// The same servers with the sessions reading backslashes (PostgreSQL) or quotes and
// backslashes (MariaDB) the other way.
inline const CDriverCase kPostgresBackslashDriver = {
    "PostgreSQLBackslashEscapes",          true, "PostgreSQL", "", "", false,
    COdbcTestConfig::kPostgresBackslashDsn};
inline const CDriverCase kMariaDbAnsiDriver = {
    "MariaDBAnsiQuotes", false, "MariaDB", "", "", true, COdbcTestConfig::kMariaDbAnsiDsn};

// A database test against a real driver: skipped (failed under CI=true) when PostgreSQL or
// MariaDB is wanted and not there.
class DbDriverTest : public testing::TestWithParam<CDriverCase> {
 protected:
  void SetUp() override {
    const std::string reason = GetParam().is_postgres  ? PostgresMissingReason()
                               : GetParam().is_mariadb ? MariaDbMissingReason()
                                                       : std::string();
    if (!reason.empty()) {
      if (IsCiRun()) FAIL() << reason;
      GTEST_SKIP() << reason;
    }
  }

  const char* Dsn() const {
    if (GetParam().dsn != nullptr) return GetParam().dsn;
    if (GetParam().is_mariadb) return COdbcTestConfig::kMariaDbDsn;
    return GetParam().is_postgres ? COdbcTestConfig::kPostgresDsn : COdbcTestConfig::kSqliteDsn;
  }
  CString User() const {
    if (GetParam().is_mariadb) return CString(OdbcTestConfig().MariaDb()->user);
    return GetParam().is_postgres ? CString(OdbcTestConfig().Postgres()->user) : CString();
  }
  CString Password() const {
    if (GetParam().is_mariadb) return CString(OdbcTestConfig().MariaDb()->password);
    return GetParam().is_postgres ? CString(OdbcTestConfig().Postgres()->password) : CString();
  }
  // Whether the data source needs a login (the servers do; SQLite takes none).
  bool HasLogin() const { return GetParam().is_postgres || GetParam().is_mariadb; }
  std::unique_ptr<CDataSource> MakeDataSource(int lock_mode) {
    return std::make_unique<CDataSource>(Dsn(), User(), Password(), env_.GetHandle(), lock_mode,
                                         lock_);
  }
  // Runs `sql` on a fresh connection of its own and gives the first column of the first row,
  // or the error text.
  std::string QueryOnNewConnection(const std::string& sql) {
    CDataSource other(Dsn(), User(), Password(), env_.GetHandle(), CDataSource::kLockPerStatement,
                      lock_);
    CStatement statement(other, CString(sql));
    if (!statement.GetErrorText().IsEmpty()) return statement.GetErrorText().str();
    return statement.GetColumns().empty()
               ? ""
               : statement.GetColumnValue(statement.GetColumns()[0].name.view())->str();
  }
  // Runs a statement that must succeed.
  void Run(CDataSource& data_source, const std::string& sql) {
    CStatement statement(data_source, CString(sql));
    EXPECT_EQ(statement.GetErrorText(), "") << sql;
  }
  // table_: a table of the test's own with `columns` (as create table has them) and `rows`
  // (each a values list such as "(1, 'one')"); dropped when the test ends.
  void CreateTable(const std::string& stem, const std::string& columns,
                   const std::vector<std::string>& rows = {}) {
    table_ = UniqueTableName(stem);
    auto setup = MakeDataSource(CDataSource::kLockPerStatement);
    Run(*setup, "create table " + table_ + " (" + columns + ")");
    for (const std::string& row : rows) Run(*setup, "insert into " + table_ + " values " + row);
  }
  void TearDown() override {
    if (table_.empty()) return;
    auto cleanup = MakeDataSource(CDataSource::kLockPerStatement);
    CStatement drop(*cleanup, CString("drop table " + table_));
  }

  // First: the ini files and variables must be in place before SQLAllocEnv.
  const COdbcTestConfig& config_ = OdbcTestConfig();
  CScopedResourceStrings strings_{kTestResourceStrings};
  CRecordingLock lock_;
  COdbcEnvironment env_;
  std::string table_;  // CreateTable's
};

inline std::string DriverName(const testing::TestParamInfo<CDriverCase>& info) {
  return info.param.name;
}
