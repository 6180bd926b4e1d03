/*
 * Rewrites a value for the place it will be put: HTML, a URL, a JSON or script string, or a CSV
 * field. ParseEscapeMode turns a mode's name into an EscapeMode, and AppendEscaped picks the
 * writer for it; Escaped does the same into a new string. The writers go through the value byte by
 * byte and share only the hexadecimal digit table. JSON and script output comes without
 * surrounding quotes, while CSV adds its own when it needs them.
 */
#include "substitution/escape_modes.h"

#include <cstdint>

#include "collections/cstring.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Takes an unsigned byte so that both indexes stay within 0 to 15: 0xE9 gives "E9".
void AppendHexByte(unsigned char c, CString& out) {
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0F];
}

// The length of the well-formed UTF-8 character at `text[i]` (no overlong form, no surrogate,
// nothing above U+10FFFF); 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte's range depends on the lead. E0 80 would begin an overlong form, ED A0 a
  // surrogate and F4 90 a number above U+10FFFF, so those leads narrow it.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read: a character cut off by the end of the text
  // counts as malformed.
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

void AppendUnicodeEscape(unsigned code, CString& out) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0x0F];
}

void AppendJson(std::string_view value, CString& out) {
  for (std::size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8Length(value, i);
      if (length == 0) {
        // One replacement per byte that starts no character: a decoder would do the same.
        AppendUnicodeEscape(0xFFFD, out);
        // Moves on by one byte only, so a good character after a broken one survives: E2 82 41
        // gives two replacements and then "A".
        ++i;
      } else {
        out += value.substr(i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendUnicodeEscape(c, out);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

// Bytes from 0x80 up pass through unchecked, unlike in AppendJson, except for the two line
// separators.
void AppendJs(std::string_view value, CString& out) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    // U+2028 and U+2029 end a line inside a script string in older engines.
    if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(static_cast<unsigned char>(value[i + 2]) == 0xA8 ? 0x2028 : 0x2029, out);
      // Two here and one from the loop skip the three bytes of the separator.
      i += 2;
      continue;
    }
    // Both quotes and the backslash end or change the string; "<", ">" and "&" could close the
    // script element or open a comment in it, which the string's quotes do not stop.
    if (c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '`' ||
        c == '/' || c < 0x20 || c == 0x7F) {
      // Always two digits follow, so the next character of the value cannot be read as part of the
      // escape: "<b" gives \x3Cb.
      out += "\\x";
      AppendHexByte(c, out);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// A value with no special character, the empty one included, is written without quotes; a"b
// becomes "a""b", and line breaks stay as they are inside the quotes.
void AppendCsv(std::string_view value, CString& out) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// One pass over the input, so the "&" of an entity just written is not escaped again.
void AppendHtml(std::string_view value, CString& out) {
  for (const char c : value) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

// The names "html" and "none" give no mode here; a caller that wants kHtml or kNone has to choose
// it itself.
std::optional<EscapeMode> ParseEscapeMode(std::string_view name) {
  if (EqualsIgnoreCase(name, "url")) return EscapeMode::kUrl;
  if (EqualsIgnoreCase(name, "json")) return EscapeMode::kJson;
  if (EqualsIgnoreCase(name, "csv")) return EscapeMode::kCsv;
  if (EqualsIgnoreCase(name, "js")) return EscapeMode::kJs;
  return std::nullopt;
}

// Text already in `out` stays. `value` must not be a view into `out`, which grows while `value` is
// still being read.
void AppendEscaped(std::string_view value, EscapeMode mode, CString& out) {
  switch (mode) {
    case EscapeMode::kHtml:
      AppendHtml(value, out);
      return;
    case EscapeMode::kNone:
      out += value;
      return;
    case EscapeMode::kUrl:
      // Works on bytes, not characters: a space gives %20, and a two-byte character C3 A9 gives
      // %C3%A9.
      for (const char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (IsUnreserved(u)) {
          out += c;
        } else {
          out += '%';
          AppendHexByte(u, out);
        }
      }
      return;
    case EscapeMode::kJson:
      AppendJson(value, out);
      return;
    case EscapeMode::kCsv:
      AppendCsv(value, out);
      return;
    case EscapeMode::kJs:
      AppendJs(value, out);
      return;
  }
}

CString Escaped(std::string_view value, EscapeMode mode) {
  CString out;
  AppendEscaped(value, mode, out);
  return out;
}
