// tests/app: templates that query, run by the built binary as a web server runs it, against
// the SQLite data source "Default" of the test ODBC configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "render/cookie_line.h"
#include "support/failure_line.h"
#include "support/odbc_fixture.h"
#include "support/percent_encoded.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

constexpr const char* kHeader = "Content-type: text/html\n\n";

class QueryProcessTest : public ::testing::Test {
 protected:
  // The binary runs from a folder of its own with the shipped default module beside it, in a
  // working folder of the test's (where vendor_error.html and the error log live).
  void SetUp() override {
    odbc_folder_ = OdbcTestConfig().Folder();
    binary_ = CopyProgram(scratch_);
    table_ = UniqueTableName("orders");
    Sql("create table " + table_ + " (id integer, note varchar(200))");
    Sql("create table " + table_ + "_secret (pw varchar(40))");
    Sql("insert into " + table_ + "_secret values ('hunter2')");
  }
  void TearDown() override {
    Sql("drop table " + table_);
    Sql("drop table " + table_ + "_secret");
  }

  std::string Sql(const std::string& sql) { return sql_.Run(sql); }

  CProcessRun Get(const std::string& template_text, const std::string& query,
                  const std::string& cookie = "", const CEnvironment& extra = {}) {
    CEnvironment more;
    if (!cookie.empty()) more.emplace_back("HTTP_COOKIE", cookie);
    more.insert(more.end(), extra.begin(), extra.end());
    return GetPage(scratch_, binary_, template_text, query, more);
  }
  std::string Log() const { return ReadWholeFile(scratch_.File("work/tabloom_errors.txt")); }

  CScratchDir scratch_;
  CDefaultSourceSql sql_{scratch_.File("locks")};
  std::string odbc_folder_;
  std::string binary_;
  std::string table_;
};

// Whatever a visitor sends is stored as the bytes it sent, through both kinds of reference, and
// reaches neither the SQL text's structure nor another result set's columns.
TEST_F(QueryProcessTest, FormValuesInTheSqlAreStoredAsData) {
  const std::string insert = "<QUERY SQL=\"insert into " + table_ +
                             " values ({FIELD FORMFIELD=id}, {FIELD FORMFIELD=note})\">"
                             "<QUERY RESULT=b SQL=\"insert into " +
                             table_ + " values ({id}+100, '{note}')\">\n<p>stored</p>";
  struct Case {
    const char* name;
    const char* query;  // id=...&note=...
    const char* stored;
  };
  const Case kCases[] = {
      {"plain", "id=1&note=hello", "hello"},
      {"apostrophes", "id=2&note=it%27s+o%27clock", "it's o'clock"},
      {"statement end", "id=3&note=x%27%3B+DROP+TABLE+secret%3B+--", "x'; DROP TABLE secret; --"},
      {"a reference to a secret column", "id=4&note=%7BFIELD+COLUMN%3Dpw+RESULT%3Ds%7D",
       "{FIELD COLUMN=pw RESULT=s}"},
      {"a form reference", "id=5&note=%7Bid%7D", "{id}"},
      {"unbalanced braces", "id=6&note=%7D%7B%7B", "}{{"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CProcessRun run = Get(insert, c.query);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, std::string(kHeader) + "\n<p>stored</p>");
    const std::string id = std::string(c.query).substr(3, 1);
    EXPECT_EQ(Sql("select note from " + table_ + " where id = " + id), c.stored);
    EXPECT_EQ(Sql("select note from " + table_ + " where id = " + id + "+100"), c.stored);
  }
  EXPECT_EQ(Sql("select count(*) from " + table_), "12");
  EXPECT_EQ(Sql("select pw from " + table_ + "_secret"), "hunter2");
}

// A number goes in unquoted, anything else quoted: a value cannot add a condition.
TEST_F(QueryProcessTest, AValueCannotWidenAWhereClause) {
  Sql("insert into " + table_ + " values (1, 'a')");
  Sql("insert into " + table_ + " values (2, 'b')");
  const std::string remove = "<QUERY SQL=\"delete from " + table_ + " where id = {id}\">done";
  const CProcessRun run = Get(remove, "id=1+or+1%3D1");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(Sql("select count(*) from " + table_), "2");
  const CProcessRun by_number = Get(remove, "id=2");
  ASSERT_EQ(by_number.exit_code, 0) << by_number.stderr_text;
  EXPECT_EQ(Sql("select count(*) from " + table_), "1");
}

