/*
 * Checks HTML escaping in two ways: short texts against written-out results, and long ones against
 * a simple byte-by-byte escaper that has no buffer to go wrong. The long texts are appended to a
 * page that already holds text, which must survive.
 */
#include "collections/html_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HtmlEscapeTest, ReplacesExactlyTheFourMarkupCharacters) {
  struct Case {
    const char* name;
    std::string input;
    const char* expected;
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"plain text is untouched", "abc 123", "abc 123"},
      {"each of the four", "\"&<>", "&quot;&amp;&lt;&gt;"},
      {"at both ends and repeated", "<<a>>", "&lt;&lt;a&gt;&gt;"},
      {"apostrophe is not one of them", "it's", "it's"},
      {"an entity is escaped again", "&amp;", "&amp;amp;"},
      {"bytes above 127 pass through", "caf\xE9 \xC3\xA9", "caf\xE9 \xC3\xA9"},
      {"a NUL passes through", std::string("a\0<", 3), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null expectation marks the NUL row, since a plain C string would end at that byte. The 6
    // counts a, the NUL and the four bytes of "&lt;".
    const std::string expected = c.expected ? c.expected : std::string("a\0&lt;", 6);
    EXPECT_EQ(HtmlEscape(c.input).str(), expected);
  }
}

TEST(HtmlEscapeTest, AppendsToTextThereAndKeepsLongTextsWhole) {
  // Long texts pass through a buffer of the escaper's own: no entity may be cut at its end,
  // and no byte lost or doubled where it is emptied.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      out += c == '"'   ? "&quot;"
             : c == '&' ? "&amp;"
             : c == '<' ? "&lt;"
             : c == '>' ? "&gt;"
                        : std::string(1, c);
    }
    return out;
  };
  std::string mixed;
  for (int i = 0; i < 400; ++i) mixed += "ab\"<&>"[i % 6];
  // The lengths shift where entities fall in the output. After 251 plain bytes the three quotes
  // start at offsets 251, 257 and 263; the single x before the 255 "<" puts each four-byte entity
  // at an odd offset.
  const std::string kInputs[] = {std::string(1000, '"'), std::string(300, '&'), mixed,
                                 std::string(251, 'x') + "\"\"\"" + std::string(600, 'y'),
                                 "x" + std::string(255, '<')};
  for (const std::string& input : kInputs) {
    SCOPED_TRACE(input.substr(0, 8));
    CString page("head:");
    AppendHtmlEscaped(input, page);
    EXPECT_EQ(page.str(), "head:" + escaped(input));
  }
}

}  // namespace
