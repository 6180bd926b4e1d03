#include "cgi/form_field_list.h"

#include <algorithm>

#include "cgi/url_decode.h"

namespace {

bool IsFieldSeparator(char c) { return c == '&' || c == ';'; }

CString Decoded(std::string_view text) {
  CString decoded(text);
  UrlDecode(decoded);
  return decoded;
}

// One "name=value" piece. The separators are found before decoding, so an encoded "=" stays
// part of the name or value.
void ParsePiece(std::string_view piece, CNameValuePair& pair) {
  const std::size_t equals = piece.find('=');
  if (equals == 0) return;  // no name: the slot stays empty and the value is ignored
  pair.SetName(Decoded(piece.substr(0, equals)));
  if (equals == std::string_view::npos || equals + 1 == piece.size()) return;  // no value
  pair.SetValue(Decoded(piece.substr(equals + 1)));
}

}  // namespace

CFormFieldList::CFormFieldList(std::string_view text) {
  const std::size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  raw_text_ = CString(text);
  if (text.empty()) return;

  // Slots are counted per separator but filled per piece, so adjacent or trailing separators
  // leave the last slots empty.
  pairs_.resize(
      1 + static_cast<std::size_t>(std::count_if(text.begin(), text.end(), IsFieldSeparator)));
  std::size_t slot = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (IsFieldSeparator(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !IsFieldSeparator(text[end])) ++end;
    ParsePiece(text.substr(pos, end - pos), pairs_[slot++]);
    pos = end;
  }
}

std::optional<CString> CFormFieldList::Lookup(std::string_view name, bool& found) const {
  for (const CNameValuePair& pair : pairs_) {
    if (pair.HasName() && pair.Name()->view() == name) {
      found = true;
      return pair.Value();
    }
  }
  return std::nullopt;
}