TEST_F(QueryProcessTest, TheErrorPageIsChosenByTheStatementsCode) {
  scratch_.Write("www/none.html", "<h1>Nothing found</h1><ERRORTEXT>");
  scratch_.Write("www/other.html", "<h1>Other</h1>");
  const std::string pages = "<ERRORPAGE CODE=100 FILE=\"" + scratch_.File("www/none.html") +
                            "\">"
                            "<ERRORPAGE FILE=\"" +
                            scratch_.File("www/other.html") + "\">";
  const CProcessRun none =
      Get(pages + "<QUERY SQL=\"select note from " + table_ + " where id = {id}\">x", "id=9");
  ASSERT_EQ(none.exit_code, 0) << none.stderr_text;
  ASSERT_EQ(none.stdout_text.rfind(std::string(kHeader) + "<h1>Nothing found</h1>", 0), 0u)
      << none.stdout_text;
  EXPECT_NE(none.stdout_text.find("100"), std::string::npos) << none.stdout_text;

  const CProcessRun failed = Get(pages + "<QUERY SQL=\"select nothing from nowhere\">x", "");
  ASSERT_EQ(failed.exit_code, 0) << failed.stderr_text;
  EXPECT_EQ(failed.stdout_text, std::string(kHeader) + "<h1>Other</h1>");
}

// Chained queries: the second takes a value of the first. When the first finds no row, its
// value is the empty text: the second runs with it, finds no row either, and the template's
// page for code 100 is shown, not the program's own failure page. (The second set is the
// default one, whose code counts last.)
TEST_F(QueryProcessTest, AQueryChainedOnALookupWithoutRowsShowsThePageForCode100) {
  Sql("insert into " + table_ + " values (1, 'a')");
  scratch_.Write("www/none.html", "<h1>Nothing found</h1><ERRORTEXT>");
  const std::string chained =
      "<ERRORPAGE CODE=100 FILE=\"" + scratch_.File("www/none.html") +
      "\"><QUERY RESULT=first SQL=\"select note from " + table_ +
      " where id = {id}\"><QUERY SQL=\"select id from " + table_ +
      " where note = {FIELD COLUMN=note RESULT=first HTMLESCAPE=no}\"><p><FIELD COLUMN=id></p>";
  const CProcessRun found = Get(chained, "id=1");
  ASSERT_EQ(found.exit_code, 0) << found.stderr_text;
  EXPECT_EQ(found.stdout_text, std::string(kHeader) + "<p>1</p>");

  const CProcessRun none = Get(chained, "id=9");
  ASSERT_EQ(none.exit_code, 0) << none.stderr_text;
  ASSERT_EQ(none.stdout_text.rfind(std::string(kHeader) + "<h1>Nothing found</h1>", 0), 0u)
      << none.stdout_text;
  EXPECT_NE(none.stdout_text.find("where note = ''"), std::string::npos) << none.stdout_text;
  EXPECT_EQ(Log(), "");
}

// Look the visitor up, then record the visit in a transaction block: a lookup that finds no
// row (a first visit) chooses the page for code 100 and does not undo the block's record.
TEST_F(QueryProcessTest, AVisitRecordedInABlockIsStoredAfterALookupThatFoundNoRow) {
  scratch_.Write("www/welcome.html", "<h1>Welcome</h1>");
  const std::string visit = "<ERRORPAGE CODE=100 FILE=\"" + scratch_.File("www/welcome.html") +
                            "\"><QUERY RESULT=who SQL=\"select note from " + table_ +
                            " where id = {id}\"><TRANSACTION DATASOURCE=Default><QUERY "
                            "RESULT=visit SQL=\"insert into " +
                            table_ +
                            " values ({id} + 100, 'visit')\"></TRANSACTION><p>hello <FIELD "
                            "COLUMN=note RESULT=who></p>";
  const CProcessRun first = Get(visit, "id=7");
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  EXPECT_EQ(first.stdout_text, std::string(kHeader) + "<h1>Welcome</h1>");
  EXPECT_EQ(Sql("select count(*) from " + table_ + " where id = 107"), "1");
  EXPECT_EQ(Log(), "");
}

