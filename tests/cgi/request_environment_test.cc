// CRequestEnvironment: the environment of one request of a FastCGI worker.
#include "cgi/request_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Entries(CRequestEnvironment& env) {
  std::vector<std::string> entries;
  // The null pointer at the end is the loop's only bound, so Entries() has to supply it even when
  // there are no variables. Each entry is copied into a string.
  for (char** e = env.Entries(); *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

TEST(RequestEnvironmentTest, TheWebServersVariablesThenTheWorkersOwnButNoRequestVariable) {
  const char* params[] = {"QUERY_STRING=id=1", "TABLOOM_MAX_BODY=10", "HTTP_COOKIE=c=1", nullptr};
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
  // The comparison fixes the order as well: the first array's entries come unchanged, then the
  // inherited ones that pass the filter. TABLOOM_MAX_BODY appears once, with 10, because an
  // inherited name that is already present is skipped.
  EXPECT_EQ(Entries(env),
            (std::vector<std::string>{"QUERY_STRING=id=1", "TABLOOM_MAX_BODY=10", "HTTP_COOKIE=c=1",
                                      "PATH=/bin", "ODBCINI=/srv/odbc.ini", "HTTPSOMETHING=kept"}));
  EXPECT_STREQ(env.Find("TABLOOM_MAX_BODY"), "10");
  EXPECT_STREQ(env.Find("PATH"), "/bin");
  // This name occurs only among the inherited variables, where it is filtered out, so Find gives
  // null.
  EXPECT_EQ(env.Find("PATH_TRANSLATED"), nullptr);
  // "PAT" is merely the start of "PATH"; a name has to match in full up to the equals sign.
  EXPECT_EQ(env.Find("PAT"), nullptr);

  // Either array may be null and then counts as empty.
  CRequestEnvironment none(nullptr, nullptr);
  EXPECT_TRUE(Entries(none).empty());
}

TEST(RequestEnvironmentTest, ScriptFilenameNamesTheTemplateOnlyWithoutPathTranslated) {
  struct Case {
    const char* name;
    std::vector<const char*> params;
    TemplateVariable expected;
  };
  // kPathTranslated is also the answer when neither variable names a file. kScriptFilename needs a
  // non-empty SCRIPT_FILENAME together with a PATH_TRANSLATED that is absent or empty.
  const Case kCases[] = {
      {"mod_proxy_fcgi and lighttpd",
       {"SCRIPT_FILENAME=/www/a/b.html", "SCRIPT_NAME=/a/b.html"},
       TemplateVariable::kScriptFilename},
      {"PATH_TRANSLATED wins",
       {"PATH_TRANSLATED=/www/t.html", "SCRIPT_FILENAME=/x"},
       TemplateVariable::kPathTranslated},
      {"an empty PATH_TRANSLATED does not",
       {"PATH_TRANSLATED=", "SCRIPT_FILENAME=/www/s.html"},
       TemplateVariable::kScriptFilename},
      {"an empty SCRIPT_FILENAME names nothing",
       {"SCRIPT_FILENAME="},
       TemplateVariable::kPathTranslated},
      {"neither", {"QUERY_STRING=a=1"}, TemplateVariable::kPathTranslated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the list is copied before the closing null is added. The constructor
    // receives only a pointer and no length, and the null marks where the entries stop.
    std::vector<const char*> params = c.params;
    params.push_back(nullptr);
    const CRequestEnvironment env(params.data(), nullptr);
    EXPECT_EQ(TemplateVariableOf(env), c.expected);
  }
}

}  // namespace
