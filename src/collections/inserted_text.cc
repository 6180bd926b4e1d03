/*
 * Marking and unmarking are inverse passes over the bytes, one left to right each; marking "a{"
 * gives ESC 0x03 a ESC 0x01, five bytes.
 */
#include "collections/inserted_text.h"

CString MarkInsertedValue(std::string_view value) {
  CString out;
  if (value.empty()) return out;
  // Exact for a value without "{" or ESC; each of those adds one byte more.
  out.str().reserve(value.size() + 2);
  out += kInsertMarkEscape;
  out += kInsertMarkStart;
  for (const char c : value) {
    if (c == '{') {
      out += kInsertMarkEscape;
      out += kInsertMarkBrace;
    } else if (c == kInsertMarkEscape) {
      out += kInsertMarkEscape;
      out += kInsertMarkSelf;
    } else {
      out += c;
    }
  }
  return out;
}

CString UnmarkInsertedValues(std::string_view text) {
  if (!MayHoldInsertMarks(text)) return CString(text);
  CString out;
  out.str().reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == kInsertMarkEscape && i + 1 < text.size()) {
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
        // Leaves only the switch: an ESC before any other byte is copied as it stands, and that
        // byte is then read by itself.
        default:
          break;
      }
    }
    out += c;
  }
  return out;
}
