// Fuzzes the form field split and UrlDecode with request text as a client may send it; checks
// what every later reader relies on: nothing decodes longer than it came, the slots match the
// separators, a body decoded over itself gives the same slots, and every named field can be
// found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cgi/form_field_list.h"
#include "cgi/url_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  CString decoded(text);
  UrlDecode(decoded);
  if (decoded.Length() > text.size()) std::abort();
  if (decoded.view().find('\0') != std::string_view::npos) std::abort();

  const CFormFieldList list(text);
  const std::string_view c_text = text.substr(0, text.find('\0'));
  std::size_t separators = 0;
  for (const char c : c_text) separators += (c == '&' || c == ';') ? 1 : 0;
  if (list.Size() != (c_text.empty() ? 0 : separators + 1)) std::abort();

  // A request body is decoded over itself: the slots must be the same as from a copy.
  const CFormFieldList owned = CFormFieldList::FromOwnedText(std::string(text));
  if (owned.Size() != list.Size()) std::abort();

  for (std::size_t i = 0; i < list.Size(); ++i) {
    const CNameValuePair& pair = list.At(i);
    const CNameValuePair& same = owned.At(i);
    if (same.Name() != pair.Name() || same.Value() != pair.Value()) std::abort();
    if (!pair.HasName()) {
      if (pair.HasValue()) std::abort();
      continue;
    }
    if (pair.Name()->Length() > c_text.size()) std::abort();
    if (pair.HasValue() && pair.Value()->Length() > c_text.size()) std::abort();
    bool found = false;
    const std::optional<CString> value = list.Lookup(*pair.Name(), found);
    if (!found) std::abort();
    // The first slot with this name answers; it may be this one or an earlier one.
    bool earlier = false;
    for (std::size_t k = 0; k < i; ++k) {
      earlier = earlier || (list.At(k).HasName() && *list.At(k).Name() == *pair.Name());
    }
    if (!earlier && value != pair.Value()) std::abort();
  }
  return 0;
}
