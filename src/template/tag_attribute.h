// CTagAttribute and CAttributeList: one attribute of a template tag, as the tokenizer read it,
// and the attributes of one tag in source order.
#pragma once

#include <cstdint>
#include <vector>

#include "collections/cstring.h"

class CCharStream;

class CTagAttribute {
 public:
  CTagAttribute() = default;

  // Back to the freshly constructed state: no name, no brace flag, empty texts.
  void Reset() {
    status_ = 1;
    brace_flag_ = 0;
    name_.Empty();
    value_.Empty();
  }

  // True once a name has been read; only such attributes are stored in a tag.
  bool HasName() const { return status_ == 0; }
  // True when the decoded value held "{", the mark of a field reference. Set by the reader
  // only; a later change of the value does not recompute it.
  bool HasBrace() const { return brace_flag_ != 0; }
  // The name as written (case kept).
  const CString& GetName() const { return name_; }
  // The value after character-reference decoding; empty when there was no "=" or no value.
  const CString& GetValue() const { return value_; }
  void SetValue(const CString& value) { value_ = value; }

 private:
  friend CCharStream& ReadAttribute(CCharStream& stream, CTagAttribute& attribute);
  friend bool ReadAttributeName(CTagAttribute& attribute, CCharStream& stream);
  friend bool ReadAttributeValue(CTagAttribute& attribute, CCharStream& stream);

  std::int32_t status_ = 1;
  std::int32_t brace_flag_ = 0;
  CString name_;
  CString value_;
};

// Names may repeat; every attribute is kept, in the order it stands in the tag.
using CAttributeList = std::vector<CTagAttribute>;
