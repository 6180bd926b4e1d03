// The manual page agrees with what the program says of itself: every option, operand and exit
// status of the usage text (tabloom --help), and the version (tabloom --version); and its
// examples do what it says they do, run by the shell as a reader would type them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/driver.h"
#include "cgi/cgi_request_io.h"
#include "cgi/uploaded_files.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

// The arguments of a roff request: split at blanks, a quoted argument kept whole.
std::vector<std::string> RequestArguments(const std::string& text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const bool quoted = text[i] == '"';
    const std::size_t start = quoted ? i + 1 : i;
    const std::size_t end = text.find(quoted ? '"' : ' ', start);
    args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    i = end == std::string::npos ? text.size() : end + 1;
  }
  return args;
}

// The page's words as a reader sees them: requests (".B", ".TP") and font escapes dropped, the
// arguments of the alternating-font requests (".BR", ".RI") joined as they are printed, "\-" as
// "-", all white space one blank.
std::string ReadableText(const std::string& roff) {
  static const std::set<std::string> kAlternating = {".BR", ".RB", ".BI", ".IB", ".RI", ".IR"};
  std::string joined;
  std::istringstream lines(roff);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(".\\\"")) continue;  // a comment
    if (line.starts_with(".")) {
      const std::size_t space = line.find(' ');
      const std::string request = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      line.clear();
      if (kAlternating.contains(request)) {
        for (const std::string& arg : RequestArguments(rest)) line += arg;
      } else {
        for (const std::string& arg : RequestArguments(rest)) line += arg + ' ';
      }
    }
    joined += line + ' ';
  }
  joined = std::regex_replace(joined, std::regex(R"(\\f[BIRP])"), "");
  joined = std::regex_replace(joined, std::regex(R"(\\-)"), "-");
  joined = std::regex_replace(joined, std::regex(R"(\\\(aq)"), "'");
  return std::regex_replace(joined, std::regex(R"(\s+)"), " ");
}

std::string ManPage() {
  const std::string text = ReadWholeFile(std::string(TABLOOM_SOURCE_DIR) + "/man/tabloom.1");
  EXPECT_FALSE(text.empty()) << "man/tabloom.1 is missing";
  return text;
}

TEST(ManPageTest, NamesEveryOptionOperandAndVariableOfTheUsage) {
  const std::string page = ReadableText(ManPage());
  // Options ("-default", "--help") and upper-case words (operands, variables) of the usage.
  std::set<std::string> words;
  std::istringstream usage(kUsageText);
  std::string word;
  while (usage >> word) {
    const std::size_t end = word.find_last_not_of(").,;:|");
    word = word.substr(0, end + 1);
    if (!word.empty() && word[0] == '(') word.erase(0, 1);
    const bool option = word.size() > 1 && word[0] == '-' && std::isalpha(word.back());
    const bool upper = word.size() > 1 && std::all_of(word.begin(), word.end(), [](char c) {
                         return std::isupper(static_cast<unsigned char>(c)) || c == '_';
                       });
    if (option || upper) words.insert(word);
  }
  ASSERT_TRUE(words.contains("-substitute") && words.contains("--version") &&
              words.contains("TEMPLATE"))
      << "the usage's words were not found: is kUsageText still in its form?";
  for (const std::string& w : words) {
    SCOPED_TRACE(w);
    EXPECT_NE(page.find(w), std::string::npos);
  }
  // The synopsis lines themselves.
  for (const char* line :
       {"tabloom -substitute TEMPLATE OUTPUT [NAME VALUE]...",
        "tabloom -default IGNORED OUTPUT [NAME VALUE]...", "tabloom --help | --version"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string(kUsageText).find(line), std::string::npos);
    EXPECT_NE(page.find(line), std::string::npos);
  }
}

// The settings a site's operator sets in the web server for each request: a setting the page
// does not name is one nobody finds.
TEST(ManPageTest, NamesTheRequestSettings) {
  const std::string page = ReadableText(ManPage());
  for (const char* variable :
       {kMaxBodyVariable, kUploadDirVariable, kModeFieldVariable, kOperationModeVariable}) {
    SCOPED_TRACE(variable);
    EXPECT_NE(page.find(std::string(variable) + " "), std::string::npos);
  }
}

