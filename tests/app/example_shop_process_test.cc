// tests/app: the example shop of examples/site, its templates as shipped, on SQLite, PostgreSQL
// and MariaDB, each with its schema (examples/site/schema*.sql) in a database of the test's
// own, which the data source "Default" of the program's ODBC configuration names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Runs the shipped shop pages end to end: the fixture builds a fresh database from the matching
// schema file and writes an ODBC configuration whose "Default" source points at it. A page request
// then starts the program as a CGI process with that configuration. The test checks the page text
// and reads the database separately to see what was stored. State passes between requests only
// through the database and the cookies a request is given, so the order of the steps in the test
// matters.
const std::string kSite = std::string(TABLOOM_SOURCE_DIR) + "/examples/site";

class ExampleShopTest : public DbDriverTest {
 protected:
  void SetUp() override {
    DbDriverTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before anything is built.
    if (IsSkipped() || HasFatalFailure()) return;
    CopyProgram(scratch_);
    std::filesystem::create_directories(scratch_.File("odbc"));
    // A mailer that takes every order mail and says nothing.
    std::filesystem::copy_file(TABLOOM_FD_LISTER, scratch_.File("bin/blat"));

    // The shop's own database: a file, a schema, a database.
    const std::string own = "tabloom_shop_" + std::to_string(getpid());
    std::string ini;
    std::string schema = "/schema.sql";
    std::vector<std::string> first;
    if (GetParam().is_postgres) {
      const COdbcPostgresLogin& pg = *OdbcTestConfig().Postgres();
      schema = "/schema.postgresql.sql";
      // The drop clears what an interrupted run with the same process id may have left. SET
      // search_path lasts for the session only, so the schema statements must follow on this
      // connection; the program's own connections get the same path from ConnSettings.
      first = {"DROP SCHEMA IF EXISTS " + own + " CASCADE", "CREATE SCHEMA " + own,
               "SET search_path TO " + own};
      ini = "Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so\nServername=127.0.0.1\nPort=" +
            pg.port + "\nDatabase=" + pg.database + "\nUsername=" + pg.user +
            "\nPassword=" + pg.password + "\nConnSettings=SET search_path TO " + own + "\n";
      // Only the two server branches set this. SQLite leaves it empty, as its database is a file
      // in the scratch folder.
      cleanup_ = "DROP SCHEMA " + own + " CASCADE";
    } else if (GetParam().is_mariadb) {
      const COdbcMariaDbLogin& my = *OdbcTestConfig().MariaDb();
      schema = "/schema.mariadb.sql";
      first = {"DROP DATABASE IF EXISTS " + own,
               "CREATE DATABASE " + own + " CHARACTER SET utf8mb4", "USE " + own};
      ini =
          "Driver=/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so\nServer=127.0.0.1\nPort=" + my.port +
          "\nDatabase=" + own + "\nUser=" + my.user + "\nPassword=" + my.password +
          "\nCharset=utf8mb4\n";
      cleanup_ = "DROP DATABASE " + own;
    } else {
      ini = "Driver=SQLite3\nDatabase=" + scratch_.File("shop.db") + "\nTimeout=5000\n";
    }
    // As the suite's own configuration has it: the SQLite driver stays loaded, so the
    // sanitizer build knows its leak by its name.
    std::ofstream(scratch_.File("odbc/odbcinst.ini"))
        << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\nDontDLClose=1\n";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // program reads it.
    std::ofstream(scratch_.File("odbc/odbc.ini")) << "[Default]\n" << ini;

    // The schema through the suite's own data source, on one connection.
    if (HasLogin()) {
      // This connection goes through the suite's configuration, not the odbc.ini written above,
      // which only the program under test reads.
      shop_ = MakeDataSource(CDataSource::kLockPerStatement);
      for (const std::string& sql : first) Run(*shop_, sql);
      std::ifstream in(kSite + schema);
      std::stringstream text;
      text << in.rdbuf();
      for (const std::string& statement : Statements(text.str())) Run(*shop_, statement);
    } else {
      std::ifstream in(kSite + schema);
      std::stringstream text;
      text << in.rdbuf();
      const std::string path = scratch_.File("schema.sql");
      std::ofstream(path) << text.str();
      // A failed import is fatal here, so the test body does not run against a half-built shop.
      ASSERT_EQ(std::system(("sqlite3 " + scratch_.File("shop.db") + " < " + path).c_str()), 0);
    }
  }
  // GoogleTest calls this after a skipped or failed SetUp too, hence the null check. The drop
  // needs the connection and so comes before the reset.
  void TearDown() override {
    if (shop_ != nullptr && !cleanup_.empty()) Run(*shop_, cleanup_);
    shop_.reset();
    DbDriverTest::TearDown();
  }

