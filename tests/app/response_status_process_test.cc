// tests/app: the HTTP status a CGI response states, by the built binary as a web server runs
// it. The program's own failure pages carry one; a page, and an error page of the site's own,
// do not; a batch run's standard output never does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

// The header block runs up to and including its empty line, and the tests match it joined to the
// start of the body, so any further header line between the two fails the comparison.
constexpr const char* kPlainHeader = "Content-type: text/html\n\n";
constexpr const char* kForbiddenHeader = "Content-type: text/html\nStatus: 403 Forbidden\n\n";
constexpr const char* kNotFoundHeader = "Content-type: text/html\nStatus: 404 Not Found\n\n";
constexpr const char* kServerErrorHeader =
    "Content-type: text/html\nStatus: 500 Internal Server Error\n\n";

class ResponseStatusProcessTest : public ::testing::Test {
 protected:
  // The program and its two resource files go into the scratch folder of this one test, which lets
  // the batch test delete bin/kelres.rc there without disturbing other tests.
  void SetUp() override { binary_ = CopyProgram(scratch_, {"kelres.rc", "kelsub_res.rc"}); }

  // The child runs in the scratch folder's work directory. That is where the relative out.html of
  // the batch cases points, and where the vendor_error.html written below has to lie to be found.
  CProcessRun Run(const std::vector<std::string>& args, const CEnvironment& extra) {
    CEnvironment env = OdbcTestEnvironment(scratch_.File("locks"));
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env, scratch_.File("work"));
  }

  CScratchDir scratch_;
  std::string binary_;
};

TEST_F(ResponseStatusProcessTest, FailurePagesOfTheProgramStateTheirStatus) {
  const std::string page = scratch_.Write("www/page.html", "<p>page</p>");
  // The table nowhere does not exist, so the query fails at run time. With no ERRORPAGE in the
  // template, the program has to fall back on a page of its own.
  const std::string failing =
      scratch_.Write("www/failing.html", "<QUERY SQL=\"select nothing from nowhere\"><p>never</p>");
  scratch_.Write("www/none.html", "<h1>Nothing found</h1><ERRORTEXT>");
  const std::string with_own_page = scratch_.Write(
      "www/own.html", "<ERRORPAGE FILE=\"" + scratch_.File("www/none.html") +
                          "\"><QUERY SQL=\"select nothing from nowhere\"><p>never</p>");
  // Only the path is built; the file is not written, and its absence is the case.
  const std::string missing = scratch_.File("www/missing.html");
  const std::string cgi = "CGI/1.1";
  struct Case {
    const char* name;
    CEnvironment env;
    const char* header;
    std::string body_starts;
  };
  const Case kCases[] = {
      {"a page",
       {{"GATEWAY_INTERFACE", cgi}, {"PATH_TRANSLATED", page}},
       kPlainHeader,
       "<p>page</p>"},
      {"a missing template",
       {{"GATEWAY_INTERFACE", cgi}, {"PATH_TRANSLATED", missing}},
       kNotFoundHeader,
       "The template file " + missing + " could not be opened."},
      {"no template named",
       {{"GATEWAY_INTERFACE", cgi}},
       kNotFoundHeader,
       "The request names no template."},
      {"a mode the operator does not allow",
       {{"GATEWAY_INTERFACE", cgi},
        {"PATH_TRANSLATED", page},
        {"QUERY_STRING", "operation_mode=-substitute"}},
       kForbiddenHeader,
       "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: it asks for a "
       "resource mode"},
      {"no module for the mode",
       {{"GATEWAY_INTERFACE", cgi},
        {"PATH_TRANSLATED", page},
        {"QUERY_STRING", "operation_mode=-other"},
        {"TABLOOM_ALLOW_OPERATION_MODE", "yes"}},
       kServerErrorHeader,
       "<HTML><BODY><H1>Tabloom Error</H1><P>Unable to load resource file kelres.dll."},
      {"the built-in database error page",
       {{"GATEWAY_INTERFACE", cgi}, {"PATH_TRANSLATED", failing}},
       kServerErrorHeader,
       "<html><head><title>Database Access Error</title>"},
      {"the template's own error page is content",
       {{"GATEWAY_INTERFACE", cgi}, {"PATH_TRANSLATED", with_own_page}},
       kPlainHeader,
       "<h1>Nothing found</h1>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CProcessRun run = Run({}, c.env);
    // As a CGI program it ends with 0 even when the page reports a failure, since the Status line
    // carries the result. The batch test expects 3 for the same kinds of failure.
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    // Searching backwards from position 0 can match only at the very start, so the result is 0 for
    // a matching prefix and npos otherwise.
    EXPECT_EQ(run.stdout_text.rfind(c.header + c.body_starts, 0), 0u) << run.stdout_text;
  }

  // vendor_error.html is the site's page too.
  scratch_.Write("work/vendor_error.html", "<p>vendor</p><ERRORTEXT>");
  // This run comes after the table because the vendor page, once it lies in the work folder,
  // replaces the built-in database error page that one of the cases above expects for the same
  // template.
  const CProcessRun vendor = Run({}, {{"GATEWAY_INTERFACE", cgi}, {"PATH_TRANSLATED", failing}});
  EXPECT_EQ(vendor.stdout_text.rfind(std::string(kPlainHeader) + "<p>vendor</p>", 0), 0u)
      << vendor.stdout_text;
}

// A batch run writes the same failure pages with its one header line: its caller reads the
// exit status, and a status line would end up in scripts that save standard output.
TEST_F(ResponseStatusProcessTest, BatchOutputStatesNoStatus) {
  const std::string failing =
      scratch_.Write("failing.html", "<SUB-QUERY SUB-SQL=\"select nothing from nowhere\">x");
  const std::string missing = scratch_.File("missing.html");
  // With the resource file gone, the -default case fails on its module before its missing template
  // is noticed. The -substitute cases do not need the file and still reach their own failures.
  std::filesystem::remove(scratch_.File("bin/kelres.rc"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body_starts;
  };
  const Case kCases[] = {
      {"a missing template", {"-substitute", missing, "out.html"}, "The template file "},
      {"no module for the mode",
       {"-default", missing, "out.html"},
       "<HTML><BODY><H1>Tabloom Error"},
      {"the built-in database error page",
       {"-substitute", failing, "out.html"},
       "<html><head><title>Database Access Error</title>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The CGI variable is set here too, so it is the arguments that make this a batch run, not a
    // missing GATEWAY_INTERFACE.
    const CProcessRun run = Run(c.args, {{"GATEWAY_INTERFACE", "CGI/1.1"}});
    EXPECT_EQ(run.exit_code, 3) << run.stderr_text;
    // The plain header ends in the empty line, so a body that follows it directly proves that no
    // Status line was written.
    EXPECT_EQ(run.stdout_text.rfind(kPlainHeader + c.body_starts, 0), 0u) << run.stdout_text;
  }
}

}  // namespace
