#include "cgi/url_decode.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace {

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The byte of the escape characters text[from, end), read the way a C "%x" scan reads them:
// leading white space, an optional sign, then hexadecimal digits up to the first other
// character; no digit gives 0. Browsers only send two hex digits, but hand-made requests may
// send anything, and "% A" or "%-1" must decode as they always have.
unsigned char ScanEscapeByte(const char* text, std::size_t from, std::size_t end) {
  std::size_t i = from;
  while (i < end && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  unsigned value = 0;
  for (; i < end && HexDigitValue(text[i]) >= 0; ++i) {
    value = value * 16 + static_cast<unsigned>(HexDigitValue(text[i]));
  }
  if (negative) value = 0u - value;
  return static_cast<unsigned char>(value & 0xFF);
}

}  // namespace

std::size_t UrlDecodeTo(char* out, const char* in, std::size_t length) {
  std::size_t i = 0;
  std::size_t j = 0;  // never passes i, so `out` may be `in` or trail it
  while (i < length) {
    const char c = in[i];
    if (c == '+') {
      out[j++] = ' ';
      ++i;
      continue;
    }
    if (c != '%') {
      out[j++] = c;
      ++i;
      continue;
    }
    // An escape cut short by the end of the text reads what is there and ends the decoding.
    const std::size_t escape_end = i + 3 <= length ? i + 3 : length;
    const unsigned char byte = ScanEscapeByte(in, i + 1, escape_end);
    if (escape_end < i + 3) {
      out[j++] = static_cast<char>(byte);
      break;
    }
    // Browsers send a text area's line ends as %0D%0A; the page engine keeps them as a single
    // line feed. The second escape must be whole: one cut short by the end of the text is left
    // to decode by itself.
    if (byte == '\r' && i + 6 <= length && in[i + 3] == '%' &&
        ScanEscapeByte(in, i + 4, i + 6) == '\n') {
      out[j++] = '\n';
      i += 6;
      continue;
    }
    out[j++] = static_cast<char>(byte);
    i += 3;
  }
  const void* zero = std::memchr(out, '\0', j);
  return zero == nullptr ? j : static_cast<std::size_t>(static_cast<const char*>(zero) - out);
}

void UrlDecode(CString& text) {
  std::string& s = text.str();
  s.resize(UrlDecodeTo(s.data(), s.data(), s.size()));
}
