// tests/app: the built binary, run as a web server or a shell runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/failure_line.h"
#include "support/module_script.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/sanitizer_build.h"
#include "support/scratch_dir.h"
#include "support/special_files.h"

namespace {

constexpr const char* kHeader = "Content-type: text/html\n\n";
constexpr const char* kServerErrorHeader =
    "Content-type: text/html\nStatus: 500 Internal Server Error\n\n";

// What follows the header lines (their status is response_status_process_test.cc's concern).
std::string Body(const std::string& response) {
  const std::size_t end = response.find("\n\n");
  return end == std::string::npos ? "(no header) " + response : response.substr(end + 2);
}

class CgiProcessTest : public ::testing::Test {
 protected:
  // The binary runs from a folder of its own, so the modules beside it are the test's.
  void SetUp() override { binary_ = CopyProgram(scratch_, {}); }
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

TEST_F(CgiProcessTest, StaticTemplateIsServedAfterTheHeader) {
  InstallModules();
  const std::string page = scratch_.Write("www/page.html", "<p>Hello &amp; <b>all</b></p>\n");
  const CProcessRun run = Run({}, {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                   {"REQUEST_METHOD", "GET"},
                                   {"QUERY_STRING", "id=7"},
                                   {"PATH_INFO", "/page.html"},
                                   {"PATH_TRANSLATED", page}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<p>Hello &amp; <b>all</b></p>\n");
  EXPECT_EQ(run.stderr_text, "");
}

TEST_F(CgiProcessTest, TextWithALessThanIsServedWholeAndSoIsWhatFollowsIt) {
  InstallModules();
  const std::string body =
      "<p>if a < b and 5 <= 6 then 7<8 <</p>\n<table><tr><td>after</td></tr></table>\n";
  const std::string page = scratch_.Write("www/compare.html", body);
  const CProcessRun cgi = Run({}, {{"PATH_TRANSLATED", page}});
  ASSERT_EQ(cgi.exit_code, 0) << cgi.stderr_text;
  EXPECT_EQ(cgi.stdout_text, kHeader + body);

  const std::string out = scratch_.File("work/compare.html");
  const CProcessRun batch = Run({"-substitute", page, out, "a", "1"}, {});
  ASSERT_EQ(batch.exit_code, 0) << batch.stderr_text;
  EXPECT_EQ(scratch_.Read(out), body);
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

TEST_F(CgiProcessTest, RefusedCommandLinesExitOneAndSayWhy) {
  InstallModules();
  const std::string tpl = scratch_.Write("t.html", "<p>x</p>");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case kCases[] = {
      {{"-substitute", tpl, "out.html", "a"},
       "4 words after the program's name (a word ends at each space): a name lacks its value"},
      // Five arguments, one holding a space: the words are what is counted, and the hint
      // says so.
      {{"-substitute", tpl, "out.html", "a", "two words"},
       "6 words after the program's name (a word ends at each space): a name lacks its value"},
      {{"-substitute", tpl},
       "2 words after the program's name (a word ends at each space): the "
       "output file is missing"},
      {{"-substitute"}, "a single word is only --help or --version"},
      {{"-substitute", tpl, std::string(256, 'o')}, "output file name is longer than 255"},
      {{"-substitute", tpl, "out.html", "a", std::string(1024, 'v')},
       "the value in word 5 after the program's name (a word ends at each space) is longer "
       "than 1023"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.says);
    const CProcessRun run = Run(c.args, {});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_TRUE(run.stderr_text.starts_with("tabloom: refused: ")) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.says), std::string::npos) << run.stderr_text;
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
  // A batch run with -default reads PATH_TRANSLATED, whatever its template word says: the
  // usage must say so, or the word looks like the template.
  const CProcessRun help = Run({"--help"}, {});
  EXPECT_NE(help.stdout_text.find("-default takes the template from PATH_TRANSLATED"),
            std::string::npos)
      << help.stdout_text;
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
    int exit_code = 0;  // a CGI request ends with 0 whatever its response
  };
  const Case kCases[] = {
      {"-default in batch without PATH_TRANSLATED: an error text instead of the page",
       {"-default", tpl, "out.html"},
       {},
       "DEFAULT: no template named.",
       3},
      {"CGI without PATH_TRANSLATED", {}, {{"QUERY_STRING", "a=1"}}, "DEFAULT: no template named."},
      {"missing template",
       {},
       {{"PATH_TRANSLATED", missing}},
       "DEFAULT: cannot open [" + missing + "]."},
      {"operation_mode=-substitute loads the other module",
       {},
       {{"PATH_TRANSLATED", missing},
        {"QUERY_STRING", "operation_mode=-substitute"},
        {"TABLOOM_ALLOW_OPERATION_MODE", "yes"}},
       "SUBST: cannot open [" + missing + "]."},
      {"an empty operation_mode changes nothing",
       {},
       {{"PATH_TRANSLATED", missing}, {"QUERY_STRING", "operation_mode="}},
       "DEFAULT: cannot open [" + missing + "]."},
      {"operation_mode=-other loads no module",
       {},
       {{"PATH_TRANSLATED", missing},
        {"QUERY_STRING", "operation_mode=-other"},
        {"TABLOOM_ALLOW_OPERATION_MODE", "yes"}},
       kDefaultFailure},
      {"the path is escaped: it comes from the URL",
       {},
       {{"PATH_TRANSLATED", "/no/<b>x</b>&.html"}},
       "DEFAULT: cannot open [/no/&lt;b&gt;x&lt;/b&gt;&amp;.html]."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CProcessRun run = Run(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_TRUE(run.stdout_text.starts_with("Content-type: text/html\n")) << run.stdout_text;
    EXPECT_EQ(Body(run.stdout_text), c.body);
  }
}

// 0 only when the page reached its output; 3 when an error page or text went out instead; 4
// when the output could not be written, with one line on standard error saying why.
TEST_F(CgiProcessTest, BatchExitStatusSaysWhetherThePageWasWritten) {
  InstallModules();
  const std::string tpl = scratch_.Write("t.html", "<p>page</p>");
  std::filesystem::create_directories(scratch_.File("work/folder"));
  struct Case {
    const char* name;
    std::string template_word;
    std::string output;
    int exit_code;
    std::string stdout_text;
    std::string stderr_text;
  };
  const std::string missing_folder = scratch_.File("work/no/out.html");
  const Case kCases[] = {
      {"written", tpl, "out.html", 0, kHeader, ""},
      {"written to /dev/null", tpl, "/dev/null", 0, kHeader, ""},
      {"written to /dev/stdout: the body follows the header", tpl, "/dev/stdout", 0,
       kHeader + std::string("<p>page</p>"), ""},
      {"a template that cannot be opened", scratch_.File("missing.html"), "out.html", 3,
       kHeader + std::string("SUBST: cannot open [") + scratch_.File("missing.html") + "].",
       "tabloom: TIME " + scratch_.File("missing.html") + ": code 0: SUBST: cannot open [" +
           scratch_.File("missing.html") + "].\n"},
      {"a missing folder", tpl, missing_folder, 4, kHeader,
       "tabloom: cannot write the page to " + missing_folder + ": No such file or directory\n"},
      {"a full device", tpl, "/dev/full", 4, kHeader,
       "tabloom: cannot write the page to /dev/full: No space left on device\n"},
      {"a folder", tpl, "folder", 4, kHeader,
       "tabloom: cannot write the page to folder: Is a directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(scratch_.File("work/out.html"));
    const CProcessRun run = Run({"-substitute", c.template_word, c.output}, {});
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.stdout_text, c.stdout_text);
    EXPECT_EQ(WithLogTimesShownAsTime(run.stderr_text), c.stderr_text);
    EXPECT_EQ(std::filesystem::exists(scratch_.File("work/out.html")),
              c.exit_code == 0 && c.output == "out.html");
  }

  // Without its module a batch run writes the fixed page instead of its own.
  std::filesystem::remove(scratch_.File("bin/kelsub_res.rc"));
  const CProcessRun no_module = Run({"-substitute", tpl, "out.html"}, {});
  EXPECT_EQ(no_module.exit_code, 3);
  EXPECT_EQ(no_module.stdout_text, kHeader + std::string(kSubstituteFailure));
}

// Set-Cookie lines are HTTP's: a batch run's standard output is the one header line, whether
// the page goes to a file or follows it there; the META elements stay in the page.
TEST_F(CgiProcessTest, BatchOutputHasOneHeaderLineAndKeepsTheCookiesMetaElements) {
  CopyShippedModule(scratch_, "kelsub_res.rc");
  const std::string tpl = scratch_.Write(
      "cookies.html", "<SUB-SETCOOKIE NAME=user VALUE=ann PATH=/ SECURE=yes><p>page</p>");
  const std::string page =
      "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"user=ann; path=/\"><p>page</p>";

  const CProcessRun to_file = Run({"-substitute", tpl, "out.html"}, {});
  EXPECT_EQ(to_file.exit_code, 0) << to_file.stderr_text;
  EXPECT_EQ(to_file.stdout_text, kHeader);
  EXPECT_EQ(scratch_.Read("work/out.html"), page);

  const CProcessRun to_stdout = Run({"-substitute", tpl, "/dev/stdout"}, {});
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.stderr_text;
  EXPECT_EQ(to_stdout.stdout_text, kHeader + page);
}

// The file-size limit is set by the shell that starts the program, as an operator's would be.
TEST_F(CgiProcessTest, WriteBeyondTheFileSizeLimitKeepsTheOldOutputFile) {
  InstallModules();
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "<p>" + std::string(60, 'x') + "</p>\n";
  const std::string tpl = scratch_.Write("big.html", text + "<END>");
  const std::string out = scratch_.Write("work/out.html", "old page");
  ASSERT_EQ(chmod(out.c_str(), 0600), 0);
  // dash counts in blocks of 512 bytes: a limit of 8 KiB for a page of 130 KB.
  const CProcessRun run = RunProcess(
      {"/bin/sh", "-c", "ulimit -f 16 && exec \"$0\" \"$@\"", binary_, "-substitute", tpl, out},
      TabloomEnvironment({}, scratch_.File("data")), scratch_.File("work"));
  EXPECT_EQ(run.exit_code, 4) << "killed by SIGXFSZ: 128 + 25";
  EXPECT_EQ(run.stderr_text, "tabloom: cannot write the page to " + out + ": File too large\n");
  EXPECT_EQ(scratch_.Read(out), "old page");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(FileNamesIn(scratch_.File("work")), std::vector<std::string>{"out.html"})
      << "no temporary file is left";
}

// Two runs writing the same file at once: the file is always one whole page of the two.
TEST_F(CgiProcessTest, ConcurrentRunsLeaveOneWholePage) {
  InstallModules();
  std::string pages[2];
  const char fill[2] = {'a', 'b'};
  for (int p = 0; p < 2; ++p) {
    for (int line = 0; line < 40000; ++line) {
      pages[p] += "<p>" + std::to_string(line) + std::string(90, fill[p]) + "</p>\n";
    }
    pages[p] += "</html>";
  }
  const std::string templates[2] = {scratch_.Write("a.html", pages[0]),
                                    scratch_.Write("b.html", pages[1])};
  const std::string out = scratch_.File("work/out.html");
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    CProcessRun runs[2];
    std::thread writers[2];
    for (int p = 0; p < 2; ++p) {
      writers[p] = std::thread([&, p] { runs[p] = Run({"-substitute", templates[p], out}, {}); });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(runs[0].exit_code, 0) << runs[0].stderr_text;
    EXPECT_EQ(runs[1].exit_code, 0) << runs[1].stderr_text;
    const std::string result = scratch_.Read(out);
    EXPECT_TRUE(result == pages[0] || result == pages[1])
        << "a mix or a part of " << result.size() << " bytes";
  }
  EXPECT_EQ(FileNamesIn(scratch_.File("work")), std::vector<std::string>{"out.html"})
      << "no temporary file is left";
}

TEST_F(CgiProcessTest, MissingModuleGivesTheFixedPageOfItsMode) {
  const std::string page = scratch_.Write("www/page.html", "<p>x</p>");
  scratch_.Write("bin/kelres.rc", ModuleScript("DEFAULT"));  // no kelsub_res module
  const CProcessRun sub = Run({}, {{"PATH_TRANSLATED", page},
                                   {"QUERY_STRING", "operation_mode=-substitute"},
                                   {"TABLOOM_ALLOW_OPERATION_MODE", "yes"}});
  EXPECT_EQ(sub.stdout_text, kServerErrorHeader + std::string(kSubstituteFailure));

  std::filesystem::remove(scratch_.File("bin/kelres.rc"));
  const CProcessRun def = Run({}, {{"PATH_TRANSLATED", page}});
  EXPECT_EQ(def.exit_code, 0);
  EXPECT_EQ(def.stdout_text, kServerErrorHeader + std::string(kDefaultFailure));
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
  EXPECT_EQ(first.stdout_text, kServerErrorHeader + std::string(kDefaultFailure));
  std::filesystem::remove(scratch_.File("bin/kelres.rc"));

  const std::string elsewhere = scratch_.File("elsewhere");
  std::filesystem::create_directories(elsewhere);
  const CProcessRun other = Run({}, {{"PATH_TRANSLATED", page}, {"TABLOOM_DATA_DIR", elsewhere}});
  EXPECT_EQ(other.stdout_text, kServerErrorHeader + std::string(kDefaultFailure));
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

// The other module's names make the template's own tags plain HTML: a visitor who could choose
// it would read the template, its statements and passwords, as the page. So a request asking
// for a mode the operator does not allow is refused with 403 and one line on standard error,
// and a location's templates written for the substitute module get that module by the
// operator's setting, which no field changes. The queries are skipped by their run
// conditions, so no database is needed.
TEST_F(CgiProcessTest, AVisitorCannotChooseTheModuleThatShowsTheTemplate) {
  for (const char* module : {"kelres.rc", "kelsub_res.rc"}) CopyShippedModule(scratch_, module);
  const std::string page = scratch_.Write("www/page.html",
                                          "<QUERY RESULT=r WHEN=a THEN=b SQL=\"select secret\" "
                                          "USER=u PASSWORD=\"pw-4711\"><p>page</p>");
  const std::string sub_page =
      scratch_.Write("www/sub/page.html",
                     "<SUB-QUERY SUB-RESULT=r SUB-WHEN=a SUB-THEN=b SUB-SQL=\"select secret\" "
                     "SUB-USER=u SUB-PASSWORD=\"pw-4711\"><p>sub page</p>");
  const std::string kForbiddenHeader = "Content-type: text/html\nStatus: 403 Forbidden\n\n";
  const std::string kRefused =
      "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: it asks for a "
      "resource mode (operation_mode) that this site does not allow.</BODY></HTML>";
  const std::string kUnknown =
      "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: the resource mode "
      "set for this site (TABLOOM_OPERATION_MODE) is not one of -default and -substitute."
      "</BODY></HTML>";
  struct Case {
    const char* name;
    std::string template_path;
    CEnvironment settings;
    const char* query;
    std::string stdout_text;
    std::string stderr_text;
  };
  const Case kCases[] = {
      {"the default module asked for nothing",
       page,
       {},
       "",
       kHeader + std::string("<p>page</p>"),
       ""},
      {"the other module asked for",
       page,
       {},
       "operation_mode=-substitute",
       kForbiddenHeader + kRefused,
       "tabloom: refused: operation_mode=-substitute asks for another resource mode than "
       "-default, and TABLOOM_ALLOW_OPERATION_MODE is not \"yes\"\n"},
      {"refused before the template is looked for",
       scratch_.File("www/missing.html"),
       {},
       "operation_mode=-substitute",
       kForbiddenHeader + kRefused,
       "tabloom: refused: operation_mode=-substitute asks for another resource mode than "
       "-default, and TABLOOM_ALLOW_OPERATION_MODE is not \"yes\"\n"},
      {"the other module asked for, by a posted form too",
       page,
       {},
       nullptr,
       kForbiddenHeader + kRefused,
       "tabloom: refused: operation_mode=-substitute asks for another resource mode than "
       "-default, and TABLOOM_ALLOW_OPERATION_MODE is not \"yes\"\n"},
      {"a setting other than yes allows nothing",
       page,
       {{"TABLOOM_ALLOW_OPERATION_MODE", "YES"}},
       "operation_mode=-substitute",
       kForbiddenHeader + kRefused,
       "tabloom: refused: operation_mode=-substitute asks for another resource mode than "
       "-default, and TABLOOM_ALLOW_OPERATION_MODE is not \"yes\"\n"},
      {"the location's mode",
       sub_page,
       {{"TABLOOM_OPERATION_MODE", "-substitute"}},
       "",
       kHeader + std::string("<p>sub page</p>"),
       ""},
      {"the location's mode asked for again",
       sub_page,
       {{"TABLOOM_OPERATION_MODE", "-substitute"}},
       "operation_mode=-substitute",
       kHeader + std::string("<p>sub page</p>"),
       ""},
      {"the location's templates read with the default module's names",
       sub_page,
       {{"TABLOOM_OPERATION_MODE", "-substitute"}, {"TABLOOM_ALLOW_OPERATION_MODE", "yes"}},
       "operation_mode=-default",
       kForbiddenHeader + kRefused,
       "tabloom: refused: operation_mode=-default asks for another resource mode than "
       "-substitute, which TABLOOM_OPERATION_MODE fixes\n"},
      {"a location's setting that names no mode",
       sub_page,
       {{"TABLOOM_OPERATION_MODE", "-substitue"}},
       "",
       kServerErrorHeader + kUnknown,
       "tabloom: refused: TABLOOM_OPERATION_MODE is \"-substitue\", which is no resource mode "
       "(only -default and -substitute are)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CEnvironment env{{"GATEWAY_INTERFACE", "CGI/1.1"}, {"PATH_TRANSLATED", c.template_path}};
    env.insert(env.end(), c.settings.begin(), c.settings.end());
    std::string body;
    if (c.query != nullptr) {
      env.emplace_back("QUERY_STRING", c.query);
    } else {
      body = "operation_mode=-substitute";
      env.emplace_back("REQUEST_METHOD", "POST");
      env.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
    }
    const CProcessRun run = Run({}, env, body);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, c.stdout_text);
    EXPECT_EQ(run.stderr_text, c.stderr_text);
  }

  // What the operator allows with the variable: the page is the template.
  const CProcessRun allowed = Run({}, {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                       {"PATH_TRANSLATED", page},
                                       {"QUERY_STRING", "operation_mode=-substitute"},
                                       {"TABLOOM_ALLOW_OPERATION_MODE", "yes"}});
  EXPECT_NE(allowed.stdout_text.find("pw-4711"), std::string::npos);
}

TEST_F(CgiProcessTest, OutputModeFileInACgiRequestStillGoesToStandardOutput) {
  InstallModules();
  const std::string page = scratch_.Write("www/page.html", "<p>x</p>");
  const CProcessRun run =
      Run({}, {{"PATH_TRANSLATED", page}, {"QUERY_STRING", "output_mode=-file"}});
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<p>x</p>");
}

// Reading the arguments is the first thing that allocates. A query of 131,000 "+" is as many
// search words to compare with the arguments (about 4 MB); under a 2 MB data limit that must
// still end in the out-of-memory page, not in an abort without a response.
TEST_F(CgiProcessTest, RunningOutOfMemoryReadingTheArgumentsGivesTheMemoryPage) {
  if (kSanitizedBuild) GTEST_SKIP() << "the sanitizer's own mappings need more than the limit";
  const std::string query(131000, '+');
  const CProcessRun run =
      RunProcess({"/bin/sh", "-c", "ulimit -d 2048 && exec \"$0\" x", binary_},
                 TabloomEnvironment({{"GATEWAY_INTERFACE", "CGI/1.1"}, {"QUERY_STRING", query}},
                                    scratch_.File("data")),
                 scratch_.File("work"));
  EXPECT_LT(run.exit_code, 128) << "killed by a signal";
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.stdout_text,
            std::string(kHeader) +
                "<HTML><BODY><H1>Tabloom Error</H1><P>The server ran out of memory while building "
                "this page.</BODY></HTML>");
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

// A body beyond TABLOOM_MAX_BODY is not read: the fixed page of the program's own (no module
// text is loaded at that point) and one line on standard error for the site's operator.
TEST_F(CgiProcessTest, BodyBeyondTheLimitGetsTheFixedPageAndOneLineOnStandardError) {
  InstallModules();
  const std::string page = scratch_.Write("www/page.html", "<p>x</p>");
  const std::string kRefused =
      "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: its body is larger "
      "than the limit set for this site (TABLOOM_MAX_BODY).</BODY></HTML>";
  const std::string body = "a=1&b=2&c=3";
  const std::string kTooLargeHeader = "Content-type: text/html\nStatus: 413 Payload Too Large\n\n";
  struct Case {
    const char* name;
    CEnvironment env;
    std::string body;
    std::string stdout_text;
    std::string stderr_text;
  };
  const Case kCases[] = {
      {"within the limit",
       {{"CONTENT_LENGTH", "11"}, {"TABLOOM_MAX_BODY", "11"}},
       body,
       std::string(kHeader) + "<p>x</p>",
       ""},
      {"beyond the limit",
       {{"CONTENT_LENGTH", "11"}, {"TABLOOM_MAX_BODY", "10"}},
       body,
       kTooLargeHeader + kRefused,
       "tabloom: TIME -: code 0: request body of 11 bytes not read: more than TABLOOM_MAX_BODY (10 "
       "bytes)\n"},
      {"beyond the default limit",
       {{"CONTENT_LENGTH", "16777217"}},
       body,
       kTooLargeHeader + kRefused,
       "tabloom: TIME -: code 0: request body of 16777217 bytes not read: more than "
       "TABLOOM_MAX_BODY "
       "(16777216 bytes)\n"},
      {"a mode the body would name is never seen",
       {{"CONTENT_LENGTH", "40"}, {"TABLOOM_MAX_BODY", "10"}},
       "operation_mode=-other&x=123456789012345",
       kTooLargeHeader + kRefused,
       "tabloom: TIME -: code 0: request body of 40 bytes not read: more than TABLOOM_MAX_BODY (10 "
       "bytes)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CEnvironment env = c.env;
    env.emplace_back("PATH_TRANSLATED", page);
    const CProcessRun run = RunProcess({binary_}, TabloomEnvironment(env, scratch_.File("data")),
                                       scratch_.File("work"), c.body);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, c.stdout_text);
    EXPECT_EQ(WithLogTimesShownAsTime(run.stderr_text), c.stderr_text);
  }
}

// A template that is no regular file is one that cannot be opened (strings 27 and 28): a FIFO
// nobody writes to must not hold the request, /dev/zero must not fill the memory. `timeout`
// kills a request that hangs, so the test fails instead of hanging with it.
TEST_F(CgiProcessTest, TemplateThatIsNoRegularFileCannotBeOpened) {
  InstallModules();
  const std::string fifo = scratch_.File("fifo.html");
  ASSERT_TRUE(MakeFifo(fifo));
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom")}) {
    SCOPED_TRACE(path);
    const CProcessRun run =
        RunProcess({"/usr/bin/timeout", "-s", "KILL", "20", binary_},
                   TabloomEnvironment({{"PATH_TRANSLATED", path}}, scratch_.File("data")),
                   scratch_.File("work"));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(
        run.stdout_text,
        "Content-type: text/html\nStatus: 404 Not Found\n\nDEFAULT: cannot open [" + path + "].");
  }
}

// The page of a module that does not load stays fixed, byte for byte; why it did not load goes
// to standard error, in one line for the site's operator.
TEST_F(CgiProcessTest, ModuleThatDoesNotLoadSaysWhyOnStandardError) {
  const std::string page = scratch_.Write("www/page.html", "<p>x</p>");
  const std::string bin = std::filesystem::canonical(scratch_.File("bin")).string();
  scratch_.Write("bin/kelres.rc", "STRINGTABLE\nBEGIN\n  1 x\nEND\n");
  const CProcessRun broken = Run({}, {{"PATH_TRANSLATED", page}});
  EXPECT_EQ(broken.exit_code, 0);
  EXPECT_EQ(broken.stdout_text, kServerErrorHeader + std::string(kDefaultFailure));
  EXPECT_EQ(WithLogTimesShownAsTime(broken.stderr_text),
            "tabloom: TIME -: code 0: resource module kelres.dll not loaded (searched " + bin +
                ", ., " + scratch_.File("data") + "): " + bin +
                "/kelres.rc: line 3: a quoted text expected\n");

  const CProcessRun other = Run({}, {{"PATH_TRANSLATED", page},
                                     {"QUERY_STRING", "operation_mode=-other"},
                                     {"TABLOOM_ALLOW_OPERATION_MODE", "yes"}});
  EXPECT_EQ(other.stdout_text, kServerErrorHeader + std::string(kDefaultFailure));
  EXPECT_EQ(WithLogTimesShownAsTime(other.stderr_text),
            "tabloom: TIME -: code 0: resource mode \"-other\" names no resource module (only "
            "-default and "
            "-substitute do)\n");
}

// lighttpd's cgi.assign runs the program with the template as its only argument, equal to
// SCRIPT_FILENAME, and sets no PATH_TRANSLATED: a CGI request for that template, with its
// document root from SCRIPT_NAME. The same word from a shell is still refused.
TEST_F(CgiProcessTest, TheTemplateAsTheOnlyArgumentFromAWebServerIsACgiRequest) {
  InstallModules();
  const std::string page = scratch_.Write("www/sub/a page.html", "<p>served</p>");
  const CEnvironment lighttpd{
      {"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"},
      {"QUERY_STRING", "id=7"},         {"CONTENT_LENGTH", "0"},
      {"SCRIPT_FILENAME", page},        {"SCRIPT_NAME", "/sub/a page.html"}};
  const CProcessRun run = Run({page}, lighttpd);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<p>served</p>");

  const std::string missing = scratch_.File("www/gone.html");
  const CProcessRun gone = Run({missing}, {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                           {"SCRIPT_FILENAME", missing},
                                           {"SCRIPT_NAME", "/gone.html"}});
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_EQ(
      gone.stdout_text,
      "Content-type: text/html\nStatus: 404 Not Found\n\nDEFAULT: cannot open [" + missing + "].");

  struct Case {
    const char* name;
    CEnvironment env;
  };
  const Case kRefused[] = {
      {"from a shell", {{"SCRIPT_FILENAME", page}}},
      {"another file than SCRIPT_FILENAME",
       {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"SCRIPT_FILENAME", scratch_.File("www/other.html")}}},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    const CProcessRun refused = Run({page}, c.env);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.stdout_text, "");
  }
}

// The error page below the document root is found under lighttpd as under Apache: the root is
// SCRIPT_FILENAME without SCRIPT_NAME.
TEST_F(CgiProcessTest, UnderLighttpdTheDocumentRootComesFromScriptName) {
  CopyShippedModule(scratch_, "kelres.rc");
  scratch_.Write("www/errors/missing-field.html", "<h1>Say who you are</h1>");
  const std::string page = scratch_.Write(
      "www/sub/form.html",
      "<ERRORPAGE ROOTFILE=\"/errors/missing-field.html\"><QUERY SQL=\"{FIELD FORMFIELD=who}\">x");
  const CProcessRun run = Run({page}, {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                       {"SCRIPT_FILENAME", page},
                                       {"SCRIPT_NAME", "/sub/form.html"}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, std::string(kHeader) + "<h1>Say who you are</h1>");
}

}  // namespace
