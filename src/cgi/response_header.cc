/*
 * Checks what a page wants to put in its status, content type or redirect location against the
 * HTTP grammar. The status readers build on one another: ReadStatusCode turns text into a number,
 * and ReadPageStatus and ReadRedirectStatus then narrow the range, the first with the StatusReason
 * table. IsMediaType and IsRedirectLocation scan from the left and give up at the first part that
 * breaks a rule. No state is kept and no repaired copy is made, so a caller still holds the text
 * as the page wrote it.
 */
#include "cgi/response_header.h"

#include "collections/cstring.h"

namespace {

bool IsTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // The cast comes first because a plain char may be signed: a byte such as 0xE9 would otherwise
  // be negative and pass for a control character by accident of the platform.
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Strips spaces and tabs only. A carriage return or line feed at either end stays in the text and
// makes the digit or token test after it fail.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

const char* StatusReason(int code) {
  struct Entry {
    int code;
    const char* reason;
  };
  static constexpr Entry kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {511, "Network Authentication Required"},
  };
  for (const Entry& entry : kReasons) {
    if (entry.code == code) return entry.reason;
  }
  // Null doubles as the "not a status we state" answer that ReadPageStatus tests for.
  return nullptr;
}

std::optional<int> ReadStatusCode(std::string_view text) {
  text = TrimBlanks(text);
  // Three digits at most keep the sum below 1000, so it cannot overflow. Leading zeros count as
  // digits: "007" gives 7, which the two callers below then refuse.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int code = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::optional<int> ReadPageStatus(std::string_view text) {
  const std::optional<int> code = ReadStatusCode(text);
  // The table holds 3xx codes as well, so the range test is needed: 304 has a reason and is still
  // refused here.
  if (!code.has_value() || StatusReason(*code) == nullptr || (*code >= 300 && *code < 400)) {
    return std::nullopt;
  }
  return code;
}

std::optional<int> ReadRedirectStatus(std::string_view text) {
  const std::optional<int> code = ReadStatusCode(text);
  if (!code.has_value()) return std::nullopt;
  for (const int redirect : {301, 302, 303, 307, 308}) {
    if (*code == redirect) return code;
  }
  return std::nullopt;
}

bool IsMediaType(std::string_view type) {
  const std::size_t semicolon = type.find(';');
  // With no ";" the position is npos, and substr then takes the whole text.
  const std::string_view essence = TrimBlanks(type.substr(0, semicolon));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !IsToken(essence.substr(0, slash)) ||
      !IsToken(essence.substr(slash + 1))) {
    return false;
  }
  // At the top of each round the rest starts with ";". For "text/html; charset=utf-8" it is ";
  // charset=utf-8", the name read is "charset", the value "utf-8", and the empty rest ends the
  // loop.
  std::string_view rest = semicolon == std::string_view::npos ? "" : type.substr(semicolon);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    rest = TrimBlanks(rest);
    const std::size_t equals = rest.find('=');
    // A ";" with nothing after it has no "=" and is refused, and so is a blank before the "=",
    // which is no token character.
    if (equals == std::string_view::npos || !IsToken(rest.substr(0, equals))) return false;
    rest.remove_prefix(equals + 1);
    std::size_t end = 0;
    if (!rest.empty() && rest.front() == '"') {
      end = 1;
      while (end < rest.size() && rest[end] != '"') {
        const unsigned char u = static_cast<unsigned char>(rest[end]);
        // With backslashes refused, the next quote is certain to be the closing one and no escape
        // has to be followed. Bytes from 0x80 up are let through inside quotes.
        if ((u < 0x20 && u != '\t') || u == 0x7F || rest[end] == '\\') return false;
        ++end;
      }
      if (end == rest.size()) return false;
      ++end;
    } else {
      while (end < rest.size() && IsTokenChar(rest[end])) ++end;
      if (end == 0) return false;
    }
    rest = TrimBlanks(rest.substr(end));
    if (!rest.empty() && rest.front() != ';') return false;
  }
  return true;
}

bool IsRedirectLocation(std::string_view location) {
  if (location.empty()) return false;
  // A backslash is read as "/" by browsers: "/\host" would name another site.
  if (location.find('\\') != std::string_view::npos) return false;
  for (const char c : location) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  // A scheme is letters, digits, "+", "-", "." before the first ":", if that comes before any
  // "/", "?" or "#"; otherwise the ":" is part of a path (a relative reference such as
  // "a/b:c") and no scheme is named.
  const std::size_t colon = location.find(':');
  const std::size_t first_delimiter = location.find_first_of("/?#");
  // Without a delimiter first_delimiter is npos, larger than any position, so "mailto:x" is seen
  // to name a scheme and is refused.
  if (colon != std::string_view::npos && colon < first_delimiter) {
    const std::string_view scheme = location.substr(0, colon);
    if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) return false;
    // An absolute URL names its host: "http:" followed by a path is no such URL.
    const std::string_view after = location.substr(colon + 1);
    return after.size() > 2 && after.substr(0, 2) == "//" && after[2] != '/';
  }
  return !location.starts_with("//");
}
