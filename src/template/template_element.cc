// CTemplateElement: copying, the late reading of a tag's attributes, the attribute walk and the
// regeneration of a tag's raw text.
#include "template/template_element.h"

#include <algorithm>
#include <utility>

#include "template/attribute_reader.h"
#include "template/char_stream.h"

namespace {

// What a tag without attributes, a comment and a text hand out as their list.
const CAttributeList kNoAttributes;

std::unique_ptr<CAttributeList> CopyList(const std::unique_ptr<CAttributeList>& list) {
  return list ? std::make_unique<CAttributeList>(*list) : nullptr;
}

}  // namespace

static_assert(sizeof(CTemplateElement) <= 64, "an element fills one cache line at most");

CTemplateElement::CTemplateElement(const CTemplateElement& other)
    : status_(other.status_),
      attributes_pending_(other.attributes_pending_),
      brace_flag_(other.brace_flag_),
      text_stale_(other.text_stale_),
      tag_name_length_(other.tag_name_length_),
      position_(other.position_),
      attributes_(CopyList(other.attributes_)),
      raw_text_(other.raw_text_) {}

CTemplateElement& CTemplateElement::operator=(const CTemplateElement& other) {
  if (this != &other) {
    status_ = other.status_;
    attributes_pending_ = other.attributes_pending_;
    brace_flag_ = other.brace_flag_;
    text_stale_ = other.text_stale_;
    next_attribute_ = kNoAttribute;
    current_attribute_ = kNoAttribute;
    tag_name_length_ = other.tag_name_length_;
    position_ = other.position_;
    attributes_ = CopyList(other.attributes_);
    raw_text_ = other.raw_text_;
  }
  return *this;
}

std::string_view CTemplateElement::GetAttributeText() const {
  const std::string_view raw = raw_text_.view();
  return raw.substr(std::min(raw.size(), std::size_t{1} + tag_name_length_));
}

void CTemplateElement::ReadAttributesFromText() const {
  attributes_pending_ = false;
  CCharStream stream(GetAttributeText());
  CAttributeList list;
  brace_flag_ = ReadTagAttributes(stream, list);
  if (!list.empty()) attributes_ = std::make_unique<CAttributeList>(std::move(list));
}

const CAttributeList& CTemplateElement::GetAttributes() const {
  ReadPendingAttributes();
  return attributes_ ? *attributes_ : kNoAttributes;
}

bool CTemplateElement::HasBraceAttributes() const {
  if (attributes_pending_) {
    // A value holds "{" only where the tag's text has one or where a numeric reference made
    // it: without either, the answer needs no attributes read.
    const std::string_view text = GetAttributeText();
    if (text.find('{') == std::string_view::npos && text.find("&#") == std::string_view::npos) {
      return false;
    }
  }
  ReadPendingAttributes();
  return brace_flag_;
}

bool CTemplateElement::StartAttributes() {
  next_attribute_ = GetAttributes().empty() ? kNoAttribute : 0;
  return next_attribute_ != kNoAttribute;
}

bool CTemplateElement::NextAttribute(CTagAttribute& out) {
  const CAttributeList& attributes = GetAttributes();
  if (next_attribute_ == kNoAttribute || next_attribute_ >= attributes.size()) return false;
  current_attribute_ = next_attribute_;
  out = attributes[current_attribute_];
  next_attribute_ =
      current_attribute_ + 1 < attributes.size() ? current_attribute_ + 1 : kNoAttribute;
  return true;
}

bool CTemplateElement::FindAttribute(std::string_view name, CTagAttribute& out) const {
  for (const CTagAttribute& attribute : GetAttributes()) {
    if (attribute.GetName().EqualsNoCase(name)) {
      out = attribute;
      return true;
    }
  }
  return false;
}

CString CTemplateElement::GetAttributeValue(std::string_view name) const {
  return CString(GetAttributeView(name));
}

std::string_view CTemplateElement::GetAttributeView(std::string_view name) const {
  for (const CTagAttribute& attribute : GetAttributes()) {
    if (attribute.GetName().EqualsNoCase(name)) return attribute.GetValue().view();
  }
  return std::string_view();
}

void CTemplateElement::SetCurrentAttributeValue(CString value) {
  SetAttributeValue(current_attribute_, std::move(value));
}

void CTemplateElement::SetAttributeValue(std::size_t index, CString value) {
  ReadPendingAttributes();
  if (!attributes_ || index >= attributes_->size()) return;
  (*attributes_)[index].SetValue(std::move(value));
  text_stale_ = true;
}

void CTemplateElement::RebuildText() { RebuildStaleText(); }

void CTemplateElement::RebuildStaleText() const {
  const CAttributeList& attributes = GetAttributes();  // pending ones come from the old text
  // Sized once: a text that grows by doubling would hold a large value's bytes twice over.
  std::size_t size = 2 + GetTagNameView().size();
  for (const CTagAttribute& attribute : attributes) {
    size += attribute.GetName().Length() + attribute.GetValue().Length() + 4;
  }
  CString text;
  text.str().reserve(size);
  text += '<';
  text += GetTagNameView();
  for (const CTagAttribute& attribute : attributes) {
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
  text_stale_ = false;
}

void CTemplateElement::WriteElement(std::FILE* out) const {
  const CString& text = GetText();
  if (!text.IsEmpty()) std::fwrite(text.data(), 1, text.Length(), out);
}
