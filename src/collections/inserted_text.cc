#include "collections/inserted_text.h"

CString MarkInsertedValue(std::string_view value) {
  CString out;
  out.str().reserve(value.size() + 4);
  out += kInsertMarkEscape;
  out += kInsertMarkBegin;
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
  out += kInsertMarkEscape;
  out += kInsertMarkEnd;
  return out;
}

bool HoldsInsertedValue(std::string_view text) {
  for (std::size_t i = text.find(kInsertMarkEscape);
       i != std::string_view::npos && i + 1 < text.size();
       i = text.find(kInsertMarkEscape, i + 2)) {
    if (text[i + 1] == kInsertMarkBegin) return true;
  }
  return false;
}

CString UnmarkInsertedValues(std::string_view text) {
  if (!MayHoldInsertMarks(text)) return CString(text);
  CString out;
  out.str().reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == kInsertMarkEscape && i + 1 < text.size()) {
      if (text[i + 1] == kInsertMarkBrace) {
        out += '{';
        ++i;
        continue;
      }
      if (text[i + 1] == kInsertMarkSelf) {
        out += kInsertMarkEscape;
        ++i;
        continue;
      }
      if (text[i + 1] == kInsertMarkBegin || text[i + 1] == kInsertMarkEnd) {
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}