// A list read, then a block writing to the same table, then the list shown: the block's write
// is stored (on SQLite the list's rows are read before it, or the file's read lock of the
// set being stepped through would make it wait and fail), and the list shows the rows from
// before the write, as the page would show them had no block followed.
TEST_F(QueryProcessTest, AListReadBeforeABlockThatWritesShowsItsOwnRowsAndTheWriteIsStored) {
  Sql("insert into " + table_ + " values (1, 'a'), (2, 'b'), (3, 'c')");
  const CProcessRun run =
      Get("<QUERY RESULT=r SQL=\"select id, note from " + table_ +
              " order by id\"><TRANSACTION DATASOURCE=Default><QUERY RESULT=w SQL=\"insert into " +
              table_ +
              " values (4, 'd')\"></TRANSACTION>first <FIELD COLUMN=note RESULT=r>:"
              "<LOOP RESULT=r> <FIELD COLUMN=id RESULT=r></LOOP>",
          "");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "first a: 1 2 3");
  EXPECT_EQ(Sql("select count(*) from " + table_ + " where id = 4"), "1");
  EXPECT_EQ(Log(), "");
}

TEST_F(QueryProcessTest, WithoutAPageOfItsOwnTheVendorPageThenTheBuiltInPageWithItsLog) {
  const std::string failing = "<QUERY SQL=\"select nothing from nowhere\">x";
  const CProcessRun built_in = Get(failing, "");
  ASSERT_EQ(built_in.exit_code, 0) << built_in.stderr_text;
  EXPECT_NE(built_in.stdout_text.find("Database Access Error"), std::string::npos);
  EXPECT_NE(Log().find("nowhere"), std::string::npos) << Log();

  std::filesystem::remove(scratch_.File("work/tabloom_errors.txt"));
  scratch_.Write("work/vendor_error.html", "<p>vendor</p><ERRORTEXT><p>end</p>");
  const CProcessRun vendor = Get(failing, "");
  ASSERT_EQ(vendor.exit_code, 0) << vendor.stderr_text;
  EXPECT_EQ(vendor.stdout_text.rfind(std::string(kHeader) + "<p>vendor</p>", 0), 0u);
  EXPECT_NE(vendor.stdout_text.find("nowhere"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(scratch_.File("work/tabloom_errors.txt")));
}

// The default data source is connected without the driver manager's list being read first;
// where the configuration has no such entry, the request fails as for any name it lacks, and
// an entry of another name still serves its page.
TEST_F(QueryProcessTest, ADefaultDataSourceTheConfigurationLacksIsUnknown) {
  const std::string folder = scratch_.File("odbc");
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(odbc_folder_ + "/odbcinst.ini", folder + "/odbcinst.ini");
  scratch_.Write("odbc/odbc.ini",
                 "[Other]\nDriver=SQLite3\nDatabase=" + scratch_.File("other.db") + "\n");
  const auto run = [&](const std::string& data_source) {
    const std::string page = scratch_.Write(
        "www/page.html", "<DATABASE DATASOURCE=\"" + data_source +
                             "\"><QUERY SQL=\"select 7 as n\" RESULT=r><FIELD COLUMN=n RESULT=r>");
    const CEnvironment env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                           {"REQUEST_METHOD", "GET"},
                           {"PATH_INFO", "/page.html"},
                           {"PATH_TRANSLATED", page},
                           {"ODBCSYSINI", folder},
                           {"ODBCINI", folder + "/odbc.ini"},
                           {"TABLOOM_LOCK_DIR", scratch_.File("locks")}};
    return RunProcess({binary_}, env, scratch_.File("work"));
  };
  for (const char* name : {"Default", "default"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(scratch_.File("work/tabloom_errors.txt"));
    const CProcessRun unknown = run(name);
    ASSERT_EQ(unknown.exit_code, 0) << unknown.stderr_text;
    EXPECT_NE(unknown.stdout_text.find("Database Access Error"), std::string::npos);
    EXPECT_NE(Log().find("Data source name not found and no default driver specified \"" +
                         std::string(name) + "\""),
              std::string::npos)
        << Log();
  }
  const CProcessRun other = run("Other");
  ASSERT_EQ(other.exit_code, 0) << other.stderr_text;
  EXPECT_EQ(other.stdout_text, std::string(kHeader) + "7");
}

// The engine's own marks (ESC followed by 0x01, 0x02 or 0x03) never meet the same bytes in
// what a page is made of: the template, a column value, a form field and a cookie that hold
// every byte reach the page as they came and are stored as they came, and a database
// diagnostic that quotes them shows them as they are.
TEST_F(QueryProcessTest, EveryByteOfEverySourceComesOutAsItCameIn) {
  const auto hex_of = [](std::string_view text) {
    std::string hex;
    for (const unsigned char c : text) {
      hex += "0123456789ABCDEF"[c >> 4];
      hex += "0123456789ABCDEF"[c & 15];
    }
    return hex;
  };
  const std::string marks =
      "a\x1B\x01"
      "b\x1B\x02\x1B\x03\x1B";  // and a lone ESC
  std::string bytes = marks;
  for (int b = 1; b <= 0xFF; ++b) bytes += static_cast<char>(b);
  std::string cookie;  // every byte but the ";" that would end it
  // The column value: every byte but "{", which in a statement text begins a form-value
  // reference, whatever brought it there.
  std::string column;
  for (const char c : bytes) {
    if (c != ';') cookie += c;
    if (c != '{') column += c;
  }
  const std::string value_set =
      "<QUERY RESULT=r SQL=\"select cast(x'" + hex_of(column) + "' as text) as v\">";
  const auto insert = [&](const std::string& result, const std::string& values) {
    return "<QUERY RESULT=" + result + " SQL=\"insert into " + table_ + " values " + values + "\">";
  };
  const std::string own_text = std::string(1, '\0') + bytes;

  const CProcessRun run =
      Get(value_set + insert("i1", "(1, {FIELD COLUMN=v RESULT=r HTMLESCAPE=no})") +
              insert("i2", "(2, {FIELD FORMFIELD=f})") + insert("i3", "(3, '{f}')") + own_text +
              "|<FIELD COLUMN=v RESULT=r HTMLESCAPE=no>|<FIELD FORMFIELD=f HTMLESCAPE=no>"
              "|<FIELD COOKIE=c HTMLESCAPE=no>|",
          "f=" + PercentEncoded(bytes), "c=" + cookie);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            std::string(kHeader) + own_text + "|" + column + "|" + bytes + "|" + cookie + "|");
  const std::string stored = "select hex(note) from " + table_ + " where id = ";
  EXPECT_EQ(Sql(stored + "1"), hex_of(column));
  EXPECT_EQ(Sql(stored + "2"), hex_of(bytes));
  EXPECT_EQ(Sql(stored + "3"), hex_of(bytes));

  // The diagnostic of a statement that fails quotes its text, the column value in it.
  const std::string failing =
      value_set + "<QUERY SQL=\"select {FIELD COLUMN=v RESULT=r HTMLESCAPE=no} from nowhere\">";
  const CProcessRun built_in = Get(failing, "");
  ASSERT_EQ(built_in.exit_code, 0) << built_in.stderr_text;
  EXPECT_NE(Log().find("'" + marks), std::string::npos) << Log();
  scratch_.Write("work/vendor_error.html", "<ERRORTEXT>");
  const CProcessRun shown = Get(failing, "");
  ASSERT_EQ(shown.exit_code, 0) << shown.stderr_text;
  EXPECT_NE(shown.stdout_text.find("'" + marks), std::string::npos) << shown.stdout_text;
}

