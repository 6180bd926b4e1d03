// The attribute reader: the character classes of the template language, the reading of a tag's
// attributes from the text after its name, and the decoding of character references in their
// values. The element reads a tag's attributes through it when they are first asked for; the
// tokenizer uses its classes for tag names.
#pragma once

#include "collections/cstring.h"
#include "template/char_stream.h"
#include "template/tag_attribute.h"

// Character classes of the C locale on byte values; bytes 128 to 255 are in none. Inline, as
// they run once per byte of every name and value.
inline bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Tab, line feed, vertical tab, form feed, carriage return.
inline bool IsControlSpace(char c) { return c >= 9 && c <= 13; }
inline bool IsWhiteSpace(char c) { return c == ' ' || IsControlSpace(c); }
// Letter, digit, "." or "-".
inline bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '.' || c == '-'; }
// White space or ">".
inline bool IsValueEnd(char c) { return IsWhiteSpace(c) || c == '>'; }

// Reads attributes until no name starting with a letter follows, from a tag's text after its
// name (through its ">"), into `list`, emptied first; true when one has its brace flag set.
bool ReadTagAttributes(CCharStream& stream, CAttributeList& list);
// Reads one attribute: white space, a name, and when "=" follows, a value. Without a name the
// attribute is reset (no name), which ends a tag's list. A quoted value without its closing
// quote keeps the rest of the text undecoded and fails the stream, so it is the tag's last.
CCharStream& ReadAttribute(CCharStream& stream, CTagAttribute& attribute);

// Decodes an attribute value in place: "&amp;", "&lt;", "&gt;", "&quot;" and decimal "&#N;";
// drops tab, line feed, vertical tab, form feed and carriage return. A reference to the ESC
// byte gives its mark (collections/inserted_text.h): values are in the engine's form.
void DecodeEntities(CString& text);
