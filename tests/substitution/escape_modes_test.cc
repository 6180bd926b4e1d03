/*
 * Checks the rewriting of a value for the place it will stand in, such as a URL, a JSON or script
 * string, a CSV field or HTML, and the parsing of the names by which a template asks for a form.
 * Each case is independent: Escaped takes a text and a mode and returns a new text.
 */
#include "substitution/escape_modes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeModesTest, EachModeWritesItsPlacesForm) {
  struct Case {
    const char* name;
    EscapeMode mode;
    std::string input;
    std::string expected;
  };
  const Case kCases[] = {
      {"url: unreserved stay", EscapeMode::kUrl, "aZ09-._~", "aZ09-._~"},
      {"url: a query value's delimiters and spaces", EscapeMode::kUrl, "Buy milk & eggs #2",
       "Buy%20milk%20%26%20eggs%20%232"},
      {"url: path and query syntax", EscapeMode::kUrl, "a/b?c=d+e", "a%2Fb%3Fc%3Dd%2Be"},
      {"url: every byte of UTF-8 and the others", EscapeMode::kUrl, "\xC3\xA9\xFF", "%C3%A9%FF"},
      {"url: percent itself", EscapeMode::kUrl, "100%", "100%25"},
      {"json: quote and backslash", EscapeMode::kJson, "say \"\\\"", "say \\\"\\\\\\\""},
      {"json: line ends and controls", EscapeMode::kJson, std::string("a\nb\rc\td\x01\x7F", 9),
       "a\\nb\\rc\\td\\u0001\\u007F"},
      {"json: a NUL byte", EscapeMode::kJson, std::string("a\0b", 3), "a\\u0000b"},
      {"json: valid UTF-8 stays", EscapeMode::kJson, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"json: a Latin-1 byte", EscapeMode::kJson, "caf\xE9", "caf\\uFFFD"},
      {"json: a cut character", EscapeMode::kJson, "\xE2\x82", "\\uFFFD\\uFFFD"},
      {"json: an overlong slash", EscapeMode::kJson, "\xC0\xAF", "\\uFFFD\\uFFFD"},
      {"json: a surrogate", EscapeMode::kJson, "\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},
      {"json: markup stays", EscapeMode::kJson, "<a>&", "<a>&"},
      {"csv: plain field", EscapeMode::kCsv, "Carla Oz", "Carla Oz"},
      {"csv: comma", EscapeMode::kCsv, "a,b", "\"a,b\""},
      {"csv: quote doubled", EscapeMode::kCsv, "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"csv: line ends", EscapeMode::kCsv, "a\r\nb", "\"a\r\nb\""},
      {"csv: empty", EscapeMode::kCsv, "", ""},
      {"js: both quotes and backslash", EscapeMode::kJs, "'\"\\", "\\x27\\x22\\x5C"},
      {"js: a script end", EscapeMode::kJs, "</script>", "\\x3C\\x2Fscript\\x3E"},
      {"js: line ends", EscapeMode::kJs, "a\nb", "a\\x0Ab"},
      {"js: line and paragraph separators", EscapeMode::kJs, "\xE2\x80\xA8\xE2\x80\xA9",
       "\\u2028\\u2029"},
      {"js: other UTF-8 stays", EscapeMode::kJs, "\xC3\xA9", "\xC3\xA9"},
      {"html: the four", EscapeMode::kHtml, "\"&<>'", "&quot;&amp;&lt;&gt;'"},
      {"none", EscapeMode::kNone, "<b>", "<b>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escaped(c.input, c.mode).str(), c.expected);
  }
}

TEST(EscapeModesTest, ModeNamesAreTheFourInAnyCase) {
  EXPECT_EQ(ParseEscapeMode("url"), EscapeMode::kUrl);
  EXPECT_EQ(ParseEscapeMode("JSON"), EscapeMode::kJson);
  EXPECT_EQ(ParseEscapeMode("Csv"), EscapeMode::kCsv);
  EXPECT_EQ(ParseEscapeMode("js"), EscapeMode::kJs);
  // HTML escaping exists as a mode but has no name here. Names are not trimmed either, so "url "
  // is unknown. The caller gets an empty optional and must handle it.
  for (const char* other : {"", "html", "yes", "no", "javascript", "url "}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ParseEscapeMode(other).has_value());
  }
}

}  // namespace
