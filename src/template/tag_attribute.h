// CTagAttribute and CAttributeList: one attribute of a template tag, as the attribute reader read
// it, and the attributes of one tag in source order.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "collections/cstring.h"

class CTagAttribute {
 public:
  // No name: what the reader leaves where a tag's attribute list ends.
  CTagAttribute() = default;
  // An attribute with a name (see Assign).
  CTagAttribute(std::string_view name, std::string_view value, bool brace) {
    Assign(name, value, brace);
  }

  // Gives the attribute a name and a value, in place. `brace` is the reader's mark that the
  // value, read whole and decoded, held "{" (a field reference); it stays as given whatever
  // the value becomes.
  void Assign(std::string_view name, std::string_view value, bool brace) {
    status_ = 0;
    brace_flag_ = brace ? 1 : 0;
    name_.Empty();
    name_ += name;
    value_.Empty();
    value_ += value;
  }

  // Back to the freshly constructed state: no name, no brace flag, empty texts.
  void Reset() {
    status_ = 1;
    brace_flag_ = 0;
    name_.Empty();
    value_.Empty();
  }

  // True once a name has been read; only such attributes are stored in a tag.
  bool HasName() const { return status_ == 0; }
  // True when the decoded value held "{", the mark of a field reference, as read; a later
  // change of the value does not recompute it.
  bool HasBrace() const { return brace_flag_ != 0; }
  // The name as written (case kept).
  const CString& GetName() const { return name_; }
  // The value after character-reference decoding; empty when there was no "=" or no value.
  const CString& GetValue() const { return value_; }
  void SetValue(CString value) { value_ = std::move(value); }

 private:
  std::int32_t status_ = 1;
  std::int32_t brace_flag_ = 0;
  CString name_;
  CString value_;
};

// Names may repeat; every attribute is kept, in the order it stands in the tag.
using CAttributeList = std::vector<CTagAttribute>;
