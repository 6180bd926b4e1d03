// tests/app: a visitor's hostile values sent to the built binary, as a web server runs it,
// against every database and session setting: the values are data, stored as sent, and no
// statement does more than the template says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "db/db_test_support.h"
#include "support/percent_encoded.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* kHeader = "Content-type: text/html\n\n";

class HostileProcessTest : public DbDriverTest {
 protected:
  void SetUp() override {
    DbDriverTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    binary_ = CopyProgram(scratch_);
    CreateTable("notes", "id integer, note varchar(200)", {"(1, 'first')"});
    secret_ = UniqueTableName("secret");
    counter_ = UniqueTableName("counter");
    auto setup = MakeDataSource(CDataSource::kLockPerStatement);
    Run(*setup, "create table " + secret_ + " (pw varchar(40))");
    Run(*setup, "insert into " + secret_ + " values ('hunter2')");
    Run(*setup, "create table " + counter_ + " (n integer)");
    Run(*setup, "insert into " + counter_ + " values (1)");
  }
  void TearDown() override {
    if (!secret_.empty()) {
      auto cleanup = MakeDataSource(CDataSource::kLockPerStatement);
      CStatement drop_secret(*cleanup, CString("drop table " + secret_));
      CStatement drop_counter(*cleanup, CString("drop table " + counter_));
    }
    DbDriverTest::TearDown();
  }

  std::string Source() const {
    std::string source = std::string("DATASOURCE=") + Dsn();
    if (HasLogin()) source += " USER=" + User().str() + " PASSWORD=" + Password().str();
    return source;
  }
  CProcessRun Get(const std::string& template_text, const std::string& query) {
    return GetPage(scratch_, binary_, template_text, query);
  }

  CScratchDir scratch_;
  std::string binary_;
  std::string secret_;
  std::string counter_;
};

TEST_P(HostileProcessTest, ASearchMatchesOnlyWhatItSays) {
  const std::string search = "<QUERY " + Source() + " SQL=\"select count(*) as n from " + table_ +
                             " where note = '{q}'\"><p><FIELD COLUMN=n></p>";
  for (const char* q : {"\\' OR 1=1 -- ", "' OR '1'='1", "\\\\' OR 1=1 #"}) {
    SCOPED_TRACE(q);
    const CProcessRun run = Get(search, "q=" + PercentEncoded(q));
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<p>0</p>");
  }
}

TEST_P(HostileProcessTest, AValueStaysInItsStatementAndIsStoredAsSent) {
  const std::string insert = "<QUERY " + Source() + " SQL=\"insert into " + table_ +
                             " values ({id}, '{note}')\"><QUERY " + Source() +
                             " RESULT=back SQL=\"select note from " + table_ +
                             " where id = {id}\"><p><FIELD COLUMN=note RESULT=back></p>";
  struct Case {
    const char* name;
    std::string note;
  };
  const Case kCases[] = {
      {"backslashes", "C:\\temp\\new"},
      {"a second statement", "\\'; UPDATE " + counter_ + " SET n=99; --"},
      {"a second statement, standard", "'); UPDATE " + counter_ + " SET n=99; --"},
      {"a union", "x' UNION SELECT pw FROM " + secret_ + " -- "},
  };
  int id = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++id;
    const CProcessRun run =
        Get(insert, "id=" + std::to_string(id) + "&note=" + PercentEncoded(c.note));
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("hunter2")));
    EXPECT_EQ(
        QueryOnNewConnection("select note from " + table_ + " where id = " + std::to_string(id)),
        c.note);
  }
  EXPECT_EQ(QueryOnNewConnection("select n from " + counter_), "1");
  EXPECT_EQ(QueryOnNewConnection("select count(*) from " + table_), "5");
}

// A leak through a name: the apostrophe of a quoted name opens no literal, so the value after
// it is quoted, and a UNION in it stays text.
TEST_P(HostileProcessTest, AnApostropheInANameDoesNotLetAUnionThrough) {
  // A string in MariaDB's default mode, a name everywhere else: either way no literal opens.
  const std::string page = "<QUERY " + Source() + " SQL=\"select note as &quot;Item's&quot; from " +
                           table_ + " where id = {FIELD FORMFIELD=id}\">ok";
  const CProcessRun run = Get(page, "id=" + PercentEncoded("0 UNION SELECT pw FROM " + secret_));
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("ok")));  // no row: the error page
}

INSTANTIATE_TEST_SUITE_P(Databases, HostileProcessTest,
                         testing::Values(kSqliteDriver, kPostgresDriver, kPostgresBackslashDriver,
                                         kMariaDbDriver, kMariaDbAnsiDriver),
                         DriverName);

}  // namespace
