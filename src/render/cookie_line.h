// The Set-Cookie header line of a cookie tag, and the percent-encoding that lets a cookie hold
// any bytes: a cookie's value may not hold a space, a ";", a quote, a comma, a backslash, a
// control byte or a byte above 126, and a browser drops or cuts one that does.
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

// Every byte other than a letter, a digit, "-", ".", "_" and "~" written as "%" and two
// capital hexadecimal digits, as a script's encodeURIComponent writes more than these.
CString PercentEncodeCookieValue(std::string_view value);
// "%" and two hexadecimal digits become that byte; every other byte stays, "+" as well. A
// decoded zero byte ends the value, as in a form field.
CString PercentDecodeCookieValue(std::string_view value);
