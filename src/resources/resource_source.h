// CResourceSource: an open resource module, as the loader sees it. It stands where a Windows
// build would call LoadLibraryA/LoadStringA/FreeLibrary: opening is constructing a source (see
// resource_module.h), LoadString reads one numbered string, and releasing is destroying it.
#pragma once

#include <map>
#include <utility>

#include "collections/cstring.h"

class CResourceSource {
 public:
  virtual ~CResourceSource() = default;
  // The text of string `id`, whole (not cut to any buffer); empty when the module has no such
  // string or an empty one, which the loader treats alike.
  virtual CString LoadString(int id) const = 0;
};

// A module held as a table from number to text: what a resource script reads into, and the
// module that tests make up.
class CStringTableSource : public CResourceSource {
 public:
  CStringTableSource() = default;
  explicit CStringTableSource(std::map<int, CString> strings) : strings_(std::move(strings)) {}

  CString LoadString(int id) const override {
    const auto it = strings_.find(id);
    return it == strings_.end() ? CString() : it->second;
  }
  void Set(int id, CString text) { strings_[id] = std::move(text); }
  void Erase(int id) { strings_.erase(id); }
  const std::map<int, CString>& Strings() const { return strings_; }

 private:
  std::map<int, CString> strings_;
};
