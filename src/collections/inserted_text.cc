/*
 * Converts text to and from the ESC-mark form by single left-to-right scans that append to a
 * caller's CString. Outer text gets only its ESC bytes marked, while inserted values also get a
 * start mark and marked braces; one decoder undoes both. The functions returning a CString wrap
 * the appending ones around a fresh buffer.
 */
#include "collections/inserted_text.h"

namespace {

// Appends `value` marked; `encoded` says whether its ESC bytes already begin marks.
void AppendMarked(std::string_view value, bool encoded, CString& out) {
  if (value.empty()) return;
  // The 2 covers the start mark only; each brace or ESC marked below adds one byte more.
  out.str().reserve(out.Length() + value.size() + 2);
  out += kInsertMarkEscape;
  out += kInsertMarkStart;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '{') {
      out += kInsertMarkEscape;
      out += kInsertMarkBrace;
    } else if (c != kInsertMarkEscape) {
      out += c;
    } else if (encoded && i + 1 < value.size()) {
      // The pair is copied whole and its second byte skipped, so ESC 0x02 stays as it is. An ESC
      // in last place has no partner and is marked as a plain one.
      out += c;
      out += value[++i];
    } else {
      out += kInsertMarkEscape;
      out += kInsertMarkSelf;
    }
  }
}

}  // namespace

void AppendOuterText(std::string_view text, CString& out) {
  std::size_t escape = text.find(kInsertMarkEscape);
  if (escape == std::string_view::npos) {
    out += text;
    return;
  }
  while (escape != std::string_view::npos) {
    // The piece includes the ESC itself, so "a ESC b" becomes "a ESC", 0x02, "b".
    out += text.substr(0, escape + 1);
    out += kInsertMarkSelf;
    text.remove_prefix(escape + 1);
    escape = text.find(kInsertMarkEscape);
  }
  out += text;
}

CString EncodeOuterText(std::string_view text) {
  CString out;
  AppendOuterText(text, out);
  return out;
}

CString MarkInsertedValue(std::string_view value) {
  CString out;
  AppendMarked(value, /*encoded=*/false, out);
  return out;
}

CString MarkEncodedValue(std::string_view value) {
  CString out;
  AppendMarked(value, /*encoded=*/true, out);
  return out;
}

void AppendMarkEncodedValue(std::string_view value, CString& out) {
  AppendMarked(value, /*encoded=*/true, out);
}

CString UnmarkInsertedValues(std::string_view text) {
  if (!MayHoldInsertMarks(text)) return CString(text);
  CString out;
  AppendUnmarkedInsertedValues(text, out);
  return out;
}

void AppendUnmarkedInsertedValues(std::string_view text, CString& out) {
  if (!MayHoldInsertMarks(text)) {
    out += text;
    return;
  }
  out.str().reserve(out.Length() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == kInsertMarkEscape && i + 1 < text.size()) {
      // Decoded bytes are not scanned again: ESC 0x02 0x01 gives ESC 0x01, not a brace. An ESC
      // before any other byte is copied unchanged.
      switch (text[i + 1]) {
        case kInsertMarkBrace:
          out += '{';
          ++i;
          continue;
        case kInsertMarkSelf:
          out += kInsertMarkEscape;
          ++i;
          continue;
        case kInsertMarkStart:
          ++i;
          continue;
        default:
          break;
      }
    }
    out += c;
  }
}