// A missing form field is reported before any database work; the field's value, when it is
// sent, is shown escaped in a message and never as markup.
TEST_F(QueryProcessTest, AMissingFormFieldIsReportedOnTheErrorPage) {
  scratch_.Write("work/vendor_error.html", "<ERRORTEXT>");
  const CProcessRun run =
      Get("<QUERY SQL=\"insert into " + table_ + " values (1, {FIELD FORMFIELD=note})\">x", "");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("is not present in the request"), std::string::npos)
      << run.stdout_text;
  EXPECT_NE(run.stdout_text.find("{FIELD FORMFIELD=note}"), std::string::npos);
  EXPECT_EQ(Sql("select count(*) from " + table_), "0");
}

// A password written in a template reaches no response and no log, whichever way the request
// fails.
TEST_F(QueryProcessTest, ATemplatePasswordIsNeverShown) {
  const std::string secret = "s3cr3t-Pa55";
  const std::string tmpl = "<DATABASE DATASOURCE=Default USER=site PASSWORD=" + secret +
                           "><QUERY DATASOURCE=Nowhere PASSWORD=" + secret +
                           " SQL=\"select 1\"><QUERY SQL=\"select nothing from nowhere\">x";
  const CProcessRun built_in = Get(tmpl, "");
  ASSERT_EQ(built_in.exit_code, 0) << built_in.stderr_text;
  EXPECT_EQ(built_in.stdout_text.find(secret), std::string::npos);
  EXPECT_EQ(built_in.stderr_text.find(secret), std::string::npos);
  EXPECT_NE(Log(), "");
  EXPECT_EQ(Log().find(secret), std::string::npos) << Log();

  scratch_.Write("work/vendor_error.html", "<ERRORTEXT>");
  const CProcessRun shown = Get(tmpl, "");
  EXPECT_NE(shown.stdout_text.find("Nowhere"), std::string::npos) << shown.stdout_text;
  EXPECT_EQ(shown.stdout_text.find(secret), std::string::npos) << shown.stdout_text;

  const CProcessRun page =
      Get("<DATABASE DATASOURCE=Default PASSWORD=" + secret + "><p>ok</p>", "");
  EXPECT_EQ(page.stdout_text, std::string(kHeader) + "<p>ok</p>");
}

