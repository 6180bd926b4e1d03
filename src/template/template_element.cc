// CTemplateElement: copying, the attribute walk and the regeneration of a tag's raw text.
#include "template/template_element.h"

#include <utility>

CTemplateElement::CTemplateElement(const CTemplateElement& other)
    : status_(other.status_),
      brace_flag_(other.brace_flag_),
      tag_name_length_(other.tag_name_length_),
      attributes_(other.attributes_),
      raw_text_(other.raw_text_) {}

CTemplateElement& CTemplateElement::operator=(const CTemplateElement& other) {
  if (this != &other) {
    status_ = other.status_;
    brace_flag_ = other.brace_flag_;
    tag_name_length_ = other.tag_name_length_;
    attributes_ = other.attributes_;
    raw_text_ = other.raw_text_;
    next_attribute_ = kNoAttribute;
    current_attribute_ = kNoAttribute;
  }
  return *this;
}

void CTemplateElement::Reset() {
  status_ = 1;
  brace_flag_ = 0;
  tag_name_length_ = 0;
  attributes_.clear();
  next_attribute_ = kNoAttribute;
  current_attribute_ = kNoAttribute;
  raw_text_.Empty();
}

bool CTemplateElement::StartAttributes() {
  next_attribute_ = attributes_.empty() ? kNoAttribute : 0;
  return next_attribute_ != kNoAttribute;
}

bool CTemplateElement::NextAttribute(CTagAttribute& out) {
  if (next_attribute_ == kNoAttribute || next_attribute_ >= attributes_.size()) return false;
  current_attribute_ = next_attribute_;
  out = attributes_[current_attribute_];
  next_attribute_ =
      current_attribute_ + 1 < attributes_.size() ? current_attribute_ + 1 : kNoAttribute;
  return true;
}

bool CTemplateElement::FindAttribute(std::string_view name, CTagAttribute& out) const {
  for (const CTagAttribute& attribute : attributes_) {
    if (attribute.GetName().EqualsNoCase(name)) {
      out = attribute;
      return true;
    }
  }
  return false;
}

CString CTemplateElement::GetAttributeValue(std::string_view name) const {
  for (const CTagAttribute& attribute : attributes_) {
    if (attribute.GetName().EqualsNoCase(name)) return attribute.GetValue();
  }
  return CString();
}

void CTemplateElement::SetCurrentAttributeValue(const CString& value) {
  if (current_attribute_ == kNoAttribute || current_attribute_ >= attributes_.size()) return;
  attributes_[current_attribute_].SetValue(value);
  RebuildText();
}

void CTemplateElement::RebuildText() {
  CString text("<");
  text += GetTagNameView();
  for (const CTagAttribute& attribute : attributes_) {
    const std::string_view value = attribute.GetValue();
    text += ' ';
    text += attribute.GetName();
    text += '=';
    const bool has_double = value.find('"') != std::string_view::npos;
    const bool has_single = value.find('\'') != std::string_view::npos;
    if (!has_double) {
      text += '"';
      text += value;
      text += '"';
    } else if (!has_single) {
      text += '\'';
      text += value;
      text += '\'';
    } else {
      // Values reach here from form fields through attribute substitution. With both quote
      // kinds inside, neither can delimit the value, and between apostrophes an outside
      // apostrophe would end it early and let the rest add attributes to the tag. Between
      // double quotes, with each double quote as a reference, it cannot end early; the
      // reader decodes the reference back.
      text += '"';
      for (char c : value) {
        if (c == '"') {
          text += "&quot;";
        } else {
          text += c;
        }
      }
      text += '"';
    }
  }
  text += '>';
  raw_text_ = std::move(text);
}

void CTemplateElement::WriteElement(std::FILE* out) const {
  if (!raw_text_.IsEmpty()) std::fwrite(raw_text_.data(), 1, raw_text_.Length(), out);
}
