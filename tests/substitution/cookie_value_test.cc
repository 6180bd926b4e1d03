// The percent-encoding of cookie values.
#include "substitution/cookie_value.h"

#include <gtest/gtest.h>

namespace {

TEST(CookieValueTest, EncodedValuesHoldOnlyCookieBytesAndDecodeToTheirOwn) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case kCases[] = {
      {"Carla \xC3\x96z", "Carla%20%C3%96z"}, {"a;b=c,d\"e\\f", "a%3Bb%3Dc%2Cd%22e%5Cf"},
      {"100% + more", "100%25%20%2B%20more"}, {"-._~AZaz09", "-._~AZaz09"},
      {"\r\n\x7F\xFF", "%0D%0A%7F%FF"},       {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(PercentEncodeCookieValue(c.plain).str(), c.encoded);
    EXPECT_EQ(PercentDecodeCookieValue(c.encoded).str(), c.plain);
  }
  // Decoding takes what scripts write (lower-case digits) and leaves what is no escape.
  EXPECT_EQ(PercentDecodeCookieValue("%c3%96").str(), "\xC3\x96");
  EXPECT_EQ(PercentDecodeCookieValue("a+b%2").str(), "a+b%2");
  EXPECT_EQ(PercentDecodeCookieValue("%zz%4").str(), "%zz%4");
  EXPECT_EQ(PercentDecodeCookieValue("ab%00cd").str(), "ab");
}

}  // namespace