// Every request that shows an error page writes one line on standard error, the web server's
// log: its time, the template and the line of the element that failed first, the code and the
// first message, whichever page is shown.
TEST_F(QueryProcessTest, EachFailureWritesOneServerLogLineNamingTheTemplateAndLine) {
  Sql("insert into " + table_ + " values (1, 'a')");
  const std::string kNoField = "A form field named by a FIELD tag is not present";
  struct Case {
    const char* name;
    std::string template_text;
    std::string line;  // after "tabloom: TIME <page>"
  };
  const Case kCases[] = {
      {"a missing form field in the substitution pass",
       "<p>\n\n<A HREF=\"{FIELD FORMFIELD=must}\">", ":3: code 0: " + kNoField},
      {"a failing statement, after one that ran",
       "<QUERY RESULT=a SQL=\"select 1\">\n<QUERY SQL=\"select nothing from nowhere\">",
       ":2: code 0: "},
      {"a statement without rows", "\n<QUERY SQL=\"select id from " + table_ + " where id = 9\">",
       ":2: code 100: "},
      {"a query without SQL", "<QUERY RESULT=r>", ":1: code 0: A QUERY tag has no SQL text."},
      {"a cookie without a name", "<p>a</p>\n<p>b</p>\n<SETCOOKIE VALUE=1>",
       ":3: code 0: A SETCOOKIE tag has no cookie name."},
      {"a field tag of the renderer", "<p>\n <FIELD FORMFIELD=must>", ":2: code 0: " + kNoField},
      {"a reference in a loop body", "<LOOP>\n  <A HREF=\"{FIELD FORMFIELD=must}\"></LOOP>",
       ":2: code 0: " + kNoField},
  };
  for (const bool vendor_page : {false, true}) {
    std::filesystem::remove(scratch_.File("work/vendor_error.html"));
    if (vendor_page) scratch_.Write("work/vendor_error.html", "<ERRORTEXT>");
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (vendor_page ? ", vendor page" : ", built-in page"));
      const CProcessRun run = Get(c.template_text, "");
      ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
      const std::string logged = WithLogTimesShownAsTime(run.stderr_text);
      const std::string expected = "tabloom: TIME " + scratch_.File("www/page.html") + c.line;
      EXPECT_EQ(logged.substr(0, expected.size()), expected) << logged;
      // One line (a sanitizer build may report on its suppressions after it).
      EXPECT_EQ(logged.find("tabloom: ", 1), std::string::npos) << "one line: " << logged;
      EXPECT_EQ(logged.substr(0, logged.find('\n')).find("<BR>"), std::string::npos)
          << "the first message only: " << logged;
    }
  }
}

