// The attribute reader. Names and values are taken as runs of the tag's text and copied once,
// into the attribute: a large template's tags are read here, the first time anyone asks.
#include "template/attribute_reader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "collections/inserted_text.h"

namespace {

// Bounds of the reference candidates DecodeEntities accepts: everything after "&#" up to the
// first ";". A longer one is no reference; the bound also keeps decoding linear in the value.
constexpr std::size_t kMaxNumericCandidateChars = 67;
// Attributes of one tag gathered before the list is allocated; more go on growing the list.
constexpr std::size_t kLocalAttributes = 4;

void SkipWhiteSpace(CCharStream& stream) { (void)stream.TakeWhile(IsWhiteSpace); }

// White space, then a name starting with a letter; false without one.
bool ReadAttributeName(CCharStream& stream, std::string_view& name) {
  if (stream.IsFailed()) return false;
  SkipWhiteSpace(stream);
  char c;
  if (!stream.Look(c) || !IsLetter(c)) return false;
  // The letter is a name character too: the name is one run.
  const char* start = stream.Mark();
  (void)stream.TakeWhile(IsNameChar);
  name = stream.TakenSince(start);
  return true;
}

// White space, "=", white space and a value as it stands, still to be decoded; true when the
// value was read whole. False with `value` empty when no "=" follows; false with the rest of
// the text when a quote is not closed.
bool ReadAttributeValue(CCharStream& stream, std::string_view& value) {
  if (stream.IsFailed()) return false;
  SkipWhiteSpace(stream);
  if (!stream.LookIs('=')) return false;
  char c;
  stream.Take(c);
  SkipWhiteSpace(stream);
  if (!stream.Take(c)) return false;
  bool read;
  const char* start;
  if (c == '\'' || c == '"') {
    start = stream.Mark();
    read = stream.TakeRun(c, false);
  } else {
    stream.PutBack();
    start = stream.Mark();
    read = stream.TakeWhile([](char v) { return !IsValueEnd(v); });
  }
  value = stream.TakenSince(start);
  if (!read) return false;
  stream.Take(c);  // the closing quote, or the white space or ">" that ended the value
  return true;
}

bool NeedsDecoding(std::string_view value) {
  for (char c : value) {
    if (c == '&' || IsControlSpace(c)) return true;
  }
  return false;
}

}  // namespace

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
  std::string_view name;
  if (!ReadAttributeName(stream, name)) {
    attribute.Reset();
    return stream;
  }
  // A name is enough to keep the attribute, whatever happens to its value; only a value read
  // whole is decoded, and only such a value can mark a field reference.
  std::string_view value;
  const bool whole = !stream.IsFailed() && ReadAttributeValue(stream, value);
  CString decoded;
  if (whole && NeedsDecoding(value)) {
    decoded = CString(value);
    DecodeEntities(decoded);
    value = decoded.view();
  }
  const bool brace = whole && value.find('{') != std::string_view::npos;
  // Copied once, into the storage the attribute has: the reader fills one array of them.
  attribute.Assign(name, value, brace);
  return stream;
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
          // The value is in the engine's form (collections/inserted_text.h), as the template
          // is: an ESC byte is written as its mark. The reference is longer than both.
          if (byte == static_cast<unsigned char>(kInsertMarkEscape)) s[w++] = kInsertMarkSelf;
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
