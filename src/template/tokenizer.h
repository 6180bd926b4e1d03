// The template tokenizer: reads one element at a time (a text run, a comment or a tag with its
// attributes) from a CCharStream. It reads text into elements and nothing else: it does not
// look at nesting and knows no keywords. No failure produces a message; a read that cannot
// complete leaves the element incomplete, which is how a reading loop learns where to stop.
#pragma once

#include "collections/cstring.h"
#include "template/char_stream.h"
#include "template/tag_attribute.h"
#include "template/template_element.h"

// Character classes of the C locale on byte values; bytes 128 to 255 are in none. Inline, as
// they run once per byte of every name and value.
// Letter, digit, "." or "-".
inline bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}
// White space (space, tab, line feed, vertical tab, form feed, carriage return) or ">".
inline bool IsValueEnd(char c) { return c == ' ' || (c >= 9 && c <= 13) || c == '>'; }

// Reads the next element of any kind. On a stream that has already failed the element is left
// exactly as it was.
CCharStream& ReadElement(CCharStream& stream, CTemplateElement& element);
// A text run up to (not including) the next "<"; incomplete when no "<" follows.
void ReadText(CTemplateElement& element, CCharStream& stream);
// REQUIRES: the stream is at "<!".
void ReadComment(CTemplateElement& element, CCharStream& stream);
// REQUIRES: the stream is at "<".
void ReadTag(CTemplateElement& element, CCharStream& stream);

// Reads attributes until no name starting with a letter follows, from a tag's text after its
// name (through its ">"), into `list`, emptied first; true when one has its brace flag set.
// A tag that ReadTag completed reads its attributes this way on first need.
bool ReadTagAttributes(CCharStream& stream, CAttributeList& list);
CCharStream& ReadAttribute(CCharStream& stream, CTagAttribute& attribute);
bool ReadAttributeName(CTagAttribute& attribute, CCharStream& stream);
bool ReadAttributeValue(CTagAttribute& attribute, CCharStream& stream);

// Appends to `out` every byte before the next `delim` (and `delim` itself, taken, when
// `keep_delim`); true exactly when `delim` occurs before the end of the input.
bool ReadUntil(CCharStream& stream, char delim, bool keep_delim, CString& out);
// Appends bytes up to the first one for which `test` holds; that one is appended and taken
// when `keep_terminator`, otherwise left in the stream. False at the end of the input.
template <class CTest>
bool ReadUntilMatch(CCharStream& stream, CTest test, bool keep_terminator, CString& out) {
  if (!stream.ReadWhile([&test](char c) { return !test(c); }, out)) return false;
  if (keep_terminator) {
    char c = '\0';  // always taken: ReadWhile stopped before it
    stream.Take(c);
    out += c;
  }
  return true;
}

// Decodes an attribute value in place: "&amp;", "&lt;", "&gt;", "&quot;" and decimal "&#N;";
// drops tab, line feed, vertical tab, form feed and carriage return.
void DecodeEntities(CString& text);
