// Inserted values: a value that comes from outside the template (a form field, a batch pair, a
// cookie) is data, never template text. Where such a value is put into a text that a later
// substitution reads again, its braces are carried as a private two-byte mark, so no later scan
// can take them for the start of a field reference. The marks leave the engine with the text:
// UnmarkInsertedValues is applied where a text is written to the page, executed as SQL, written
// as a cookie line, put into mail or into the error log.
//
// The mark: the value stands between ESC 0x03 and ESC 0x04, so a text can tell that it holds
// outside input (a head-file name that came from a request is never opened); inside, "{"
// becomes ESC 0x01 and an ESC byte ESC 0x02, so that unmarking gives back exactly the value's
// bytes. A template's own ESC byte followed by 0x01 to 0x04 (control characters that HTML does
// not allow) would be read as a mark too.
#pragma once

#include <string_view>

#include "collections/cstring.h"

constexpr char kInsertMarkEscape = '\x1B';
constexpr char kInsertMarkBrace = '\x01';
constexpr char kInsertMarkSelf = '\x02';
constexpr char kInsertMarkBegin = '\x03';
constexpr char kInsertMarkEnd = '\x04';

// `value` with its braces and ESC bytes marked.
CString MarkInsertedValue(std::string_view value);
// `text` with every mark turned back into the byte it stands for; other bytes unchanged.
CString UnmarkInsertedValues(std::string_view text);
// True when `text` holds (part of) a value that came from outside the template.
bool HoldsInsertedValue(std::string_view text);
// True when `text` may hold a mark (it holds an ESC byte): the cheap test before unmarking.
inline bool MayHoldInsertMarks(std::string_view text) {
  return text.find(kInsertMarkEscape) != std::string_view::npos;
}
