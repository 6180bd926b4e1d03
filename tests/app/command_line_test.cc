#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ParseCommandLineTest, OutcomesByWordCountAndLimits) {
  const std::string long_pair_word(kMaxPairWordChars + 1, 'n');
  const std::string long_output(kMaxOutputNameChars + 1, 'o');
  std::string many_words = "-substitute t.html o.html";
  for (int i = 0; i < CWordList::kMaxWords; ++i) many_words += " w";  // pairs, odd total
  struct Case {
    const char* name;
    std::string text;
    ParseOutcome outcome;
  };
  const Case kCases[] = {
      {"empty is a CGI invocation", "", ParseOutcome::kRun},
      {"three words", "-substitute t.html o.html", ParseOutcome::kRun},
      {"four words is an even count", "-substitute t.html o.html a", ParseOutcome::kRefused},
      {"two words is an even count", "-substitute t.html", ParseOutcome::kRefused},
      {"help", "--help", ParseOutcome::kHelp},
      {"version", "--version", ParseOutcome::kVersion},
      {"any other single word", "-substitute", ParseOutcome::kRefused},
      {"help among others is a word like any", "--help a b", ParseOutcome::kRun},
      {"more than 1024 words", many_words, ParseOutcome::kRefused},
      {"pair word of 1024 characters", "-substitute t o " + long_pair_word + " v",
       ParseOutcome::kRefused},
      {"pair word of 1023 characters", "-substitute t o " + long_pair_word.substr(1) + " v",
       ParseOutcome::kRun},
      {"output name of 256 characters", "-substitute t " + long_output, ParseOutcome::kRefused},
      {"output name of 255 characters", "-substitute t " + long_output.substr(1),
       ParseOutcome::kRun},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CCommandLine cmd;
    CNameValueArray fields;
    EXPECT_EQ(ParseCommandLine(CWordList(c.text), cmd, fields), c.outcome);
  }
}

TEST(ParseCommandLineTest, FillsModesPathsAndPairsInOrder) {
  CCommandLine cmd;
  CNameValueArray fields;
  ASSERT_EQ(ParseCommandLine(CWordList("-substitute t.html o.html a 1 b 2"), cmd, fields),
            ParseOutcome::kRun);
  EXPECT_EQ(cmd.resource_mode, "-substitute");
  EXPECT_EQ(cmd.template_path, "t.html");
  EXPECT_EQ(cmd.output_name, std::optional<CString>("o.html"));
  EXPECT_EQ(cmd.output_mode, "-file");
  ASSERT_EQ(fields.Size(), 2u);
  EXPECT_EQ(*fields.At(0).Name(), "a");
  EXPECT_EQ(*fields.At(1).Value(), "2");

  CCommandLine cgi;
  ASSERT_EQ(ParseCommandLine(CWordList(""), cgi, fields), ParseOutcome::kRun);
  EXPECT_EQ(cgi.resource_mode, "-default");
  EXPECT_EQ(cgi.output_mode, "-browser");
  EXPECT_FALSE(cgi.output_name.has_value());
  EXPECT_TRUE(cgi.template_path.IsEmpty());
}

// Apache passes the search words of a query without "=" as arguments: each decoded, shell
// metacharacters escaped with a backslash, empty words kept (observed with Apache 2.4).
TEST(CommandLineTextTest, SearchWordsFromTheWebServerAreNotACommandLine) {
  struct Case {
    const char* name;
    const char* gateway;
    const char* query;
    std::vector<std::string_view> args;
    const char* text;
  };
  const Case kCases[] = {
      {"the attack from a URL",
       "CGI/1.1",
       "-substitute+/etc/passwd+/var/www/html/x.html",
       {"-substitute", "/etc/passwd", "/var/www/html/x.html"},
       ""},
      {"a word holding a space after decoding",
       "CGI/1.1",
       "-substitute+a%20b.html+o.html",
       {"-substitute", "a b.html", "o.html"},
       ""},
      {"shell-escaped words", "CGI/1.1", "a;b+c%26d+%22r%22", {"a\\;b", "c\\&d", "\\\"r\\\""}, ""},
      {"empty word and NUL escape", "CGI/1.1", "x++%00q", {"x", "", ""}, ""},
      {"a bad escape stays as written", "CGI/1.1", "%zz+a+b", {"%zz", "a", "b"}, ""},
      {"arguments that differ are a real command line",
       "CGI/1.1",
       "a+b+c",
       {"-substitute", "t.html", "o.html"},
       "-substitute t.html o.html"},
      {"without GATEWAY_INTERFACE the words are a command line",
       nullptr,
       "-substitute+t.html+o.html",
       {"-substitute", "t.html", "o.html"},
       "-substitute t.html o.html"},
      {"no arguments", "CGI/1.1", "a+b", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandLineText(c.args, c.gateway, c.query), c.text);
  }
}

}  // namespace
