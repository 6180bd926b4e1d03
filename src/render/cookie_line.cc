#include "render/cookie_line.h"

#include <cstdio>
#include <string>

namespace {

// A part of a Set-Cookie line must not end the header line or add attributes to the cookie.
bool FitsCookieHeader(std::string_view part) {
  for (const char c : part) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == ';') return false;
  }
  return true;
}

// Digits only, as browsers read Max-Age; a sign or unit would be ignored or read differently
// by each of them.
std::optional<std::uint64_t> ParseMaxAge(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (seconds > kMaxCookieMaxAgeSeconds) return std::nullopt;
  return seconds;
}

}  // namespace

CString FormatHttpDate(std::time_t when) {
  // Fixed English names: the date is HTTP's, not the locale's.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  if (gmtime_r(&when, &parts) == nullptr) return CString();
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7],
                parts.tm_mday, kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return CString(text);
}

std::optional<CString> BuildSetCookieLine(const CCookieAttributes& cookie, std::time_t now) {
  if (!FitsCookieHeader(cookie.name) || !FitsCookieHeader(cookie.value) ||
      !FitsCookieHeader(cookie.domain) || !FitsCookieHeader(cookie.path)) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> max_age;
  if (!cookie.max_age.IsEmpty()) {
    max_age = ParseMaxAge(cookie.max_age.view());
    if (!max_age.has_value()) return std::nullopt;
  }
  const char* same_site = nullptr;
  if (!cookie.same_site.IsEmpty()) {
    for (const char* word : {"Lax", "Strict", "None"}) {
      if (cookie.same_site.EqualsNoCase(word)) same_site = word;
    }
    if (same_site == nullptr) return std::nullopt;
    if (std::string_view(same_site) == "None" && !cookie.secure) return std::nullopt;
  }

  CString line("Set-Cookie: ");
  line += cookie.name;
  line += '=';
  line += cookie.value;
  if (!cookie.domain.IsEmpty()) {
    line += "; Domain=";
    line += cookie.domain;
  }
  if (!cookie.path.IsEmpty()) {
    line += "; Path=";
    line += cookie.path;
  }
  if (max_age.has_value()) {
    // Expires too, for the clients that know no Max-Age; those that do let Max-Age win.
    line += "; Max-Age=";
    line += std::to_string(*max_age);
    line += "; Expires=";
    line += FormatHttpDate(now + static_cast<std::time_t>(*max_age));
  }
  if (cookie.secure) line += "; Secure";
  if (cookie.http_only) line += "; HttpOnly";
  if (same_site != nullptr) {
    line += "; SameSite=";
    line += same_site;
  }
  return line;
}
