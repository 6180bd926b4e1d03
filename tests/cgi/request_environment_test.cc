// CRequestEnvironment: the environment of one request of a FastCGI worker.
#include "cgi/request_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

// Walks the array up to its closing null pointer and copies the entries, so that one comparison
// checks content, order and number.
std::vector<std::string> Entries(CRequestEnvironment& env) {
  std::vector<std::string> entries;
  for (char** e = env.Entries(); *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

TEST(RequestEnvironmentTest, TheWebServersVariablesThenTheWorkersOwnButNoRequestVariable) {
  // The closing null is the sole mark of the array's end. A value may itself hold "=": the name
  // ends at the first one.
  const char* params[] = {"QUERY_STRING=id=1", "TABLOOM_MAX_BODY=10", "HTTP_COOKIE=c=1", nullptr};
  // What the worker was started with. Names that describe a request must not pass from here, or a
  // stale value would look like part of the current request when the web server sends none.
  const char* inherited[] = {"PATH=/bin",
                             "TABLOOM_MAX_BODY=99",      // the web server's wins
                             "QUERY_STRING=from-start",  // a request variable: never
                             "HTTP_COOKIE=session=stolen",
                             "HTTP_X=1",
                             "REDIRECT_STATUS=200",
                             "CONTENT_LENGTH=5",
                             "PATH_TRANSLATED=/etc/passwd",
                             "ODBCINI=/srv/odbc.ini",
                             "HTTPS=on",
                             "HTTPSOMETHING=kept",  // not HTTP_ nor HTTPS
                             nullptr};
  CRequestEnvironment env(params, inherited);
  // The web server's three entries come first in their own order, then the inherited ones that
  // remain. TABLOOM_MAX_BODY appears once, with 10 and not 99.
  EXPECT_EQ(Entries(env),
            (std::vector<std::string>{"QUERY_STRING=id=1", "TABLOOM_MAX_BODY=10", "HTTP_COOKIE=c=1",
                                      "PATH=/bin", "ODBCINI=/srv/odbc.ini", "HTTPSOMETHING=kept"}));
  EXPECT_STREQ(env.Find("TABLOOM_MAX_BODY"), "10");
  EXPECT_STREQ(env.Find("PATH"), "/bin");
  // It stood in the inherited array alone, so dropping it leaves nothing to find.
  EXPECT_EQ(env.Find("PATH_TRANSLATED"), nullptr);
  // A name must match up to its "="; the beginning of PATH is not enough.
  EXPECT_EQ(env.Find("PAT"), nullptr);

  // Null arrays count as empty ones, and Entries still returns a list with its closing null, which
  // the helper's loop relies on.
  CRequestEnvironment none(nullptr, nullptr);
  EXPECT_TRUE(Entries(none).empty());
}

// The template is the file the web server mapped: SCRIPT_FILENAME, whatever PATH_TRANSLATED
// (built from path info after it) says, unless SCRIPT_FILENAME is the program itself.
TEST(RequestEnvironmentTest, ScriptFilenameNamesTheTemplateUnlessItIsTheProgram) {
  const CScratchDir scratch;
  const std::string program = scratch.Write("bin/tabloom", "program");
  // The link gives the program a second path, so comparing path texts would miss it; the rows pass
  // only if the files themselves are compared.
  const std::string link = scratch.File("cgi-bin/tabloom");
  // The folder has to exist first, as create_symlink makes no parent folders.
  std::filesystem::create_directories(scratch.File("cgi-bin"));
  std::filesystem::create_symlink(program, link);
  const std::string page = scratch.Write("www/index.html", "page");
  // Both strings must outlive the table, whose rows point into them.
  const std::string script_program = "SCRIPT_FILENAME=" + link;
  const std::string script_page = "SCRIPT_FILENAME=" + page;
  struct Case {
    const char* name;
    std::vector<const char*> params;
    TemplateVariable expected;
  };
  // When SCRIPT_FILENAME is the program, REDIRECT_STATUS decides: with 200 the template is in
  // PATH_TRANSLATED, without it there is none, even though PATH_TRANSLATED is set. When
  // SCRIPT_FILENAME is missing or empty, PATH_TRANSLATED is used without that condition.
  const Case kCases[] = {
      {"a direct mapping with path info after the template",
       {script_page.c_str(), "SCRIPT_NAME=/index.html", "PATH_INFO=/uploads/avatar.txt",
        "PATH_TRANSLATED=/www/uploads/avatar.txt"},
       TemplateVariable::kScriptFilename},
      {"a direct mapping without path info",
       {script_page.c_str()},
       TemplateVariable::kScriptFilename},
      {"a SCRIPT_FILENAME that names no file still names the template",
       {"SCRIPT_FILENAME=/no/such/file.html", "PATH_TRANSLATED=/www/t.html"},
       TemplateVariable::kScriptFilename},
      {"an Action: SCRIPT_FILENAME is the program, through a link",
       {script_program.c_str(), "REDIRECT_STATUS=200", "PATH_INFO=/t.html",
        "PATH_TRANSLATED=/www/t.html"},
       TemplateVariable::kPathTranslated},
      {"the program's own URL with path info: no template",
       {script_program.c_str(), "PATH_INFO=/admin/panel.html",
        "PATH_TRANSLATED=/www/admin/panel.html"},
       TemplateVariable::kNone},
      {"an empty SCRIPT_FILENAME names nothing",
       {"SCRIPT_FILENAME=", "PATH_TRANSLATED=/www/t.html"},
       TemplateVariable::kPathTranslated},
      {"neither", {"QUERY_STRING=a=1"}, TemplateVariable::kPathTranslated},
  };
  const CFileIdentity program_identity = FileIdentityOf(program.c_str());
  // Without a known identity the rows about the program could not be judged, so the test stops
  // here.
  ASSERT_TRUE(program_identity.known);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The row is const and has no closing null, so a copy gets one. data() is taken after
    // push_back, which may move the array, and the copy lives longer than the environment built on
    // it.
    std::vector<const char*> params = c.params;
    params.push_back(nullptr);
    const CRequestEnvironment env(params.data(), nullptr);
    EXPECT_EQ(TemplateVariableOf(env, program_identity), c.expected);
  }
}

// A CGI process is the script itself: PATH_TRANSLATED names the template of a request that an
// Action passed on, never of one for the script's own URL, whose path info no rule authorised.
TEST(RequestEnvironmentTest, ACgiRequestForTheProgramsOwnUrlHasNoTemplate) {
  // With a script name given, the second argument decides: "200" allows the template, while null
  // and an empty string both count as absent.
  EXPECT_EQ(CgiTemplateVariable("/cgi-bin/tabloom", "200"), TemplateVariable::kPathTranslated);
  EXPECT_EQ(CgiTemplateVariable("/cgi-bin/tabloom", nullptr), TemplateVariable::kNone);
  EXPECT_EQ(CgiTemplateVariable("/cgi-bin/tabloom", ""), TemplateVariable::kNone);
  // Without a script name, whether null or empty, there is no own URL to guard, so the missing
  // status does not matter.
  EXPECT_EQ(CgiTemplateVariable(nullptr, nullptr), TemplateVariable::kPathTranslated);
  EXPECT_EQ(CgiTemplateVariable("", nullptr), TemplateVariable::kPathTranslated);
}

}  // namespace
