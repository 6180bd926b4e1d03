// RunRequest in-process: the driver's steps over a fake channel, a recording lock and a module
// folder of the test's own.
#include "app/driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "resources/resource_strings.h"
#include "support/fake_request_io.h"
#include "support/module_script.h"
#include "support/odbc_fixture.h"
#include "support/recording_lock.h"
#include "support/scoped_override.h"
#include "support/scoped_resource_strings.h"
#include "support/scratch_dir.h"

namespace {

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The argument is the mark in front of the module's texts, as in "DEFAULT: cannot open [...]",
    // so an error page tells which of the two modules it came from.
    scratch_.Write("modules/kelres.rc", ModuleScript("DEFAULT"));
    scratch_.Write("modules/kelsub_res.rc", ModuleScript("SUBST"));
    // Holds no data tags, so the page body must equal this text exactly.
    template_ = scratch_.Write("www/page.html", "<h1>Page</h1>\n<p>body</p>");
    // Just a path: no file is written there, so opening it as a template fails.
    missing_ = scratch_.File("www/missing.html");
  }

  // The modules are looked for only in the test's folder: the build folder holds the real ones
  // beside the test program, and a driver that searched the default folders would find them.
  int Run(const std::string& command_line) {
    CRequestContext context{io_, CString("/doc/root"), lock_, {}};
    context.settings.resource_search_dirs = {CString(scratch_.File("modules"))};
    context.settings.request_chooses_module = request_chooses_module_;
    context.settings.location_mode = CString(location_mode_);
    context.settings.failure.show_locations = show_locations_;
    return RunRequest(CString(command_line), context);
  }

  bool request_chooses_module_ = true;  // as the operator can allow; see below for the default
  std::string location_mode_;           // the operator fixes no mode
  bool show_locations_ = false;         // TABLOOM_ERROR_LOCATION

  CScratchDir scratch_;
  std::string template_;
  std::string missing_;
  CFakeRequestIO io_;
  CRecordingLock lock_;
  // The request loads the module's strings into the process-wide table.
  CScopedResourceStrings strings_;
};

