// CFormFieldList: the decoded form fields of a request (query string or request body), in text
// order. Unlike a CNameValueArray, a field may have a name and no value ("flag" or "flag=").
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "collections/cstring.h"
#include "collections/name_value_array.h"

class CFormFieldList {
 public:
  // Splits `text` at "&" and ";" and decodes each name and value. The text ends at its first
  // zero byte, as every C text does. An empty text gives a list with no slots.
  explicit CFormFieldList(std::string_view text);

  // The value of the first field, in text order, named exactly `name` (case-sensitive). When one
  // matches, sets `found` to true; the value is none when the field had none. When nothing
  // matches, gives none and leaves `found` as it was.
  std::optional<CString> Lookup(std::string_view name, bool& found) const;

  // One slot per separator plus one; slots after the last field stay empty (no name).
  std::size_t Size() const { return pairs_.size(); }
  const CNameValuePair& At(std::size_t i) const { return pairs_[i]; }
  // The text the list was built from, as given (up to its first zero byte).
  const CString& GetRawText() const { return raw_text_; }

 private:
  CString raw_text_;
  std::vector<CNameValuePair> pairs_;
};