// The development setting puts the place before each element's message on the page; without
// it (or with any other value) the page shows no path.
TEST_F(QueryProcessTest, TheLocationSettingNamesFileAndLineInTheErrorText) {
  scratch_.Write("work/vendor_error.html", "<ERRORTEXT>");
  const std::string page = scratch_.File("www/page.html");
  struct Case {
    const char* name;
    std::string template_text;
    std::string message_start;
  };
  const Case kCases[] = {
      {"substitution pass", "<p>\n<A HREF=\"{FIELD FORMFIELD=must}\">",
       "A form field named by a FIELD tag"},
      {"engine", "<p>\n<QUERY RESULT=r>", "A QUERY tag has no SQL text."},
      {"renderer", "<p>\n<SETCOOKIE VALUE=1>", "A SETCOOKIE tag has no cookie name."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CProcessRun plain = Get(c.template_text, "");
    // (A database failure's text begins with the separators of its empty parts.)
    EXPECT_NE(plain.stdout_text.find(c.message_start), std::string::npos) << plain.stdout_text;
    EXPECT_EQ(plain.stdout_text.find(page), std::string::npos);
    const CProcessRun other_value = Get(c.template_text, "", "", {{"TABLOOM_ERROR_LOCATION", "1"}});
    EXPECT_EQ(other_value.stdout_text, plain.stdout_text);
    const CProcessRun located = Get(c.template_text, "", "", {{"TABLOOM_ERROR_LOCATION", "yes"}});
    EXPECT_NE(located.stdout_text.find(page + ":2: " + c.message_start), std::string::npos)
        << located.stdout_text;
  }
}

// The error log keeps the last failure only, unless the site asks for every one with its time.
TEST_F(QueryProcessTest, TheErrorLogKeepsEveryFailureWhenAskedTo) {
  const std::string first = "<QUERY RESULT=one>";
  const std::string second = "<QUERY RESULT=two>";
  (void)Get(first, "");
  (void)Get(second, "");
  EXPECT_EQ(Log().find("RESULT=one"), std::string::npos) << Log();
  EXPECT_NE(Log().find("RESULT=two"), std::string::npos) << Log();
  std::filesystem::remove(scratch_.File("work/tabloom_errors.txt"));
  (void)Get(first, "", "", {{"TABLOOM_ERROR_LOG", "append"}});
  (void)Get(second, "", "", {{"TABLOOM_ERROR_LOG", "append"}});
  // Each record: its time, a space, the text, a line feed.
  const std::regex records(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z (<BR>)*A QUERY tag has no SQL "
      "text[^\n]*"
      "RESULT=one &gt;\n"
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z (<BR>)*A QUERY tag has no SQL "
      "text[^\n]*"
      "RESULT=two &gt;\n$");
  EXPECT_TRUE(std::regex_search(Log(), records)) << Log();
  (void)Get(first, "");
  EXPECT_EQ(Log().find("RESULT=two"), std::string::npos) << "without the setting: replaced";
}

// The rows of a result set, repeated by a loop, with column values and request values escaped.
TEST_F(QueryProcessTest, ALoopRendersEachRowEscaped) {
  Sql("insert into " + table_ + " values (1, 'a<b')");
  Sql("insert into " + table_ + " values (2, 'it''s \"x\"')");
  const CProcessRun run = Get("<QUERY RESULT=r SQL=\"select id, note from " + table_ +
                                  " order by id\"><ul><LOOP><li><FIELD COLUMN=id RESULT=r "
                                  "FORMAT=\"%.1f\">: <FIELD COLUMN=note RESULT=r></li></LOOP>"
                                  "</ul><p><FIELD FORMFIELD=who></p>",
                              "who=%3Cscript%3E");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, std::string(kHeader) +
                                 "<ul><li>1.0: a&lt;b</li><li>2.0: it's &quot;x&quot;</li></ul>"
                                 "<p>&lt;script&gt;</p>");
}

// Each cookie element is also a Set-Cookie header line, in page order; a value that would end
// the line or add attributes gets none, and an error page carries none at all.
TEST_F(QueryProcessTest, CookiesAreSentAsHeaderLinesAndMetaElements) {
  const CProcessRun run =
      Get("<SETCOOKIE NAME=user VALUE=\"{FIELD FORMFIELD=u}\" PATH=/ SECURE=yes>"
          "<SETCOOKIE NAME=bad VALUE=\"{FIELD FORMFIELD=v}\" DOMAIN=example.org><p>x</p>",
          "u=ann&v=a%3B+Path%3D%2Fadmin");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "Content-type: text/html\nSet-Cookie: user=ann; Path=/; Secure\n\n"
            "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"user=ann; path=/\">"
            "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"bad=a; Path=/admin; domain=example.org\">"
            "<p>x</p>");

  scratch_.Write("work/vendor_error.html", "<p>sorry</p>");
  const CProcessRun failed =
      Get("<SETCOOKIE NAME=user VALUE=ann><p><FIELD FORMFIELD=missing></p>", "");
  EXPECT_EQ(failed.stdout_text, std::string(kHeader) + "<p>sorry</p>");
}

