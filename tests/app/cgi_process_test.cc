// tests/app: the built binary, run as a web server or a shell runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

constexpr const char* kHeader = "Content-type: text/html\n\n";

// A complete resource script whose every text carries `mark`, so that a response shows which
// module was loaded.
std::string ModuleScript(const std::string& mark) {
  std::string rc = "STRINGTABLE\nBEGIN\n";
  for (int id = 1; id <= 73; ++id) {
    if (id == 24 || id == 25) continue;
    std::string text = mark + " string " + std::to_string(id);
    if (id == 1) text = "<BR>";
    if (id == 26) text = mark + ": no template named.";
    if (id == 27) text = mark + ": cannot open [";
    if (id == 28) text = "].";
    if (id == 37) text = "code %d";
    rc += "  " + std::to_string(id) + ", \"" + text + "\"\n";
  }
  return rc + "END\n";
}

class CgiProcessTest : public ::testing::Test {
 protected:
  // The binary runs from a folder of its own, so the modules beside it are the test's.
  void SetUp() override {
    binary_ = scratch_.File("bin/tabloom");
    std::filesystem::create_directories(scratch_.File("bin"));
    std::filesystem::copy_file(TABLOOM_BINARY, binary_);
    std::filesystem::create_directories(scratch_.File("work"));
  }
  void InstallModules() {
    scratch_.Write("bin/kelres.rc", ModuleScript("DEFAULT"));
    scratch_.Write("bin/kelsub_res.rc", ModuleScript("SUBST"));
  }
  // The data folder is the test's own (scratch "data"), never the one installed on the machine.
  CProcessRun Run(const std::vector<std::string>& args, const CEnvironment& env,
                  const std::string& stdin_text = "", const CRunOptions& options = {}) {
    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, TabloomEnvironment(env, scratch_.File("data")), scratch_.File("work"),
                      stdin_text, options);
  }

  CScratchDir scratch_;
  std::string binary_;
};

const char* const kDefaultFailure =
    "<HTML><BODY><H1>Tabloom Error</H1><P>Unable to load resource file kelres.dll. The file "
    "either does not exist, or \n is an incorrect version.</BODY></HTML>";
const char* const kSubstituteFailure =
    "<HTML><BODY><H1>Tabloom Error</H1><P>Unable to load resource file kelsub_res.dll. The file "
    "either does not exist, or \n is an incorrect version.</BODY></HTML>";

TEST_F(CgiProcessTest, StaticTemplateIsServedAfterTheHeader) {
  InstallModules();
  const std::string page = scratch_.Write("www/page.html", "<p>Hello &amp; <b>all</b></p>\n");
  const CProcessRun run = Run({}, {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                   {"REQUEST_METHOD", "GET"},
                                   {"QUERY_STRING", "id=7"},
                                   {"PATH_INFO", "/page.html"},
                                   {"PATH_TRANSLATED", page}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // Text after the last tag belongs to no element and is not part of the page.
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<p>Hello &amp; <b>all</b></p>");
  EXPECT_EQ(run.stderr_text, "");
}

TEST_F(CgiProcessTest, CarriageReturnLineEndsAreServedUnchanged) {
  InstallModules();
  const std::string body = "<html>\r\n<body>\r\n<p>x</p>\r\n</body>\r\n</html>";
  const std::string page = scratch_.Write("www/crlf.html", body);
  const CProcessRun run = Run({}, {{"PATH_TRANSLATED", page}});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stdout_text, kHeader + body);
}

TEST_F(CgiProcessTest, BatchInvocationWritesThePageToTheOutputFile) {
  InstallModules();
  const std::string tpl = scratch_.Write("t.html", "<h1>Batch</h1>\n<p>body</p>");
  const std::string out = scratch_.File("work/out.html");
  const CProcessRun run = Run({"-substitute", tpl, out, "a", "1"}, {});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, kHeader);
  EXPECT_EQ(scratch_.Read(out), "<h1>Batch</h1>\n<p>body</p>");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CgiProcessTest, RefusedCommandLinesExitOneAndWriteNothing) {
  InstallModules();
  const std::string tpl = scratch_.Write("t.html", "<p>x</p>");
  const std::vector<std::vector<std::string>> kRefused = {
      {"-substitute", tpl, "out.html", "a"},  // even word count
      {"-substitute"},                        // a single word
      {"-substitute", tpl, std::string(256, 'o')},
  };
  for (const auto& args : kRefused) {
    SCOPED_TRACE(args.size());
    const CProcessRun run = Run(args, {});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_NE(run.stderr_text.find("tabloom: refused"), std::string::npos);
    EXPECT_EQ(run.stderr_text.find('\n'), run.stderr_text.size() - 1);  // one line
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_.File("work/out.html")));
}

TEST_F(CgiProcessTest, HelpAndVersionGoToStandardOutput) {
  for (const char* word : {"--help", "--version"}) {
    SCOPED_TRACE(word);
    const CProcessRun run = Run({word}, {});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.stdout_text.find("tabloom"), std::string::npos);
    EXPECT_EQ(run.stderr_text, "");
  }
}

