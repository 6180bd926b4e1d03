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
    const std::string expected = c.expected ? c.expected : std::string("a\0&lt;", 6);
    EXPECT_EQ(HtmlEscape(c.input).str(), expected);
  }
}

}  // namespace