// A list that may be empty: with EMPTY=ok a query without rows makes no error page (none for
// code 100 either), its loop renders nothing and a choose on its ROWCOUNT says so; the same
// template with rows lists them. A batch run of it exits 0 with the page in its file.
TEST_F(QueryProcessTest, AnEmptyListIsAPageWhereTheQuerySaysNoRowsIsFine) {
  scratch_.Write("work/nothing.html", "<p>error page</p>");
  const std::string tpl =
      "<ERRORPAGE CODE=100 FILE=nothing.html><QUERY RESULT=todo EMPTY=ok SQL=\"select note from " +
      table_ +
      " where id = {FIELD FORMFIELD=id} order by note\"><ul><LOOP><li><FIELD COLUMN=note "
      "RESULT=todo></li></LOOP></ul><p><CHOOSE VALUE=\"{FIELD RESULT=todo ROWCOUNT=yes}\" "
      "CASE=0 THEN=\"nothing yet\" ELSE=\"{FIELD RESULT=todo ROWCOUNT=yes} to do\"></p>";
  const CProcessRun empty = Get(tpl, "id=1");
  ASSERT_EQ(empty.exit_code, 0) << empty.stderr_text;
  EXPECT_EQ(empty.stdout_text, std::string(kHeader) + "<ul></ul><p>nothing yet</p>");

  Sql("insert into " + table_ + " values (1, 'milk')");
  Sql("insert into " + table_ + " values (1, 'eggs')");
  const CProcessRun two = Get(tpl, "id=1");
  ASSERT_EQ(two.exit_code, 0) << two.stderr_text;
  EXPECT_EQ(two.stdout_text,
            std::string(kHeader) + "<ul><li>eggs</li><li>milk</li></ul><p>2 to do</p>");

  // Without EMPTY=ok the same list is the error page for code 100, as it always was.
  std::string strict = tpl;
  strict.erase(strict.find(" EMPTY=ok"), 9);
  const CProcessRun refused = Get(strict, "id=2");
  ASSERT_EQ(refused.exit_code, 0) << refused.stderr_text;
  EXPECT_EQ(refused.stdout_text, std::string(kHeader) + "<p>error page</p>");

  const std::string page = scratch_.Write("www/list.html", tpl);
  for (const char* id : {"2", "1"}) {
    SCOPED_TRACE(id);
    std::filesystem::remove(scratch_.File("work/out.html"));
    const CProcessRun batch =
        RunProcess({binary_, "-default", "list.html", "out.html", "id", id},
                   TabloomEnvironment({{"PATH_TRANSLATED", page},
                                       {"ODBCSYSINI", odbc_folder_},
                                       {"ODBCINI", odbc_folder_ + "/odbc.ini"},
                                       {"TABLOOM_LOCK_DIR", scratch_.File("locks")}},
                                      scratch_.File("data")),
                   scratch_.File("work"));
    EXPECT_EQ(batch.exit_code, 0) << batch.stderr_text;
    EXPECT_EQ(batch.stdout_text, kHeader);
    EXPECT_EQ(ReadWholeFile(scratch_.File("work/out.html")),
              std::string(id) == "2" ? "<ul></ul><p>nothing yet</p>"
                                     : "<ul><li>eggs</li><li>milk</li></ul><p>2 to do</p>");
  }
}

