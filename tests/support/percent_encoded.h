// PercentEncoded: every byte as %XX, so that a form field or query string carries any bytes
// (NUL, quotes, marks of our own) to the decoder as they are. Header-only: the fuzzers use it
// too, and they do not link the test support library.
#pragma once

#include <string>
#include <string_view>

inline std::string PercentEncoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const unsigned char c : bytes) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}
