/*
 * The public lookups share one linear walk in insertion order, Find, and differ in how they report
 * a miss: false, -1 or nullopt.
 */
#include "collections/name_value_array.h"

// The result points into pairs_, so adding or removing pairs may leave it dangling.
const CString* CNameValueArray::Find(std::string_view name) const {
  for (const CNameValuePair& pair : pairs_) {
    if (pair.IsWhole() && pair.Name()->view() == name) return &*pair.Value();
  }
  return nullptr;
}

bool CNameValueArray::LookupValue(std::string_view name, CString& out) const {
  const CString* value = Find(name);
  if (value == nullptr) return false;
  out = *value;
  return true;
}

long CNameValueArray::GetValueLength(std::string_view name) const {
  const CString* value = Find(name);
  return value == nullptr ? -1 : static_cast<long>(value->Length());
}

std::optional<CString> CNameValueArray::DuplicateValue(std::string_view name) const {
  const CString* value = Find(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}
