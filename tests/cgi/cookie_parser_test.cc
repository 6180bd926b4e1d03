/*
 * Feeds literal cookie headers to ParseCookieHeader and compares the resulting slots with expected
 * text. Parse fills a fresh array and DescribeSlots turns it into strings, so one vector
 * comparison checks slot count, order and content together. The lookup test calls the parser
 * directly because it needs the array itself.
 */
#include "cgi/cookie_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One line per slot: "name=value" for a whole pair, "(empty)" for a slot that cannot be found.
std::vector<std::string> DescribeSlots(const CNameValueArray& cookies) {
  std::vector<std::string> slots;
  for (std::size_t i = 0; i < cookies.Size(); ++i) {
    const CNameValuePair& pair = cookies.At(i);
    // Name() and Value() are dereferenced only once IsWhole() holds. A slot that isn't whole still
    // adds an entry, so it counts in the comparison.
    slots.push_back(pair.IsWhole() ? pair.Name()->str() + "=" + pair.Value()->str() : "(empty)");
  }
  return slots;
}

std::vector<std::string> Parse(const std::string& header) {
  CNameValueArray cookies;
  ParseCookieHeader(header, cookies);
  return DescribeSlots(cookies);
}

TEST(CookieParserTest, SplitsTheHeaderIntoCookies) {
  struct Case {
    const char* name;
    std::string header;
    std::vector<std::string> slots;
  };
  // A piece without an equals sign leaves no slot, while an empty name or value leaves an
  // unfindable one. Spaces go only from the part before the first equals sign: " a = 1 " gives
  // name "a" and value " 1 ", printed as "a= 1 ".
  const Case kCases[] = {
      {"empty header", "", {}},
      {"two cookies", "a=1; b=2", {"a=1", "b=2"}},
      {"name without value is dropped", "a=1;b", {"a=1"}},
      {"spaces vanish from names, stay in values", "a b=x y", {"ab=x y"}},
      {"only the first equals ends the name", "a=b=c", {"a=b=c"}},
      {"empty value adds an empty slot", "a=", {"(empty)"}},
      {"empty name adds an empty slot", "=x", {"(empty)"}},
      {"only separators and spaces", ";; ; ", {}},
      {"trailing separator", "a=1;", {"a=1"}},
      {"spaces around the value are kept", " a = 1 ", {"a= 1 "}},
      {"no decoding of escapes", "a=%41+b", {"a=%41+b"}},
      {"no removal of quotes", "a=\"q\"", {"a=\"q\""}},
      {"repeated names keep both slots", "a=1; a=2", {"a=1", "a=2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.header), c.slots);
  }
}

TEST(CookieParserTest, EmptyCookieCannotBeFoundAndRepeatGivesFirst) {
  CNameValueArray cookies;
  ParseCookieHeader("a=; b=1; b=2", cookies);
  CString value;
  EXPECT_FALSE(cookies.LookupValue("a", value));
  ASSERT_TRUE(cookies.LookupValue("b", value));
  EXPECT_EQ(value, "1");
}

TEST(CookieParserTest, CookieBeyondABufferIsDroppedWhole) {
  const std::string max_name(kMaxCookieNameBytes, 'n');
  const std::string max_value(kMaxCookieValueBytes, 'v');
  struct Case {
    const char* name;
    std::string header;
    std::vector<std::string> slots;
  };
  // Both limits are inclusive. One byte more drops the cookie without a slot instead of cutting it
  // short, and parsing resumes after the next semicolon, so "b=2" becomes the first slot.
  const Case kCases[] = {
      {"name at the limit", max_name + "=1", {max_name + "=1"}},
      {"name one past the limit", max_name + "n=1; b=2", {"b=2"}},
      {"spaces do not count against the name", " " + max_name + " =1", {max_name + "=1"}},
      {"value at the limit", "a=" + max_value, {"a=" + max_value}},
      {"value one past the limit", "a=" + max_value + "v; b=2", {"b=2"}},
      {"the header's last cookie too", "b=2; a=" + max_value + "v", {"b=2"}},
      {"an equals sign inside the dropped part changes nothing", max_name + "n=x=y;c=3", {"c=3"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.header), c.slots);
  }
}

}  // namespace
