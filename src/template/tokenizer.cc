// The template tokenizer. Reading is single-pass over the stream and never backs up by more
// than one byte. Runs of bytes are appended in one piece: NUL bytes are kept like any other
// byte, so the raw texts of a template's elements are exactly its bytes.
#include "template/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Bounds of the reference candidates DecodeEntities accepts: everything after "&#" up to the
// first ";". A longer one is no reference; the bound also keeps decoding linear in the value.
constexpr std::size_t kMaxNumericCandidateChars = 67;
// Attributes of one tag gathered before the list is allocated; more go on growing the list.
constexpr std::size_t kLocalAttributes = 4;

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Tab, line feed, vertical tab, form feed, carriage return.
bool IsControlSpace(char c) { return c >= 9 && c <= 13; }
bool IsWhiteSpace(char c) { return c == ' ' || IsControlSpace(c); }

void SkipWhiteSpace(CCharStream& stream) { (void)stream.SkipWhile(IsWhiteSpace); }

}  // namespace

CCharStream& ReadElement(CCharStream& stream, CTemplateElement& element) {
  if (stream.IsFailed()) return stream;
  char c = '\0';
  stream.Take(c);  // at the end of the input the stream fails and `c` stays a NUL byte
  if (c != '<') {
    stream.PutBack();
    ReadText(element, stream);
  } else if (stream.LookIs('!')) {
    stream.PutBack();
    ReadComment(element, stream);
  } else {
    stream.PutBack();
    ReadTag(element, stream);
  }
  return stream;
}

bool ReadUntil(CCharStream& stream, char delim, bool keep_delim, CString& out) {
  return stream.ReadRun(delim, keep_delim, out);
}

void ReadText(CTemplateElement& element, CCharStream& stream) {
  element.Reset();
  if (ReadUntil(stream, '<', false, element.raw_text_)) element.status_ = 0;
}

void ReadComment(CTemplateElement& element, CCharStream& stream) {
  element.Reset();
  CString& text = element.raw_text_;
  // The opener: at most four bytes, cut short by a line feed, so that "<!" and a line break
  // make an ordinary declaration.
  if (!stream.ReadChunk(4, '\n', text)) return;
  if (text.view() != "<!--") {
    if (ReadUntil(stream, '>', true, text)) element.status_ = 0;
    return;
  }
  // Hyphens are consumed in pairs: two followed by ">" close the comment, so after an odd run
  // of hyphens the ">" does not close it.
  char c = 0;
  for (;;) {
    if (!stream.ReadRun('-', false, text)) return;
    stream.Take(c);
    text += c;
    if (!stream.LookIs('-')) continue;
    stream.Take(c);
    text += c;
    if (!stream.LookIs('>')) continue;
    stream.Take(c);
    text += c;
    element.status_ = 0;
    return;
  }
}

void ReadTag(CTemplateElement& element, CCharStream& stream) {
  element.Reset();
  CString& text = element.raw_text_;
  // Quotes do not protect a ">": the tag ends at the first one.
  if (!ReadUntil(stream, '>', true, text)) return;
  const std::string_view raw = text.view();
  const std::size_t first = raw.empty() ? 0 : 1;
  if (first >= raw.size()) return;
  const char lead = raw[first];
  if (!IsLetter(lead) && lead != '/') return;
  std::size_t name_end = first + 1;
  while (name_end < raw.size() && IsNameChar(raw[name_end])) ++name_end;
  element.tag_name_length_ = name_end - first;
  element.attributes_pending_ = true;  // read from the raw text when first asked for
  element.status_ = 0;
}

bool ReadTagAttributes(CCharStream& stream, CAttributeList& list) {
  list.clear();
  // The attributes are gathered in a small local array first, so that the list of a usual tag
  // is allocated once, at its final size.
  std::array<CTagAttribute, kLocalAttributes> local;
  std::size_t count = 0;
  CTagAttribute overflow;
  bool any_brace = false;
  for (;;) {
    CTagAttribute& attribute = count < local.size() ? local[count] : overflow;
    ReadAttribute(stream, attribute);
    if (!attribute.HasName()) break;
    if (attribute.HasBrace()) any_brace = true;
    if (count < local.size()) {
      ++count;
      continue;
    }
    if (list.empty()) {
      list.reserve(2 * local.size());
      std::move(local.begin(), local.end(), std::back_inserter(list));
    }
    list.push_back(std::move(overflow));
  }
  if (list.empty() && count > 0) {
    list.reserve(count);
    std::move(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(count),
              std::back_inserter(list));
  }
  return any_brace;
}

