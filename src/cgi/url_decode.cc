#include "cgi/url_decode.h"

#include <cstddef>
#include <string>

namespace {

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The byte of the escape characters text[from, end), read the way a C "%x" scan reads them:
// leading white space, an optional sign, then hexadecimal digits up to the first other
// character; no digit gives 0. Browsers only send two hex digits, but hand-made requests may
// send anything, and "% A" or "%-1" must decode as they always have.
unsigned char ScanEscapeByte(const std::string& text, std::size_t from, std::size_t end) {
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

void UrlDecode(CString& text) {
  std::string& s = text.str();
  const std::size_t length = s.size();
  std::size_t i = 0;
  std::size_t j = 0;  // never passes i, so the text is decoded over itself
  while (i < length) {
    const char c = s[i];
    if (c == '+') {
      s[j++] = ' ';
      ++i;
      continue;
    }
    if (c != '%') {
      s[j++] = c;
      ++i;
      continue;
    }
    // An escape cut short by the end of the text reads what is there and ends the decoding.
    const std::size_t escape_end = i + 3 <= length ? i + 3 : length;
    const unsigned char byte = ScanEscapeByte(s, i + 1, escape_end);
    if (escape_end < i + 3) {
      s[j++] = static_cast<char>(byte);
      break;
    }
    // Browsers send a text area's line ends as %0D%0A; the page engine keeps them as a single
    // line feed. The second escape must be whole: one cut short by the end of the text is left
    // to decode by itself.
    if (byte == '\r' && i + 6 <= length && s[i + 3] == '%' &&
        ScanEscapeByte(s, i + 4, i + 6) == '\n') {
      s[j++] = '\n';
      i += 6;
      continue;
    }
    s[j++] = static_cast<char>(byte);
    i += 3;
  }
  s.resize(j);
  const std::size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
}
