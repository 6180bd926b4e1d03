/*
 * Turns cookie values into percent-escaped ASCII and back, each in one pass that keeps no state
 * between calls. Decoding restores what encoding wrote for a value without zero bytes, because "%"
 * itself is written as %25.
 */
#include "substitution/cookie_value.h"

#include <cstddef>

namespace {

// Gives -1 for a non-digit, since 0 is a real digit value; callers must test for >= 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CString PercentEncodeCookieValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  CString out;
  out.str().reserve(value.size());
  for (const char c : value) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

CString PercentDecodeCookieValue(std::string_view value) {
  CString out;
  out.str().reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A cut or malformed escape such as "%4" or "%zz" fails here and its "%" is copied as it
    // stands.
    if (value[i] == '%' && i + 2 < value.size() && HexDigit(value[i + 1]) >= 0 &&
        HexDigit(value[i + 2]) >= 0) {
      const char byte = static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
      if (byte == '\0') break;
      out += byte;
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}