TEST(ManPageTest, GivesEachExitStatusOfTheUsageInItsWords) {
  const std::string page = ReadableText(ManPage());
  const std::string section = page.substr(page.find("EXIT STATUS"));
  const std::string usage = kUsageText;
  const std::regex status_line(R"(^  ([0-9])  (.*)$)", std::regex::multiline);
  int statuses = 0;
  for (std::sregex_iterator it(usage.begin(), usage.end(), status_line), end; it != end; ++it) {
    const std::string expected = (*it)[1].str() + " " + (*it)[2].str();
    SCOPED_TRACE(expected);
    EXPECT_NE(section.find(expected), std::string::npos) << section;
    ++statuses;
  }
  EXPECT_EQ(statuses, 7);
}

TEST(ManPageTest, CarriesTheVersionOfTheProgram) {
  const std::string page = ManPage();
  const std::size_t start = page.find(".TH ");
  ASSERT_NE(start, std::string::npos);
  const std::string title = page.substr(start, page.find('\n', start) - start);
  EXPECT_NE(title.find("\"tabloom " TABLOOM_VERSION "\""), std::string::npos) << title;
}

// The command lines of the EXAMPLES section (its .EX ... .EE blocks), as the shell reads them:
// "\\-" is "-", "\\e" a backslash, "\\(aq" an apostrophe.
std::vector<std::string> ExampleCommands(const std::string& roff) {
  std::vector<std::string> commands;
  const std::size_t section = roff.find(".SH EXAMPLES");
  std::istringstream lines(section == std::string::npos ? "" : roff.substr(section));
  std::string line;
  std::optional<std::string> command;
  while (std::getline(lines, line)) {
    if (line.starts_with(".SH ") && !line.starts_with(".SH EXAMPLES")) break;
    if (line == ".EX") {
      command = "";
    } else if (line == ".EE" && command.has_value()) {
      commands.push_back(*command);
      command.reset();
    } else if (command.has_value()) {
      *command += line + "\n";
    }
  }
  for (std::string& text : commands) {
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\e)"), "\\");
    text = std::regex_replace(text, std::regex(R"(\\\(aq)"), "'");
  }
  return commands;
}

// The batch example renders the template with its field set, and the CGI example gives the
// document root (PATH_INFO): a page named with ROOTFILE is found. The installed program's path
// stands for the built one, which finds the built modules beside it.
TEST(ManPageTest, ExamplesRunAsTheyAreWritten) {
  const std::vector<std::string> commands = ExampleCommands(ManPage());
  ASSERT_GE(commands.size(), 2u);
  const std::string& batch = commands[0];
  const std::string cgi =
      std::regex_replace(commands[1], std::regex("/usr/local/bin/tabloom"), TABLOOM_BINARY);
  ASSERT_NE(batch.find("tabloom "), std::string::npos) << batch;
  ASSERT_NE(cgi.find(TABLOOM_BINARY), std::string::npos) << commands[1];

  CScratchDir scratch;
  std::filesystem::create_directories(scratch.File("out"));
  scratch.Write("sorry.html", "<p>sorry</p>");
  const CEnvironment shell{
      {"PATH", std::filesystem::path(TABLOOM_BINARY).parent_path().string() + ":/usr/bin:/bin"}};
  const auto run = [&](const std::string& command) {
    return RunProcess({"/bin/sh", "-c", command}, shell, scratch.Path());
  };

  scratch.Write("list.html",
                "<ERRORPAGE ROOTFILE=\"/sorry.html\"><p>item <FIELD FORMFIELD=id></p>");
  const CProcessRun batch_run = run(batch);
  EXPECT_EQ(batch_run.exit_code, 0) << batch_run.stderr_text;
  EXPECT_EQ(batch_run.stdout_text, "Content-type: text/html\n\n");
  EXPECT_EQ(scratch.Read("out/list.html"), "<p>item 7</p>");

  const CProcessRun cgi_run = run(cgi);
  EXPECT_EQ(cgi_run.exit_code, 0) << cgi_run.stderr_text;
  EXPECT_EQ(cgi_run.stdout_text, "Content-type: text/html\n\n<p>item 7</p>");

  // The same request for a template that fails: its error page, found from the document root.
  scratch.Write("list.html", "<ERRORPAGE ROOTFILE=\"/sorry.html\"><p><FIELD FORMFIELD=none></p>");
  EXPECT_EQ(run(cgi).stdout_text, "Content-type: text/html\n\n<p>sorry</p>");
}

}  // namespace
