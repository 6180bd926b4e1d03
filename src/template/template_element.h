// CTemplateElement: one piece of a template or page exactly as it stood in the source (a tag
// with its name and attributes, a comment, or a run of text), and CElementList, a sequence of
// them. Elements are values: every walk and lookup hands out copies.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "collections/cstring.h"
#include "template/source_position.h"
#include "template/tag_attribute.h"

// There is no kind field: a tag has a non-empty tag name (an end tag's name keeps its "/"); a
// comment's raw text begins with "<!"; a text run's raw text never does, and a "<" in a text
// run read from a template is followed by a byte that opens no tag or comment, or ends the
// input.
class CTemplateElement {
 public:
  // Incomplete and empty.
  CTemplateElement() = default;
  // A complete element without a tag name holding `text` as its raw text: a text run or a
  // comment as the tokenizer read it, generated text and messages.
  explicit CTemplateElement(CString text) : status_(0), raw_text_(std::move(text)) {}

  // A copy is independent of its source and has no attribute walk in progress.
  CTemplateElement(const CTemplateElement& other);
  CTemplateElement& operator=(const CTemplateElement& other);
  // A moved-from element is reset: its name length must never outlive the raw text it
  // points into.
  CTemplateElement(CTemplateElement&& other) noexcept { *this = std::move(other); }
  CTemplateElement& operator=(CTemplateElement&& other) noexcept {
    if (this == &other) return *this;
    status_ = other.status_;
    attributes_pending_ = other.attributes_pending_;
    brace_flag_ = other.brace_flag_;
    text_stale_ = other.text_stale_;
    tag_name_length_ = other.tag_name_length_;
    position_ = other.position_;
    next_attribute_ = other.next_attribute_;
    current_attribute_ = other.current_attribute_;
    attributes_ = std::move(other.attributes_);
    raw_text_ = std::move(other.raw_text_);
    other.Reset();
    return *this;
  }

  // Incomplete, no flag; tag name, attributes and raw text emptied. Inline: every read of an
  // element starts with it.
  void Reset() {
    status_ = 1;
    attributes_pending_ = false;
    brace_flag_ = false;
    text_stale_ = false;
    next_attribute_ = kNoAttribute;
    current_attribute_ = kNoAttribute;
    tag_name_length_ = 0;
    position_ = CSourcePosition();
    attributes_.reset();
    raw_text_.Empty();
  }

  // What a read makes of the element, in place: the reader hands over the bytes it took as a
  // view of its input, and they are copied once, into the storage the raw text already has.
  // A large template is read into the slots of its list, and a loop reads into one element
  // again and again; a finished element handed over would cost a move per element.
  //
  // A complete element without a tag name: a text run or a comment, byte for byte.
  void AssignText(std::string_view text) {
    Reset();
    raw_text_.Append(text.data(), text.size());
    status_ = 0;
  }
  // A complete tag: `raw_text` runs from its "<" through the first ">", and its name is the
  // `name_length` bytes after the "<". Its attributes are read from the rest of the raw text
  // when they are first asked for.
  // REQUIRES: 1 <= name_length <= kMaxTagNameBytes, and the raw text holds "<", the name and at
  // least one more byte.
  void AssignTag(std::string_view raw_text, std::size_t name_length) {
    assert(name_length >= 1 && name_length <= kMaxTagNameBytes &&
           1 + name_length < raw_text.size() && raw_text[0] == '<');
    AssignText(raw_text);
    tag_name_length_ = static_cast<std::uint32_t>(name_length);
    attributes_pending_ = true;
  }
  // The longest tag name an element holds (the tokenizer ends a longer one there): its length
  // is kept in 32 bits, so that the position fits the element's 64 bytes.
  static constexpr std::size_t kMaxTagNameBytes = UINT32_MAX;

  // Where the element stood in its template; kept by copies and by RebuildText, cleared by
  // Reset (and so by every read: the loader sets it after reading the element).
  const CSourcePosition& GetPosition() const { return position_; }
  void SetPosition(const CSourcePosition& position) { position_ = position; }

