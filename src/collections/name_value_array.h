// CNameValuePair and CNameValueArray: (name, value) texts with exact-name lookup, used for the
// cookies, the environment snapshot and the command-line pairs of a request.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "collections/cstring.h"

// A pair holds a name and a value, each possibly absent. Copying keeps a pair only when it is
// whole (name and value), so a pair stored in a CNameValueArray is either whole or empty; the
// form parser fills pairs directly and may leave a name without a value.
class CNameValuePair {
 public:
  CNameValuePair() = default;
  // Empty texts are stored as absent.
  CNameValuePair(std::string_view name, std::string_view value) { Set(name, value); }
  CNameValuePair(const CNameValuePair& other) { CopyFrom(other); }
  CNameValuePair& operator=(const CNameValuePair& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  CNameValuePair(CNameValuePair&&) = default;
  CNameValuePair& operator=(CNameValuePair&&) = default;

  void Set(std::string_view name, std::string_view value) {
    name_ = name.empty() ? std::nullopt : std::optional<CString>(CString(name));
    value_ = value.empty() ? std::nullopt : std::optional<CString>(CString(value));
  }
  void SetName(std::optional<CString> name) { name_ = std::move(name); }
  void SetValue(std::optional<CString> value) { value_ = std::move(value); }

  bool HasName() const { return name_.has_value(); }
  bool HasValue() const { return value_.has_value(); }
  bool IsWhole() const { return HasName() && HasValue(); }
  const std::optional<CString>& Name() const { return name_; }
  const std::optional<CString>& Value() const { return value_; }

 private:
  void CopyFrom(const CNameValuePair& other) {
    if (other.IsWhole()) {
      name_ = other.name_;
      value_ = other.value_;
    } else {
      name_.reset();
      value_.reset();
    }
  }

  std::optional<CString> name_;
  std::optional<CString> value_;
};

class CNameValueArray {
 public:
  // Appends one slot; it stays empty (and can never be found) unless both texts are non-empty.
  void AddPair(std::string_view name, std::string_view value) { pairs_.emplace_back(name, value); }

  // The first whole pair whose name equals `name` byte for byte: copies its value into `out`.
  bool LookupValue(std::string_view name, CString& out) const;
  // Length of that value, or -1 when nothing matches.
  long GetValueLength(std::string_view name) const;
  std::optional<CString> DuplicateValue(std::string_view name) const;

  std::size_t Size() const { return pairs_.size(); }
  const CNameValuePair& At(std::size_t i) const { return pairs_[i]; }
  void RemoveAll() {
    pairs_.clear();
    pairs_.shrink_to_fit();
  }

 private:
  const CString* Find(std::string_view name) const;

  std::vector<CNameValuePair> pairs_;
};
