// The Set-Cookie header line of a cookie tag. The percent-encoding of a value that the tag may
// ask for is substitution/cookie_value.h: a field's decode attribute reads it back.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "collections/cstring.h"

// What a cookie tag asks for, with the values' real bytes.
struct CCookieAttributes {
  CString name;
  CString value;  // as it goes out: already encoded where the tag asked for it
  CString domain;
  CString path;
  CString max_age;    // as written: empty, or the lifetime in seconds
  CString same_site;  // as written: empty, Lax, Strict or None, in any case
  bool secure = false;
  bool http_only = false;
};

// Lifetimes above this many seconds (about 317 years) are refused: Expires must stay a date
// with a four-digit year.
constexpr std::uint64_t kMaxCookieMaxAgeSeconds = 9'999'999'999;

// The line ("Set-Cookie: name=value; ..."), with Expires at `now` + Max-Age; none when the
// cookie cannot be sent as asked: a part would end the line or add attributes (a control byte
// or ";"), the lifetime is not a number of seconds, SameSite is another word, or SameSite=None
// lacks Secure (browsers refuse such a cookie).
std::optional<CString> BuildSetCookieLine(const CCookieAttributes& cookie, std::time_t now);

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
CString FormatHttpDate(std::time_t when);