  // The tag name is kept as a part of the raw text (a tag's raw text always begins with "<"
  // and its name, also after RebuildText, and also while a rebuild is still due): a smaller
  // element is less fresh memory to fill when a large template loads.
  CString GetTagName() const { return CString(GetTagNameView()); }
  std::string_view GetTagNameView() const {
    return std::string_view(raw_text_.data() + (tag_name_length_ == 0 ? 0 : 1), tag_name_length_);
  }
  // The raw text: exactly the source's bytes, until RebuildText regenerates it (or a changed
  // attribute value had it regenerated: then it is rebuilt here, when first asked for).
  const CString& GetText() const {
    if (text_stale_) RebuildStaleText();
    return raw_text_;
  }
  bool IsComplete() const { return status_ == 0; }
  // True when an attribute's value held "{" as read.
  bool HasBraceAttributes() const;
  const CAttributeList& GetAttributes() const;

  // Attribute walk: StartAttributes, then NextAttribute until it returns false. At the end
  // NextAttribute leaves `out` unchanged.
  bool StartAttributes();
  bool NextAttribute(CTagAttribute& out);
  // The first attribute whose name equals `name` ignoring ASCII case; the walk is not touched.
  bool FindAttribute(std::string_view name, CTagAttribute& out) const;
  // Empty both for an absent attribute and for an empty value.
  CString GetAttributeValue(std::string_view name) const;
  // The same without a copy, valid while the element's attributes stay as they are.
  std::string_view GetAttributeView(std::string_view name) const;
  // Replaces the value of the attribute NextAttribute returned last; the raw text is rebuilt
  // (when next asked for) and the brace flags stay as read. Without such an attribute nothing
  // changes.
  void SetCurrentAttributeValue(CString value);
  // Replaces the value of attribute `index` of GetAttributes(); the raw text is rebuilt when
  // next asked for. A value that goes into a statement or a mail, or an element the page drops,
  // is never written out as a tag: its text, as large as its values, is never built, and a
  // copy of the element copies the small text it was read with.
  void SetAttributeValue(std::size_t index, CString value);
  // Regenerates the raw text from the tag name and the attributes.
  void RebuildText();
  // Writes the raw text and nothing else.
  void WriteElement(std::FILE* out) const;
  // The raw text (GetText) handed over; the element is left reset, as a moved-from one.
  CString TakeText() {
    (void)GetText();
    CString text = std::move(raw_text_);
    Reset();
    return text;
  }

 private:
  static constexpr std::uint32_t kNoAttribute = static_cast<std::uint32_t>(-1);

  void ReadPendingAttributes() const {
    if (attributes_pending_) ReadAttributesFromText();
  }
  void ReadAttributesFromText() const;
  std::string_view GetAttributeText() const;
  // The raw text regenerated (RebuildText); behind GetText when a changed value made it due.
  void RebuildStaleText() const;

  // A tag's attributes are read from its raw text (after the name, through the ">") when they
  // are first asked for, not when the tag is read: most tags of a page (the HTML ones without
  // a field reference) go to the page by their raw text alone, and building their lists was
  // most of the cost of loading a template. Reading them late gives the same list, since it
  // depends on those bytes only, and the raw text does not change before (RebuildText reads
  // them first). From then on the list is the element's own, whatever happens to the raw
  // text. The reading hides behind const accessors; an element belongs to one thread, like
  // its document.
  //
  // The fields fill 64 bytes: a large template's list is tens of megabytes of fresh memory,
  // and faulting it in is a good part of loading in a new process. So the status and the
  // flags are bytes, the name length 32 bits, and the list is held apart (null when there are
  // no attributes or they are pending).
  std::int8_t status_ = 1;
  mutable bool attributes_pending_ = false;
  mutable bool brace_flag_ = false;  // valid once the attributes are not pending
  // The raw text is that of the attributes before a value changed: its tag name still holds,
  // the rest is rebuilt when asked for. Never set while attributes are pending.
  mutable bool text_stale_ = false;
  std::uint32_t tag_name_length_ = 0;  // the name is raw_text_[1, 1 + length)
  std::uint32_t next_attribute_ = kNoAttribute;
  std::uint32_t current_attribute_ = kNoAttribute;
  CSourcePosition position_;
  mutable std::unique_ptr<CAttributeList> attributes_;
  mutable CString raw_text_;
};

// An ordered list of elements held by value: appending copies, copying the list copies every
// element.
using CElementList = std::vector<CTemplateElement>;
