// The Set-Cookie line of a cookie tag's attributes.
#include "render/cookie_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 2027-01-02 13:00:00 UTC, a Saturday.
constexpr std::time_t kNow = 1798894800;

TEST(CookieLineTest, AttributesAreWrittenInOneOrderOrTheCookieIsNotSent) {
  struct Case {
    const char* name;
    CCookieAttributes cookie;
    const char* expected;  // null: no line
  };
  // The domain is left at its default, and the expected lines have no Domain part. An empty
  // max_age or same_site means that the attribute was not given, which differs from a lifetime of
  // "0".
  const auto cookie = [](const char* max_age, const char* same_site, bool secure, bool http_only) {
    CCookieAttributes c;
    c.name = "visitor";
    c.value = "Carla";
    c.path = "/";
    c.max_age = max_age;
    c.same_site = same_site;
    c.secure = secure;
    c.http_only = http_only;
    return c;
  };
  // Expires is kNow plus the lifetime: 13:00:00 and 3600 seconds give 14:00:00. The largest
  // lifetime, ten nines, ends in 2343, so the sum needs more than 32 bits; one second more is
  // refused. SameSite is matched without regard to case and written in its standard spelling.
  const Case kCases[] = {
      {"as before: no new attribute", cookie("", "", true, false),
       "Set-Cookie: visitor=Carla; Path=/; Secure"},
      {"a lifetime gives Max-Age and the date it ends", cookie("3600", "", false, false),
       "Set-Cookie: visitor=Carla; Path=/; Max-Age=3600; Expires=Sat, 02 Jan 2027 14:00:00 GMT"},
      {"zero ends the cookie now", cookie("0", "", false, false),
       "Set-Cookie: visitor=Carla; Path=/; Max-Age=0; Expires=Sat, 02 Jan 2027 13:00:00 GMT"},
      {"leading zeros are dropped", cookie("0086400", "", false, false),
       "Set-Cookie: visitor=Carla; Path=/; Max-Age=86400; Expires=Sun, 03 Jan 2027 13:00:00 GMT"},
      {"the largest lifetime", cookie("9999999999", "", false, false),
       "Set-Cookie: visitor=Carla; Path=/; Max-Age=9999999999; Expires=Tue, 23 Nov 2343 "
       "06:46:39 GMT"},
      {"every attribute, SameSite in its own spelling", cookie("60", "strict", true, true),
       "Set-Cookie: visitor=Carla; Path=/; Max-Age=60; Expires=Sat, 02 Jan 2027 13:01:00 GMT; "
       "Secure; HttpOnly; SameSite=Strict"},
      {"HttpOnly alone", cookie("", "", false, true),
       "Set-Cookie: visitor=Carla; Path=/; HttpOnly"},
      {"Lax", cookie("", "LAX", false, false), "Set-Cookie: visitor=Carla; Path=/; SameSite=Lax"},
      {"None with Secure", cookie("", "None", true, false),
       "Set-Cookie: visitor=Carla; Path=/; Secure; SameSite=None"},
      {"None without Secure: browsers would refuse it", cookie("", "none", false, false), nullptr},
      {"another SameSite word", cookie("", "Sometimes", true, false), nullptr},
      {"a lifetime with a unit", cookie("1h", "", false, false), nullptr},
      {"a negative lifetime", cookie("-1", "", false, false), nullptr},
      {"a lifetime with a sign", cookie("+60", "", false, false), nullptr},
      {"a lifetime with a blank", cookie(" 60", "", false, false), nullptr},
      {"a lifetime past the four-digit years", cookie("10000000000", "", false, false), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<CString> line = BuildSetCookieLine(c.cookie, kNow);
    if (c.expected == nullptr) {
      EXPECT_FALSE(line.has_value()) << line->str();
    } else {
      // Stops the test before an empty optional would be dereferenced below.
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(line->str(), c.expected);
    }
  }
}

TEST(CookieLineTest, APartThatWouldEndTheLineOrAddAnAttributeSendsNoLine) {
  // A semicolon would start a new attribute and CR or LF a new header line; DEL and 0x01 stand for
  // the other control characters.
  for (const char* bad : {"a;b", "a\nb", "a\rb", "a\x7F", "\x01"}) {
    SCOPED_TRACE(bad);
    for (int part = 0; part < 4; ++part) {
      // Built afresh for each part, so that exactly one part is bad. With a shared object, the
      // name spoiled in the first round would explain the refusal in the later ones.
      CCookieAttributes c;
      c.name = "n";
      c.value = "v";
      // Pointers into `c`, so the assignment through them changes the cookie that is passed on.
      // The index runs over name, value, domain and path.
      CString* parts[] = {&c.name, &c.value, &c.domain, &c.path};
      *parts[part] = bad;
      EXPECT_FALSE(BuildSetCookieLine(c, kNow).has_value()) << part;
    }
  }
  // Bytes a cookie should not hold but that end nothing are sent as they are (as before).
  CCookieAttributes raw;
  // Neither path nor lifetime is set, and the line then ends after the value.
  raw.name = "visitor";
  raw.value = "Carla \xC3\x96z, \"x\"";
  EXPECT_EQ(BuildSetCookieLine(raw, kNow)->str(), "Set-Cookie: visitor=Carla \xC3\x96z, \"x\"");
}

TEST(CookieLineTest, HttpDatesAreEnglishAndInGmt) {
  // The day of the month keeps two digits, as in "06", and time zero is a valid date rather than a
  // missing one.
  EXPECT_EQ(FormatHttpDate(784111777).str(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0).str(), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