TEST_F(CgiProcessTest, ErrorResponsesUseTheModuleTexts) {
  InstallModules();
  const std::string tpl = scratch_.Write("t.html", "<p>x</p>");
  const std::string missing = scratch_.File("www/missing.html");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    CEnvironment env;
    std::string body;
  };
  const Case kCases[] = {
      {"-default in batch without PATH_TRANSLATED",
       {"-default", tpl, "out.html"},
       {},
       "DEFAULT: no template named."},
      {"CGI without PATH_TRANSLATED", {}, {{"QUERY_STRING", "a=1"}}, "DEFAULT: no template named."},
      {"missing template",
       {},
       {{"PATH_TRANSLATED", missing}},
       "DEFAULT: cannot open [" + missing + "]."},
      {"operation_mode=-substitute loads the other module",
       {},
       {{"PATH_TRANSLATED", missing}, {"QUERY_STRING", "operation_mode=-substitute"}},
       "SUBST: cannot open [" + missing + "]."},
      {"an empty operation_mode changes nothing",
       {},
       {{"PATH_TRANSLATED", missing}, {"QUERY_STRING", "operation_mode="}},
       "DEFAULT: cannot open [" + missing + "]."},
      {"operation_mode=-other loads no module",
       {},
       {{"PATH_TRANSLATED", missing}, {"QUERY_STRING", "operation_mode=-other"}},
       kDefaultFailure},
      {"the path is escaped: it comes from the URL",
       {},
       {{"PATH_TRANSLATED", "/no/<b>x</b>&.html"}},
       "DEFAULT: cannot open [/no/&lt;b&gt;x&lt;/b&gt;&amp;.html]."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CProcessRun run = Run(c.args, c.env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, kHeader + c.body);
  }
}

TEST_F(CgiProcessTest, MissingModuleGivesTheFixedPageOfItsMode) {
  const std::string page = scratch_.Write("www/page.html", "<p>x</p>");
  scratch_.Write("bin/kelres.rc", ModuleScript("DEFAULT"));  // no kelsub_res module
  const CProcessRun sub =
      Run({}, {{"PATH_TRANSLATED", page}, {"QUERY_STRING", "operation_mode=-substitute"}});
  EXPECT_EQ(sub.stdout_text, kHeader + std::string(kSubstituteFailure));

  std::filesystem::remove(scratch_.File("bin/kelres.rc"));
  const CProcessRun def = Run({}, {{"PATH_TRANSLATED", page}});
  EXPECT_EQ(def.exit_code, 0);
  EXPECT_EQ(def.stdout_text, kHeader + std::string(kDefaultFailure));
}

// TABLOOM_DATA_DIR takes the place of the installed data folder: searched last, and only there.
TEST_F(CgiProcessTest, DataFolderOfTheEnvironmentIsSearchedAfterTheOthers) {
  const std::string page = scratch_.Write("www/page.html", "<p>x</p>");
  scratch_.Write("data/kelres.rc", ModuleScript("DATA"));
  const CProcessRun found = Run({}, {{"PATH_TRANSLATED", page}});
  EXPECT_EQ(found.stdout_text, std::string(kHeader) + "<p>x</p>");

  // A broken module beside the program wins over the good one in the data folder.
  scratch_.Write("bin/kelres.rc", "STRINGTABLE\nBEGIN\n  1, \"only one\"\nEND\n");
  const CProcessRun first = Run({}, {{"PATH_TRANSLATED", page}});
  EXPECT_EQ(first.stdout_text, kHeader + std::string(kDefaultFailure));
  std::filesystem::remove(scratch_.File("bin/kelres.rc"));

  const std::string elsewhere = scratch_.File("elsewhere");
  std::filesystem::create_directories(elsewhere);
  const CProcessRun other = Run({}, {{"PATH_TRANSLATED", page}, {"TABLOOM_DATA_DIR", elsewhere}});
  EXPECT_EQ(other.stdout_text, kHeader + std::string(kDefaultFailure));
}

// A web server may keep the request's connection open after the body: the program reads the
// CONTENT_LENGTH bytes it was promised and answers, without waiting for an end of input.
TEST_F(CgiProcessTest, BodyIsReadToItsLengthWithoutWaitingForTheEndOfInput) {
  InstallModules();
  const std::string page = scratch_.Write("www/page.html", "<p>x</p>");
  CRunOptions open_input;
  open_input.keep_stdin_open = true;
  open_input.time_limit_ms = 10'000;
  const CProcessRun run = Run({},
                              {{"REQUEST_METHOD", "POST"},
                               {"CONTENT_LENGTH", "3"},
                               {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                               {"PATH_TRANSLATED", page}},
                              "a=1", open_input);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<p>x</p>");
}

TEST_F(CgiProcessTest, OutputModeFileInACgiRequestStillGoesToStandardOutput) {
  InstallModules();
  const std::string page = scratch_.Write("www/page.html", "<p>x</p>");
  const CProcessRun run =
      Run({}, {{"PATH_TRANSLATED", page}, {"QUERY_STRING", "output_mode=-file"}});
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<p>x</p>");
}

// Apache runs the program with a query's search words as arguments when the query holds no
// "=". Those words must never make a batch invocation that reads and writes files of the
// visitor's choice.
TEST_F(CgiProcessTest, SearchWordsOfTheQueryAreNotABatchInvocation) {
  InstallModules();
  const std::string page = scratch_.Write("www/page.html", "<p>the page</p>");
  const std::string secret = scratch_.Write("secret.html", "<p>secret</p>");
  const std::string target = scratch_.File("work/written by visitor.html");
  const std::string query =
      "-substitute+" + secret + "+" + scratch_.File("work") + "/written%20by%20visitor.html";
  const CProcessRun run =
      Run({"-substitute", secret, target},
          {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"QUERY_STRING", query}, {"PATH_TRANSLATED", page}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<p>the page</p>");
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
