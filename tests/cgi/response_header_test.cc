/*
 * Checks the functions that judge response header values taken from text: redirect locations,
 * media types and status codes. The first two are yes or no tests run over tables. The status
 * readers return an empty optional for text they refuse, and StatusReason returns null for a code
 * it has no name for.
 */
#include "cgi/response_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ResponseHeaderTest, LocationsAreRelativeOrHttpUrls) {
  struct Case {
    const char* location;
    bool allowed;
  };
  // A scheme is compared without regard to letter case, and http or https needs two slashes and a
  // host. Spaces, control bytes, 0x7F and bytes above it are refused wherever they stand, so a
  // value cannot start a second header line.
  const Case kCases[] = {
      {"/items?id=7", true},
      {"done.html", true},
      {"?page=2", true},
      {"#top", true},
      {"../list.html", true},
      {"a/b:c", true},  // a ":" after the first "/" names no scheme
      {"http://example.test/x", true},
      {"HTTPS://example.test", true},
      {"", false},
      {"javascript:alert(1)", false},
      {"mailto:a@example.test", false},
      {"ftp://example.test/", false},
      {"data:text/html,x", false},
      {"//evil.test/", false},   // another site by a path's look
      {"/\\evil.test/", false},  // browsers read the backslash as "/"
      {"http:/x", false},        // no host
      {"http:///x", false},
      {"/a\r\nSet-Cookie: x=1", false},
      {"/a\nb", false},
      {"/a b", false},
      {"/caf\xC3\xA9", false},  // must come percent-encoded
      {"/a\x7F", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(IsRedirectLocation(c.location), c.allowed);
  }
}

TEST(ResponseHeaderTest, MediaTypesHaveTheirSyntaxAndNoLineBreak) {
  struct Case {
    const char* type;
    bool allowed;
  };
  // A parameter must be complete once its ";" is there: name, "=" and a value, with a quoted value
  // closed.
  const Case kCases[] = {
      {"text/html; charset=utf-8", true},
      {"application/json", true},
      {"text/csv;charset=utf-8", true},
      {"text/plain; charset=\"utf-8\"", true},
      {"application/vnd.example+json", true},
      {"", false},
      {"text", false},
      {"text/", false},
      {"/plain", false},
      {"text/plain;", false},
      {"text/plain; charset", false},
      {"text/plain; charset=", false},
      {"text/plain\r\nLocation: /x", false},
      {"text/plain; charset=utf-8\nX: y", false},
      {"text/plain; charset=\"utf-8", false},
      {"text/pl ain", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(IsMediaType(c.type), c.allowed);
  }
}

TEST(ResponseHeaderTest, StatusesAreThreeDigitsHttpNames) {
  // Spaces around the number are skipped, but "40 4" below shows that one inside is not.
  EXPECT_EQ(ReadStatusCode(" 404 "), 404);
  EXPECT_STREQ(StatusReason(404), "Not Found");
  EXPECT_STREQ(StatusReason(201), "Created");
  EXPECT_STREQ(StatusReason(303), "See Other");
  // The second text has the letter O in place of a zero.
  for (const char* text : {"", "4O4", "404x", "-404", "1000", "40 4"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ReadStatusCode(text).has_value());
  }
  EXPECT_EQ(ReadPageStatus("201"), 201);
  EXPECT_EQ(ReadPageStatus("503"), 503);
  EXPECT_EQ(ReadRedirectStatus("308"), 308);
  // 302 and 304 are real statuses but not for a page with content, and 299 lies in the range of
  // successes yet is refused as well.
  for (const char* text : {"302", "304", "299", "100", "600", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ReadPageStatus(text).has_value());
  }
  // A code that starts with 3 is not enough: 300, 304 and 305 are refused too.
  for (const char* text : {"200", "300", "304", "305", "404", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ReadRedirectStatus(text).has_value());
  }
  for (int code : {0, 99, 100, 299, 600, 999}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(StatusReason(code), nullptr);
  }
}

}  // namespace