  // The statements of a schema file: comments dropped, split at each ";" that ends a line.
  static std::vector<std::string> Statements(const std::string& text) {
    std::vector<std::string> statements;
    std::string current;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Only a comment that starts in the first column is dropped; one that is indented or follows
      // code stays in the statement.
      if (line.rfind("--", 0) == 0) continue;
      current += line + "\n";
      // A semicolon inside a line does not split, and one followed by a space is not seen as an
      // end.
      if (!line.empty() && line.back() == ';') {
        // Cuts the semicolon and the newline after it: "DROP TABLE a;\n" becomes "DROP TABLE a".
        current.erase(current.rfind(';'));
        statements.push_back(current);
        current.clear();
      }
    }
    // Text after the last closing semicolon is not returned, so a schema file must end its last
    // statement with one.
    return statements;
  }

  // A non-empty body makes the request a POST with its type and length; otherwise it is a GET.
  // Redirects are not followed.
  CProcessRun Request(const std::string& page, const std::string& query,
                      const std::string& body = "", const std::string& cookie = "") {
    CEnvironment env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                     {"REQUEST_METHOD", body.empty() ? "GET" : "POST"},
                     {"QUERY_STRING", query},
                     {"PATH_INFO", "/" + page},
                     {"PATH_TRANSLATED", kSite + "/" + page},
                     {"ODBCSYSINI", scratch_.File("odbc")},
                     {"ODBCINI", scratch_.File("odbc/odbc.ini")},
                     {"TABLOOM_LOCK_DIR", scratch_.File("locks")}};
    if (!cookie.empty()) env.emplace_back("HTTP_COOKIE", cookie);
    if (!body.empty()) {
      env.emplace_back("CONTENT_TYPE", "application/x-www-form-urlencoded");
      env.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
    }
    return RunProcess({scratch_.File("bin/tabloom")},
                      TabloomEnvironment(env, scratch_.File("data")), scratch_.File("work"), body);
  }
  // Returns one value as text, from the first row. SQLite is asked through the command-line tool,
  // where the SQL stands in double quotes for the shell and so must contain no double quote,
  // dollar sign or backtick.
  std::string Ask(const std::string& sql) {
    if (shop_ == nullptr) {
      const std::string out = scratch_.File("answer.txt");
      std::system(("sqlite3 " + scratch_.File("shop.db") + " \"" + sql + "\" > " + out).c_str());
      std::ifstream in(out);
      std::string line;
      std::getline(in, line);
      return line;
    }
    CStatement statement(*shop_, CString(sql));
    // The error text is returned as the answer, so a failing query shows up in the caller's
    // comparison.
    if (!statement.GetErrorText().IsEmpty()) return statement.GetErrorText().str();
    // The column is looked up by the name the driver reports, because databases name an expression
    // such as count(*) differently.
    return statement.GetColumnValue(statement.GetColumns()[0].name.view())->str();
  }

  CScratchDir scratch_;
  // Null on SQLite, which is how Ask chooses its route.
  std::unique_ptr<CDataSource> shop_;
  std::string cleanup_;
};

TEST_P(ExampleShopTest, ThePagesShowTheCatalogueAndAnOrderIsPlacedWhole) {
  struct Page {
    const char* page;
    const char* query;
    std::vector<std::string> shows;
  };
  const Page kPages[] = {
      {"index.html", "", {"Welcome"}},
      {"products.html", "", {"Pocket notebook", "Brass ruler", "€"}},
      {"product.html", "id=4", {"Pen &amp; Ink Set", "45.75"}},
      {"results.html", "q=note&category=&stock=any", {"Pocket notebook", "Desk notebook"}},
      {"order.html", "id=3", {"Fountain pen"}},
  };
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.page);
    const CProcessRun run = Request(page.page, page.query);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    for (const std::string& shown : page.shows) {
      EXPECT_THAT(run.stdout_text, HasSubstr(shown));
    }
    // Exit status 0 alone does not prove a good page: a refused order below also ends with 0.
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("went wrong")));
  }

  // The guestbook: signed through a POST and its redirect, then listed.
  const CProcessRun signed_in =
      Request("guestbook_sign.html", "", "name=Ann&message=C%3A%5Ctemp+it%27s+fine");
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.stderr_text;
  EXPECT_THAT(signed_in.stdout_text, HasSubstr("guestbook.html"));
  // The message holds a backslash and a quote because databases differ in escaping them: MariaDB
  // by default treats a backslash in a literal as an escape, standard SQL does not.
  EXPECT_THAT(Request("guestbook.html", "").stdout_text, HasSubstr("C:\\temp it's fine"));

  // The product seen last, by the cookie the product page sets.
  const CProcessRun back = Request("index.html", "", "", "last_product=2");
  EXPECT_THAT(back.stdout_text, HasSubstr("Desk notebook"));

  const CProcessRun placed = Request("order_placed.html", "",
                                     "product=3&quantity=2&customer=Ann+O%27Neil&email=ann%40"
                                     "example.test");
  ASSERT_EQ(placed.exit_code, 0) << placed.stderr_text;
  EXPECT_THAT(placed.stdout_text, HasSubstr("Thank you, Ann O'Neil"));
  EXPECT_THAT(placed.stdout_text, HasSubstr("58.00"));
  // The order took 2 and leaves 6; the refusal further down relies on this number.
  EXPECT_EQ(Ask("SELECT stock FROM product WHERE id = 3"), "6");
  EXPECT_EQ(Ask("SELECT count(*) FROM orders"), "1");

  // No such product: nothing is inserted, and the new order is not found.
  const CProcessRun none =
      Request("order_placed.html", "", "product=99&quantity=1&customer=Bo&email=bo%40example.test");
  ASSERT_EQ(none.exit_code, 0) << none.stderr_text;
  EXPECT_THAT(none.stdout_text, HasSubstr("Your order was not placed"));

  // More than the stock: the check refuses the update, and the block takes back the order.
  const CProcessRun refused =
      Request("order_placed.html", "", "product=3&quantity=7&customer=Bo&email=bo%40example.test");
  // 7 are asked for and 6 are left.
  ASSERT_EQ(refused.exit_code, 0) << refused.stderr_text;
  EXPECT_THAT(refused.stdout_text, HasSubstr("Your order was not placed"));
  EXPECT_EQ(Ask("SELECT stock FROM product WHERE id = 3"), "6");
  // Still the one order placed first, so this count covers both refused requests.
  EXPECT_EQ(Ask("SELECT count(*) FROM orders"), "1");
}

INSTANTIATE_TEST_SUITE_P(Databases, ExampleShopTest,
                         testing::Values(kSqliteDriver, kPostgresDriver, kMariaDbDriver),
                         DriverName);

}  // namespace