// The command line is read before anything touches the channel: a refusal, the usage and the
// version are the process's own words, never a response.
TEST_F(DriverTest, CommandLineOutcomesThatWriteNoResponse) {
  struct Case {
    const char* name;
    std::string command_line;
    int result;
    const char* stdout_has;
    const char* stderr_has;
  };
  const Case kCases[] = {
      {"even word count", "-substitute " + template_ + " out.html a", kRequestRefused, "",
       "tabloom: refused: 4 words"},
      {"a single word", "-substitute", kRequestRefused, "", "a single word"},
      {"usage", "--help", 0, "-default takes the template from PATH_TRANSLATED", ""},
      {"version", "--version", 0, "tabloom " TABLOOM_VERSION "\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = Run(c.command_line);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_NE(out.find(c.stdout_has), std::string::npos) << out;
    EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
    EXPECT_EQ(out.empty(), *c.stdout_has == '\0') << out;
    EXPECT_EQ(err.empty(), *c.stderr_has == '\0') << err;
    EXPECT_TRUE(io_.calls.empty());
  }
}

TEST_F(DriverTest, StaticTemplateIsWrittenAsThePage) {
  io_.translated_path = template_;
  io_.form_text = "id=7";
  io_.cookies = {{"session", "abc"}};
  EXPECT_EQ(Run(""), 0);
  // The form comes before the template path because its operation_mode can choose the module, and
  // the module is loaded before the template is looked for.
  EXPECT_EQ(io_.calls, (std::vector<std::string>{"ReadCookies", "ReadFormData", "GetTranslatedPath",
                                                 "WritePage"}));
  ASSERT_EQ(io_.pages.size(), 1u);
  EXPECT_EQ(io_.pages[0].body, "<h1>Page</h1>\n<p>body</p>");
  EXPECT_EQ(io_.pages[0].output_name, "");
  EXPECT_EQ(io_.error_pages.size(), 0u);
  EXPECT_TRUE(lock_.events.empty());  // a page without data sources takes no lock
}

TEST_F(DriverTest, BatchInvocationNamesTheOutputFile) {
  io_.translated_path = missing_;  // not read: -substitute takes the template word
  EXPECT_EQ(Run("-substitute " + template_ + " out.html a 1 b 2"), 0);
  EXPECT_EQ(io_.calls, (std::vector<std::string>{"ReadCookies", "ReadFormData", "WritePage"}));
  ASSERT_EQ(io_.pages.size(), 1u);
  EXPECT_EQ(io_.pages[0].body, "<h1>Page</h1>\n<p>body</p>");
  EXPECT_EQ(io_.pages[0].output_name, "out.html");
}

// The failures before the template is read, each as the one error page of the request. The
// module's marked texts show which module was loaded.
TEST_F(DriverTest, ErrorPagesOfModeModuleAndTemplate) {
  const std::string missing = missing_;
  const std::string cannot_open = ": cannot open [" + missing + "].";
  struct Case {
    const char* name;
    std::string command_line;
    std::optional<std::string> form_text;
    // Without a value the variable is not set; with an empty text it is set but names nothing.
    // Both must end in the same page.
    std::optional<std::string> translated_path;
    std::string error_page;
  };
  // Module and template source are decided apart. In the batch -substitute case the form switches
  // the module to DEFAULT, while the path in the message is still the command line's. In the batch
  // -default cases the template word names an existing file, yet the page reports
  // PATH_TRANSLATED's file or no template at all, so the word was not used.
  const Case kCases[] = {
      {"CGI: the default module", "", std::nullopt, missing, "DEFAULT" + cannot_open},
      {"operation_mode=-substitute loads the other module, template still from "
       "PATH_TRANSLATED",
       "", "operation_mode=-substitute", missing, "SUBST" + cannot_open},
      {"an empty operation_mode changes nothing", "", "operation_mode=", missing,
       "DEFAULT" + cannot_open},
      {"the field name is exact", "", "OPERATION_MODE=-substitute", missing,
       "DEFAULT" + cannot_open},
      {"an unknown mode loads nothing: the default module's fixed page", "",
       "operation_mode=-other", missing, kDefaultFailure},
      {"batch -substitute takes the template word", "-substitute " + missing + " out.html",
       "operation_mode=-default", "/not/this.html", "DEFAULT" + cannot_open},
      {"batch -default takes PATH_TRANSLATED, not the word", "-default " + template_ + " o.html",
       std::nullopt, missing, "DEFAULT" + cannot_open},
      {"batch -default without PATH_TRANSLATED: string 26", "-default " + template_ + " o.html",
       std::nullopt, std::nullopt, "DEFAULT: no template named."},
      {"CGI without PATH_TRANSLATED: string 26", "", "a=1", std::nullopt,
       "DEFAULT: no template named."},
      {"PATH_TRANSLATED set to the empty text: string 26", "", std::nullopt, "",
       "DEFAULT: no template named."},
      {"the path is escaped: it comes from the URL", "", std::nullopt, "/no/<b>x</b>&.html",
       "DEFAULT: cannot open [/no/&lt;b&gt;x&lt;/b&gt;&amp;.html]."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    io_ = CFakeRequestIO();
    io_.form_text = c.form_text;
    io_.translated_path = c.translated_path;
    EXPECT_EQ(Run(c.command_line), -1);
    EXPECT_EQ(io_.error_pages, std::vector<std::string>{c.error_page});
    // Normal pages count as well, so an error page together with a page would fail here.
    EXPECT_EQ(io_.ResponseCount(), 1u);
  }
}

// A CGI request's resource mode is the operator's: "-default", or the mode the location fixes
// (TABLOOM_OPERATION_MODE), changed by operation_mode only where TABLOOM_ALLOW_OPERATION_MODE
// lets it and no location fixes it. A field asking for a mode it may not have is refused
// before any module or template is read: with the other module's names the template's own
// tags would be plain HTML, and the page its source. A batch run's form is its caller's.
TEST_F(DriverTest, ResourceModeOfACgiRequestIsTheOperators) {
  const std::string missing = missing_;
  const std::string default_page = "DEFAULT: cannot open [" + missing + "].";
  const std::string substitute_page = "SUBST: cannot open [" + missing + "].";
  const std::string refused =
      "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: it asks for a "
      "resource mode (operation_mode) that this site does not allow.</BODY></HTML>";
  const std::string unknown =
      "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: the resource mode "
      "set for this site (TABLOOM_OPERATION_MODE) is not one of -default and -substitute."
      "</BODY></HTML>";
  struct Case {
    const char* name;
    bool allowed;
    const char* location_mode;
    std::string command_line;
    std::optional<std::string> form_text;
    std::string error_page;
    std::string stderr_has;  // empty: nothing on standard error
  };
  const Case kCases[] = {
      {"not allowed: -substitute is refused", false, "", "", "operation_mode=-substitute", refused,
       "tabloom: refused: operation_mode=-substitute asks for another resource mode than "
       "-default, and TABLOOM_ALLOW_OPERATION_MODE is not \"yes\"\n"},
      {"not allowed: so is a mode without a module", false, "", "", "operation_mode=-other",
       refused, "operation_mode=-other asks"},
      {"not allowed: the mode it has anyway is no change", false, "", "", "operation_mode=-default",
       default_page, ""},
      {"not allowed: an empty field asks for nothing", false, "", "",
       "operation_mode=", default_page, ""},
      {"allowed: the field chooses", true, "", "", "operation_mode=-substitute", substitute_page,
       ""},
      {"fixed: the location's mode, without a field", false, "-substitute", "", std::nullopt,
       substitute_page, ""},
      {"fixed: a field asking for the same mode", false, "-substitute", "",
       "operation_mode=-substitute", substitute_page, ""},
      {"fixed: a field asking for another is refused", false, "-substitute", "",
       "operation_mode=-default", refused,
       "tabloom: refused: operation_mode=-default asks for another resource mode than "
       "-substitute, which TABLOOM_OPERATION_MODE fixes\n"},
      {"fixed wins over allowed", true, "-substitute", "", "operation_mode=-default", refused,
       "which TABLOOM_OPERATION_MODE fixes"},
      {"fixed to -default, allowed or not", true, "-default", "", "operation_mode=-substitute",
       refused, "which TABLOOM_OPERATION_MODE fixes"},
      {"fixed to no mode: every request is refused", false, "-substitue", "", std::nullopt, unknown,
       "tabloom: refused: TABLOOM_OPERATION_MODE is \"-substitue\", which is no resource mode "
       "(only -default and -substitute are)\n"},
      {"fixed to no mode: also a field that asks for a real one", true, "substitute", "",
       "operation_mode=-substitute", unknown, "TABLOOM_OPERATION_MODE is \"substitute\""},
      {"a field's mode in the log: cut short, on one line", false, "", "",
       "operation_mode=-x%0Ay" + std::string(80, 'z'), refused,
       "operation_mode=-x?y" + std::string(60, 'z') + "... asks"},
      {"batch: the field still chooses", false, "", "-default x out.html",
       "operation_mode=-substitute", substitute_page, ""},
      {"batch: the location's setting is no batch run's", false, "-substitute",
       "-default x out.html", std::nullopt, default_page, ""},
      {"batch: nor is a setting that names no mode", false, "-other", "-default x out.html",
       std::nullopt, default_page, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    io_ = CFakeRequestIO();
    io_.form_text = c.form_text;
    io_.translated_path = missing;
    request_chooses_module_ = c.allowed;
    location_mode_ = c.location_mode;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run(c.command_line), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(io_.error_pages, std::vector<std::string>{c.error_page});
    if (c.stderr_has.empty()) {
      // The mode was taken; the template is missing, and its failure is the one line.
      EXPECT_NE(err.find(missing + ": code 0: "), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    } else {
      EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
    if (c.error_page == refused || c.error_page == unknown) {
      // Refused before the template is looked for.
      EXPECT_EQ(io_.calls,
                (std::vector<std::string>{"ReadCookies", "ReadFormData", "WriteErrorPage"}));
    }
  }
}

TEST_F(DriverTest, AMissingModuleGivesTheFixedPageOfItsMode) {
  // The default module is still in the folder and the template exists, yet the request gets the
  // failure page of its own mode: there is no falling back to the other module.
  std::filesystem::remove(scratch_.File("modules/kelsub_res.rc"));
  io_.translated_path = template_;
  io_.form_text = "operation_mode=-substitute";
  EXPECT_EQ(Run(""), -1);
  EXPECT_EQ(io_.error_pages, std::vector<std::string>{kSubstituteFailure});

  std::filesystem::remove(scratch_.File("modules/kelres.rc"));
  io_ = CFakeRequestIO();
  EXPECT_EQ(Run("-default " + template_ + " out.html"), -1);
  EXPECT_EQ(io_.error_pages, std::vector<std::string>{kDefaultFailure});
  // The module is read before the template is looked for.
  EXPECT_EQ(io_.calls, (std::vector<std::string>{"ReadCookies", "ReadFormData", "WriteErrorPage"}));
}

// Only the exact output mode "-file" of a batch invocation writes to the output file.
TEST_F(DriverTest, OutputModeFromTheCommandLineAndTheFormField) {
  struct Case {
    const char* name;
    std::string command_line;
    std::optional<std::string> form_text;
    const char* output_name;
  };
  // A batch run starts with "-file", and a non-empty output_mode field replaces it. The comparison
  // heeds case, so "-File" leaves the page without an output name. For a CGI request "-file" does
  // match, but there is no name to use.
  const Case kCases[] = {
      {"batch", "-substitute " + template_ + " out.html", std::nullopt, "out.html"},
      {"batch, output_mode=-browser", "-substitute " + template_ + " out.html",
       "output_mode=-browser", ""},
      {"batch, an empty output_mode changes nothing", "-substitute " + template_ + " out.html",
       "output_mode=", "out.html"},
      {"batch, output_mode=-File is not -file", "-substitute " + template_ + " out.html",
       "output_mode=-File", ""},
      {"CGI, output_mode=-file: no output file exists", "", "output_mode=-file", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    io_ = CFakeRequestIO();
    io_.form_text = c.form_text;
    io_.translated_path = template_;
    EXPECT_EQ(Run(c.command_line), 0);
    // ASSERT leaves the whole test, not just this case, because pages[0] needs a page to exist.
    ASSERT_EQ(io_.pages.size(), 1u);
    EXPECT_EQ(io_.pages[0].output_name, c.output_name);
    EXPECT_EQ(io_.pages[0].body, "<h1>Page</h1>\n<p>body</p>");
    EXPECT_EQ(io_.ResponseCount(), 1u);
  }
}

}  // namespace

// The engine's steps over the test's SQLite data source "Default", with the shipped names.
class DriverEngineTest : public DriverTest {
 protected:
  void SetUp() override {
    // The base goes first because it writes the marked kelres.rc that is replaced below; without
    // overwrite_existing, copying onto that file would throw.
    DriverTest::SetUp();
    OdbcTestConfig();
    std::filesystem::copy_file(std::string(TABLOOM_SOURCE_DIR) + "/resources/kelres.rc",
                               scratch_.File("modules/kelres.rc"),
                               std::filesystem::copy_options::overwrite_existing);
    // The leading paragraph tells the two error pages apart and ERRORTEXT gives way to the
    // message, so a test can check both which page was chosen and why.
    scratch_.Write("www/code100.html", "<p>none</p><ERRORTEXT>");
    scratch_.Write("www/code0.html", "<p>code 0</p><ERRORTEXT>");
    pages_ = "<ERRORPAGE CODE=100 FILE=\"" + scratch_.File("www/code100.html") +
             "\"><ERRORPAGE CODE=0 FILE=\"" + scratch_.File("www/code0.html") + "\">";
  }
  // The result is -1 although the answer arrives as a normal page: one chosen through ERRORPAGE
  // still means a failed request. A second call in the same test needs a new io_, since one
  // response in total is expected.
  void RunTemplate(const std::string& text, const std::string& form = "") {
    io_.translated_path = scratch_.Write("www/t.html", pages_ + text);
    io_.form_text = form;
    EXPECT_EQ(Run(""), -1);
    ASSERT_EQ(io_.ResponseCount(), 1u);
  }
  // A failed ASSERT in RunTemplate returns from that helper alone and the test goes on, so this
  // has to cope with no page at all.
  std::string Page() const { return io_.pages.empty() ? "" : io_.pages[0].body; }

  std::string pages_;
};

TEST_F(DriverEngineTest, AFailedSubstitutionRunsNoOperation) {
  // The form is empty, so the field id has no value and the statement cannot be built. The empty
  // event list below shows that the data source was not even locked.
  RunTemplate("<QUERY SQL=\"select {FIELD FORMFIELD=id}\">");
  // Starting at 0, rfind can match at position 0 alone, which makes this a test for how the page
  // begins.
  EXPECT_EQ(Page().rfind("<p>code 0</p>", 0), 0u) << Page();
  EXPECT_NE(Page().find("not present in the request"), std::string::npos);
  EXPECT_TRUE(lock_.events.empty());
}

TEST_F(DriverEngineTest, TheErrorPageIsChosenByTheLastFailedStatementOrByCodeZero) {
  RunTemplate("<QUERY SQL=\"select 1 as n where 1 = 0\">", "id=1");
  EXPECT_EQ(Page().rfind("<p>none</p>", 0), 0u) << Page();
  EXPECT_EQ(lock_.events, (std::vector<std::string>{"+Default shared", "-Default shared"}));

  io_ = CFakeRequestIO();
  RunTemplate("<QUERY RESULT=a SQL=\"select 1\"><QUERY RESULT=a SQL=\"select 2\">");
  EXPECT_EQ(Page().rfind("<p>code 0</p>", 0), 0u) << Page();
  EXPECT_NE(Page().find("already exists"), std::string::npos) << Page();
}

// Requests one after another in one process, as a worker serves them: each begins with nothing
// of the one before (its batch pairs, cookies, form fields, result sets, failure settings),
// whether the earlier one succeeded or failed.
TEST_F(DriverEngineTest, NothingOfOneRequestReachesTheNextInOneProcess) {
  struct CServed {
    std::string page;  // the page, or the error page, that the request wrote
    bool located = false;
  };
  const auto serve = [&](const std::string& command_line, const std::string& text,
                         std::optional<std::string> form,
                         std::vector<std::pair<std::string, std::string>> cookies) {
    io_ = CFakeRequestIO();
    const std::string path = scratch_.Write("www/t.html", pages_ + text);
    io_.translated_path = path;
    io_.form_text = std::move(form);
    io_.cookies = std::move(cookies);
    (void)Run(command_line.empty() ? "" : "-default unread out.html" + command_line);
    EXPECT_EQ(io_.ResponseCount(), 1u);
    CServed served;
    if (!io_.pages.empty()) served.page = io_.pages[0].body;
    served.located = served.page.find(path + ":") != std::string::npos;
    return served;
  };

  // Batch pairs stand in for form fields: the next batch run without them has none.
  EXPECT_EQ(serve(" a FIRST", "<p><FIELD FORMFIELD=a></p>", std::nullopt, {}).page, "<p>FIRST</p>");
  EXPECT_NE(serve(" b 2", "<p><FIELD FORMFIELD=a></p>", std::nullopt, {}).page.find("<p>code 0"),
            std::string::npos);

  // A visitor's cookie and form field, then a request with neither cookie nor that field.
  const std::string shown = "<p><FIELD COOKIE=c>|<FIELD FORMFIELD=id></p>";
  EXPECT_EQ(serve("", shown, "id=1", {{"c", "SECRET"}}).page, "<p>SECRET|1</p>");
  EXPECT_EQ(serve("", shown, "id=2", {}).page, "<p>|2</p>");
  EXPECT_NE(serve("", shown, std::nullopt, {}).page.find("<p>code 0"), std::string::npos);

  // A result set of one request is no set of the next.
  EXPECT_EQ(serve("", "<QUERY RESULT=r SQL=\"select 'ROW' as v\"><FIELD COLUMN=v RESULT=r>",
                  std::nullopt, {})
                .page,
            "ROW");
  EXPECT_EQ(serve("", "<p><FIELD COLUMN=v RESULT=r></p>", std::nullopt, {}).page, "<p></p>");

  // The failure settings are the request's: a development setting of one request shows no
  // place in the next one's error page.
  show_locations_ = true;
  EXPECT_TRUE(serve("", "<p><FIELD FORMFIELD=missing></p>", std::nullopt, {}).located);
  show_locations_ = false;
  const CServed plain = serve("", "<p><FIELD FORMFIELD=missing></p>", std::nullopt, {});
  EXPECT_NE(plain.page.find("<p>code 0"), std::string::npos) << plain.page;
  EXPECT_FALSE(plain.located) << plain.page;
}