// The new cookie attributes reach the browser's header line; an encoded value comes back from
// the browser and is decoded by the field that asks for it. One request's cookies never reach
// the next (a FastCGI worker serves both).
TEST_F(QueryProcessTest, CookieAttributesAndAnEncodedValueMakeTheRoundTrip) {
  const std::string tpl =
      "<SETCOOKIE NAME=visitor VALUE=\"{FIELD FORMFIELD=v}\" PATH=/ MAXAGE=2592000 HTTPONLY=yes "
      "SAMESITE=Lax ENCODE=url><p><FIELD COOKIE=visitor DECODE=url>|<FIELD COOKIE=visitor></p>";
  const std::time_t before = std::time(nullptr);
  const CProcessRun set = Get(tpl, "v=Carla+%C3%96z%3B+%3Cb%3E");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(set.exit_code, 0) << set.stderr_text;
  std::vector<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    allowed.push_back(
        "Content-type: text/html\nSet-Cookie: visitor=Carla%20%C3%96z%3B%20%3Cb%3E; Path=/; "
        "Max-Age=2592000; Expires=" +
        FormatHttpDate(t + 2592000).str() +
        "; HttpOnly; SameSite=Lax\n\n<META HTTP-EQUIV=\"set-cookie\" "
        "CONTENT=\"visitor=Carla%20%C3%96z%3B%20%3Cb%3E; path=/\"><p>|</p>");
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), set.stdout_text), allowed.end())
      << set.stdout_text;

  const CProcessRun back = Get(tpl, "v=x", "visitor=Carla%20%C3%96z%3B%20%3Cb%3E");
  ASSERT_EQ(back.exit_code, 0) << back.stderr_text;
  EXPECT_NE(back.stdout_text.find("<p>Carla \xC3\x96z; &lt;b&gt;|Carla%20%C3%96z%3B%20%3Cb%3E</p>"),
            std::string::npos)
      << back.stdout_text;

  // SameSite=None without Secure, and a lifetime that is no number: no header line at all.
  const CProcessRun refused =
      Get("<SETCOOKIE NAME=a VALUE=1 SAMESITE=None><SETCOOKIE NAME=b VALUE=1 MAXAGE=1d>"
          "<SETCOOKIE NAME=c VALUE=1 SAMESITE=None SECURE=yes><p>x</p>",
          "");
  ASSERT_EQ(refused.exit_code, 0) << refused.stderr_text;
  EXPECT_EQ(refused.stdout_text,
            "Content-type: text/html\nSet-Cookie: c=1; Secure; SameSite=None\n\n"
            "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"a=1\">"
            "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"b=1\">"
            "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"c=1\"><p>x</p>");
}

// The mailer gets standard input, output and error and no other descriptor, while the request
// holds a transaction block's lock file and the connections of the block and of a query outside
// it. The mailer beside the program lists what it was given, and what the program held.
TEST_F(QueryProcessTest, TheMailerInheritsNoDescriptorOfTheRequest) {
  std::filesystem::copy_file(TABLOOM_FD_LISTER, scratch_.File("bin/blat"));
  Sql("insert into " + table_ + " values (1, 'first')");
  const std::string own = scratch_.File("mailer_descriptors.txt");
  const std::string held = scratch_.File("request_descriptors.txt");
  const CProcessRun run =
      Get("<TRANSACTION DATASOURCE=Default>"
          "<QUERY RESULT=block SQL=\"select id from " +
              table_ +
              "\">"
              "</TRANSACTION>"
              "<QUERY RESULT=outside SQL=\"select note from " +
              table_ +
              "\">"
              "<NOTIFY SERVER=127.0.0.1:25 SENDER=bot@example.test "
              "RECIPIENT=owner@example.test MESSAGE=hello>"
              "<p><FIELD COLUMN=id RESULT=block> <FIELD COLUMN=note RESULT=outside></p>",
          "", "", {{"TABLOOM_FD_LIST", own}, {"TABLOOM_FD_LIST_PARENT", held}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<p>1 first</p>");

  std::vector<std::string> mailer_runs;
  std::istringstream lines(ReadWholeFile(own));
  for (std::string line; std::getline(lines, line);) mailer_runs.push_back(line);
  ASSERT_EQ(mailer_runs.size(), 2u) << "the settings run and the send run";
  for (const std::string& listed : mailer_runs) {
    std::vector<int> numbers;
    std::istringstream words(listed);
    for (std::string word; words >> word;) numbers.push_back(std::stoi(word));
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << listed;
  }
  // What the request held meanwhile: the block's lock file and the database file.
  const std::string request = ReadWholeFile(held);
  EXPECT_NE(request.find(std::filesystem::canonical(scratch_.File("locks")).string() + "/"),
            std::string::npos)
      << request;
  EXPECT_NE(request.find(std::filesystem::canonical(OdbcTestConfig().SqliteDatabase()).string()),
            std::string::npos)
      << request;
}

}  // namespace
