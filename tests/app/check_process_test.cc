// tests/app: tabloom --check run as an author or a CI job runs it, on templates in a scratch
// folder, with the test ODBC configuration for --database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "support/odbc_fixture.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

class CheckProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { binary_ = CopyProgram(scratch_, {"kelres.rc", "kelsub_res.rc"}); }

  CProcessRun Check(const std::vector<std::string>& words) {
    std::vector<std::string> argv{binary_, "--check"};
    argv.insert(argv.end(), words.begin(), words.end());
    const std::string odbc = OdbcTestConfig().Folder();
    return RunProcess(argv,
                      TabloomEnvironment({{"ODBCSYSINI", odbc}, {"ODBCINI", odbc + "/odbc.ini"}},
                                         scratch_.File("data")),
                      scratch_.File("work"));
  }

  // A batch run of `page`, its page written to work/out.html (mode -default: the template
  // comes from PATH_TRANSLATED).
  CProcessRun Batch(const std::string& page) {
    CEnvironment env = OdbcTestEnvironment(scratch_.File("locks"));
    env.emplace_back("PATH_TRANSLATED", page);
    return RunProcess({binary_, "-default", "-", scratch_.File("work/out.html")},
                      TabloomEnvironment(env, scratch_.File("data")), scratch_.File("work"));
  }

  CScratchDir scratch_;
  std::string binary_;
};

TEST_F(CheckProcessTest, ExitStatusSaysWhetherAnythingWasFound) {
  const std::string clean = scratch_.Write("clean.html", "<QUERY SQL=\"select 1\"><p>x</p>");
  const std::string warned = scratch_.Write("warned.html", "<p>\n<LOOP>x");
  const std::string wrong = scratch_.Write("wrong.html", "<QUERY RESULT=r>");
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int exit_code;
    std::string stdout_text;
  };
  const Case kCases[] = {
      {"clean", {clean}, 0, ""},
      {"warnings only",
       {clean, warned},
       5,
       warned + ":2:1: warning: LOOP without /LOOP: the loop body runs to the end of the "
                "template\n"},
      {"an error",
       {warned, wrong},
       6,
       warned +
           ":2:1: warning: LOOP without /LOOP: the loop body runs to the end of the "
           "template\n" +
           wrong + ":1:1: error: QUERY without SQL (message 34)\n"},
      {"a template that cannot be read",
       {scratch_.File("missing.html")},
       6,
       scratch_.File("missing.html") + ": error: cannot be opened as a template\n"},
      {"JSON lines",
       {"--format=json", wrong},
       6,
       "{\"file\":\"" + wrong +
           "\",\"line\":1,\"column\":1,\"severity\":\"error\",\"message\":\"QUERY without SQL "
           "(message 34)\"}\n"},
      {"the other module's names", {"-substitute", wrong}, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CProcessRun run = Check(c.words);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, c.stdout_text);
    EXPECT_EQ(run.stderr_text, "");
  }
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{}, std::vector<std::string>{"--format=xml", clean}}) {
    const CProcessRun run = Check(refused);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text.find('\n'), run.stderr_text.size() - 1) << run.stderr_text;
  }
}

// --database prepares each statement without field references on its data source and never
// runs it: an unknown table is an error, and so is a column a field names that the statement
// does not return, with the name in the case that would match.
TEST_F(CheckProcessTest, TheDatabaseSaysWhatItWouldRefuse) {
  const std::string table = UniqueTableName("checked");
  const std::string page = scratch_.Write(
      "page.html", "<QUERY RESULT=r SQL=\"select id, Name from " + table +
                       "\">\n<QUERY RESULT=gone SQL=\"select x from " + table +
                       "_missing\">\n<QUERY RESULT=d SQL=\"delete from " + table +
                       "\">\n<FIELD COLUMN=name RESULT=r> <FIELD COLUMN=price RESULT=r> "
                       "<FIELD COLUMN=id RESULT=r>");
  CProcessRun setup = Check({"--database", page});
  ASSERT_EQ(setup.exit_code, 6);  // the table does not exist yet
  EXPECT_NE(setup.stdout_text.find(page + ":1:1: error: the database refuses the statement: "),
            std::string::npos)
      << setup.stdout_text;

  // The table, made through the test data source; a row, to see that nothing is deleted.
  const std::string make = scratch_.Write(
      "make.html", "<QUERY RESULT=a SQL=\"create table " + table +
                       " (id integer, Name varchar(20))\"><QUERY RESULT=b SQL=\"insert into " +
                       table + " values (1, 'kept')\">");
  const CProcessRun made = Batch(make);
  ASSERT_EQ(made.exit_code, 0) << made.stdout_text << made.stderr_text;

  const CProcessRun run = Check({"--database", page});
  EXPECT_EQ(run.exit_code, 6);
  const std::string out = run.stdout_text;
  EXPECT_EQ(out.find(page + ":1:1:"), std::string::npos) << out;
  EXPECT_NE(out.find(page + ":2:1: error: the database refuses the statement: "), std::string::npos)
      << out;
  EXPECT_NE(out.find(page + ":4:1: error: the result set r returns no column name; names are "
                            "compared exactly: write Name\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(page + ":4:30: error: the result set r returns no column price (it returns "
                            "id, Name)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;

  // Prepared, never executed: the delete removed nothing.
  const std::string count = scratch_.Write(
      "count.html", "<QUERY RESULT=c SQL=\"select count(*) as n from " + table +
                        "\"><FIELD COLUMN=n RESULT=c><QUERY RESULT=z SQL=\"drop table " + table +
                        "\">");
  const CProcessRun counted = Batch(count);
  ASSERT_EQ(counted.exit_code, 0) << counted.stderr_text;
  std::string written;
  {
    std::FILE* file = std::fopen(scratch_.File("work/out.html").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char buffer[64] = {};
    written.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, file));
    std::fclose(file);
  }
  EXPECT_EQ(written, "1");
}

}  // namespace
