/*
 * Checks how the program's arguments become a request. The raw words are first judged to be either
 * the web server's own or a real command line; a real one is joined into one text, split into
 * words and parsed into modes, paths and name/value pairs, or refused with a reason that is then
 * put into words. The tests take these stages separately, through tables of named cases or direct
 * calls. The empty text links the stages: the first yields it for a CGI request, and the parser
 * reads it as one. Gateway, query and script name are passed in as plain values, null where the
 * variable is unset.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ParseCommandLineTest, OutcomesByWordCountAndLimits) {
  // One character over the limit, so that substr(1) in the table gives the longest word still
  // accepted: each limit is tested on both sides with the same text.
  const std::string long_pair_word(kMaxPairWordChars + 1, 'n');
  const std::string long_output(kMaxOutputNameChars + 1, 'o');
  std::string many_words = "-substitute t.html o.html";
  // With 1024 as the limit this makes 3 + 1024 = 1027 words, an odd count, so only the limit can
  // refuse it. The case that adds one more word has 1028, an even count, and still expects
  // kTooManyWords: the limit is tested before the parity.
  for (int i = 0; i < CWordList::kMaxWords; ++i) many_words += " w";  // pairs, odd total
  struct Case {
    const char* name;
    std::string text;
    ParseOutcome outcome;
    Refusal refusal;
    // Counted from 1 at the first word after the program's name, and 0 when the refusal is not
    // about a pair word. In "-substitute t o a 1 b LONG" the long value is word 7.
    int refused_word;
  };
  // Mode, template and output name are three words and each pair adds two, so a complete command
  // line has an odd count. A lone word is odd as well and therefore has its own refusal, unless it
  // is --help or --version. The parser does not judge the mode word: "--help a b" runs, with
  // --help standing where the mode goes.
  const Case kCases[] = {
      {"empty is a CGI invocation", "", ParseOutcome::kRun, Refusal::kNone, 0},
      {"three words", "-substitute t.html o.html", ParseOutcome::kRun, Refusal::kNone, 0},
      {"four words is an even count", "-substitute t.html o.html a", ParseOutcome::kRefused,
       Refusal::kEvenWordCount, 0},
      {"two words is an even count", "-substitute t.html", ParseOutcome::kRefused,
       Refusal::kEvenWordCount, 0},
      {"help", "--help", ParseOutcome::kHelp, Refusal::kNone, 0},
      {"version", "--version", ParseOutcome::kVersion, Refusal::kNone, 0},
      {"any other single word", "-substitute", ParseOutcome::kRefused, Refusal::kSingleWord, 0},
      {"help among others is a word like any", "--help a b", ParseOutcome::kRun, Refusal::kNone, 0},
      {"more than 1024 words", many_words, ParseOutcome::kRefused, Refusal::kTooManyWords, 0},
      {"more than 1024 words, even count too", many_words + " w", ParseOutcome::kRefused,
       Refusal::kTooManyWords, 0},
      {"pair name of 1024 characters", "-substitute t o " + long_pair_word + " v",
       ParseOutcome::kRefused, Refusal::kPairWordTooLong, 4},
      {"pair value of 1024 characters, after a good pair",
       "-substitute t o a 1 b " + long_pair_word, ParseOutcome::kRefused, Refusal::kPairWordTooLong,
       7},
      {"pair word of 1023 characters", "-substitute t o " + long_pair_word.substr(1) + " v",
       ParseOutcome::kRun, Refusal::kNone, 0},
      {"output name of 256 characters", "-substitute t " + long_output, ParseOutcome::kRefused,
       Refusal::kOutputNameTooLong, 0},
      {"output name of 255 characters", "-substitute t " + long_output.substr(1),
       ParseOutcome::kRun, Refusal::kNone, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CCommandLine cmd;
    CNameValueArray fields;
    EXPECT_EQ(ParseCommandLine(CWordList(c.text), cmd, fields), c.outcome);
    EXPECT_EQ(cmd.refusal, c.refusal);
    EXPECT_EQ(cmd.refused_word, c.refused_word);
    // A refused line leaves no pairs behind, even where a good pair ("a 1") came before the word
    // that was too long.
    if (c.outcome == ParseOutcome::kRefused) {
      EXPECT_EQ(fields.Size(), 0u);
    }
  }
}

// Each hint is one line that names what was wrong, so that the caller can mend the right word.
TEST(RefusalHintTest, SaysWhatWasWrongInOneLine) {
  struct Case {
    const char* name;
    Refusal refusal;
    int refused_word;
    // Passed beside the command line because the hint quotes it, and because it separates two
    // mistakes that share kEvenWordCount: 2 words mean the output file is missing, 6 mean a name
    // has no value.
    int word_count;
    std::vector<std::string> says;
  };
  // Pairs begin at word 4, so an even refused word is a name and an odd one a value; words 4 and 7
  // cover both wordings.
  const Case kCases[] = {
      {"single word", Refusal::kSingleWord, 0, 1, {"single word", "--help", "--version"}},
      {"output file missing",
       Refusal::kEvenWordCount,
       0,
       2,
       {"2 words after the program's name (a word ends at each space): the output file"}},
      {"value missing",
       Refusal::kEvenWordCount,
       0,
       6,
       {"6 words after the program's name (a word ends at each space): a name lacks its value"}},
      {"too many words",
       Refusal::kTooManyWords,
       0,
       1030,
       {"1030 words after the program's name (a word ends at each space), more than 1024"}},
      {"output name", Refusal::kOutputNameTooLong, 0, 3, {"output file name", "255"}},
      {"a name",
       Refusal::kPairWordTooLong,
       4,
       5,
       {"the name in word 4 after the program's name (a word ends at each space) is longer "
        "than 1023"}},
      {"a value",
       Refusal::kPairWordTooLong,
       7,
       7,
       {"the value in word 7 after the program's name", "1023"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built by hand rather than parsed, so a hint can be tested without a text that would cause
    // its refusal.
    CCommandLine refused;
    refused.refusal = c.refusal;
    refused.refused_word = c.refused_word;
    const std::string hint = RefusalHint(refused, c.word_count).str();
    EXPECT_TRUE(hint.starts_with("tabloom: refused: ")) << hint;
    EXPECT_TRUE(hint.ends_with("(see tabloom --help)\n")) << hint;
    // The first newline is also the last character, which proves that the hint is exactly one
    // line.
    EXPECT_EQ(hint.find('\n'), hint.size() - 1) << hint;
    for (const std::string& part : c.says) EXPECT_NE(hint.find(part), std::string::npos) << hint;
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
  // An assertion that stops the test, since the lines below index into the array.
  ASSERT_EQ(fields.Size(), 2u);
  EXPECT_EQ(*fields.At(0).Name(), "a");
  EXPECT_EQ(*fields.At(1).Value(), "2");

  // An empty text still fills the modes with their defaults. The output name stays unset rather
  // than empty, which tells a CGI request from a batch run.
  CCommandLine cgi;
  ASSERT_EQ(ParseCommandLine(CWordList(""), cgi, fields), ParseOutcome::kRun);
  EXPECT_EQ(cgi.resource_mode, "-default");
  EXPECT_EQ(cgi.output_mode, "-browser");
  EXPECT_FALSE(cgi.output_name.has_value());
  EXPECT_TRUE(cgi.template_path.IsEmpty());
}

// Apache passes the search words of a query without "=" as arguments: each decoded, shell
// metacharacters escaped with a backslash, empty words kept, and of a query of more than about
// 4090 words only the first ones (observed with Apache 2.4).
TEST(CommandLineTextTest, SearchWordsFromTheWebServerAreNotACommandLine) {
  struct Case {
    const char* name;
    const char* gateway;
    const char* query;
    std::vector<std::string_view> args;
    // The expected command line: empty when the arguments are the query's search words, otherwise
    // the arguments joined by single spaces.
    const char* text;
  };
  // The query is split at each "+", decoded and escaped, then compared with the arguments word by
  // word. For example "c%26d" decodes to "c&d" and matches the argument "c\&d". "%00" matches an
  // empty argument, since a C string ends at the NUL. The arguments may also be just the beginning
  // of the search words: "-default+x+out.html+++++" holds eight words, of which the five arguments
  // are the first. One argument more than there are search words, or one that differs, makes it a
  // command line.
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
      {"the first words only, the rest cut off by the web server",
       "CGI/1.1",
       "-default+x+out.html+++++",
       {"-default", "x", "out.html", "", ""},
       ""},
      {"more arguments than search words are a command line",
       "CGI/1.1",
       "-default+x",
       {"-default", "x", "out.html"},
       "-default x out.html"},
      {"a first word that differs is a command line",
       "CGI/1.1",
       "-substitute+x+out.html+++",
       {"-default", "x", "out.html"},
       "-default x out.html"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandLineText(c.args, c.gateway, c.query), c.text);
  }
}

// lighttpd's cgi.assign runs the program with the template as its only argument, the same
// text as SCRIPT_FILENAME. Only exactly that is a CGI request for the file; the search words of
// a query are looked at first, so a visitor cannot name a file of its choice this way (under
// Apache, SCRIPT_FILENAME is the program itself).
TEST(ReadInvocationTest, TheTemplateAsTheOnlyArgumentIsACgiRequest) {
  struct Case {
    const char* name;
    const char* gateway;
    const char* query;
    const char* script_filename;
    std::vector<std::string_view> args;
    const char* text;
    // Tells where the template's path is to be read from; needed beside the text, because an empty
    // text occurs with both values.
    TemplateVariable variable;
  };
  constexpr auto kTranslated = TemplateVariable::kPathTranslated;
  constexpr auto kScript = TemplateVariable::kScriptFilename;
  // kScriptFilename needs every condition at once: a gateway, exactly one argument, that argument
  // equal to SCRIPT_FILENAME, and a query whose search words do not account for it. The cases
  // after the first three each break one of these. In the search-word case
  // "%2Fsrv%2Fcgi-bin%2Ftabloom" decodes to the argument itself, so the text is empty but the
  // variable stays kPathTranslated. The path with a space shows that a matching argument is
  // compared whole and never split into words.
  const Case kCases[] = {
      {"lighttpd's invocation",
       "CGI/1.1",
       "",
       "/srv/www/a b.html",
       {"/srv/www/a b.html"},
       "",
       kScript},
      {"with a query of fields",
       "CGI/1.1",
       "id=7",
       "/srv/www/x.html",
       {"/srv/www/x.html"},
       "",
       kScript},
      {"no query at all", "CGI/1.1", nullptr, "/srv/www/x.html", {"/srv/www/x.html"}, "", kScript},
      {"an argument other than SCRIPT_FILENAME is a command line",
       "CGI/1.1",
       "",
       "/srv/www/x.html",
       {"/srv/www/y.html"},
       "/srv/www/y.html",
       kTranslated},
      {"without GATEWAY_INTERFACE it is a shell's word",
       nullptr,
       nullptr,
       "/srv/www/x.html",
       {"/srv/www/x.html"},
       "/srv/www/x.html",
       kTranslated},
      {"without SCRIPT_FILENAME",
       "CGI/1.1",
       "",
       nullptr,
       {"/srv/www/x.html"},
       "/srv/www/x.html",
       kTranslated},
      {"two arguments",
       "CGI/1.1",
       "",
       "/srv/www/x.html",
       {"/srv/www/x.html", "/srv/www/x.html"},
       "/srv/www/x.html /srv/www/x.html",
       kTranslated},
      {"search words naming SCRIPT_FILENAME stay a visitor's words",
       "CGI/1.1",
       "%2Fsrv%2Fcgi-bin%2Ftabloom",
       "/srv/cgi-bin/tabloom",
       {"/srv/cgi-bin/tabloom"},
       "",
       kTranslated},
      {"no arguments", "CGI/1.1", "", "/srv/www/x.html", {}, "", kTranslated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CInvocation invocation = ReadInvocation(c.args, c.gateway, c.query, c.script_filename);
    EXPECT_EQ(invocation.command_line, c.text);
    EXPECT_EQ(invocation.template_variable, c.variable);
  }
}

}  // namespace