CCharStream& ReadAttribute(CCharStream& stream, CTagAttribute& attribute) {
  attribute.Reset();
  if (ReadAttributeName(attribute, stream) && !stream.IsFailed()) {
    // A name is enough to keep the attribute, whatever happens to its value.
    (void)ReadAttributeValue(attribute, stream);
  }
  return stream;
}

bool ReadAttributeName(CTagAttribute& attribute, CCharStream& stream) {
  if (stream.IsFailed()) return false;
  SkipWhiteSpace(stream);
  char c;
  if (!stream.Look(c) || !IsLetter(c)) return false;
  // The letter is a name character too: the name is one run.
  (void)stream.ReadWhile(IsNameChar, attribute.name_);
  attribute.status_ = 0;
  return true;
}

bool ReadAttributeValue(CTagAttribute& attribute, CCharStream& stream) {
  if (stream.IsFailed()) return false;
  SkipWhiteSpace(stream);
  if (!stream.LookIs('=')) return false;
  char c;
  stream.Take(c);
  SkipWhiteSpace(stream);
  if (!stream.Take(c)) return false;
  bool read;
  if (c == '\'' || c == '"') {
    read = ReadUntil(stream, c, false, attribute.value_);
  } else {
    stream.PutBack();
    read = ReadUntilMatch(stream, IsValueEnd, false, attribute.value_);
  }
  // An unclosed quote: the value keeps the rest of the tag text undecoded, and the stream has
  // failed, so this attribute is the tag's last.
  if (!read) return false;
  stream.Take(c);  // the closing quote, or the white space or ">" that ended the value
  DecodeEntities(attribute.value_);
  if (attribute.value_.view().find('{') != std::string_view::npos) attribute.brace_flag_ = 1;
  return true;
}

void DecodeEntities(CString& text) {
  std::string& s = text.str();
  const std::size_t size = s.size();
  // Most values hold nothing to decode: leave them untouched.
  std::size_t r = 0;
  while (r < size && s[r] != '&' && !IsControlSpace(s[r])) ++r;
  std::size_t w = r;
  while (r < size) {
    const char c = s[r];
    if (IsControlSpace(c)) {
      ++r;
      continue;
    }
    if (c != '&') {
      s[w++] = c;
      ++r;
      continue;
    }
    const std::string_view after(s.data() + r + 1, size - r - 1);
    // A named reference is only one of these four, spelled exactly; any other "&" followed by
    // a letter is written alone and the rest decoded normally.
    struct CNamed {
      std::string_view name;
      char byte;
    };
    static constexpr CNamed kNamed[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}};
    bool decoded = false;
    for (const CNamed& named : kNamed) {
      if (after.starts_with(named.name)) {
        s[w++] = named.byte;
        r += 1 + named.name.size();
        decoded = true;
        break;
      }
    }
    if (!decoded && after.size() >= 2 && after[0] == '#' && IsDigit(after[1])) {
      const std::size_t limit = std::min(after.size(), kMaxNumericCandidateChars + 2);
      const std::size_t semicolon = after.substr(0, limit).find(';');
      if (semicolon != std::string_view::npos) {
        // The byte is the low 8 bits of the number its leading digits spell, computed exactly.
        unsigned byte = 0;
        for (std::size_t i = 1; i < semicolon && IsDigit(after[i]); ++i) {
          byte = (byte * 10 + static_cast<unsigned>(after[i] - '0')) & 0xFF;
        }
        // A NUL byte would cut the value short where it stands: such a reference is kept as
        // written instead.
        if (byte != 0) {
          s[w++] = static_cast<char>(byte);
          r += 1 + semicolon + 1;
          decoded = true;
        }
      }
    }
    if (!decoded) {
      s[w++] = '&';
      ++r;
    }
  }
  s.resize(w);
}
