// Inserted values: a value that comes from outside the template (a form field, a batch pair, a
// cookie) is data, never template text. Where such a value is put into a text that a later
// substitution reads again, its braces are carried as a private two-byte mark, so no later scan
// can take them for the start of a field reference. The marks leave the engine with the text:
// UnmarkInsertedValues is applied where a text is written to the page, executed as SQL, written
// as a cookie line, put into mail or into the error log.
//
// The mark: "{" of a value becomes ESC 0x01, and an ESC of a value becomes ESC 0x02, so that
// unmarking gives back exactly the value's bytes. A template's own ESC byte followed by 0x01 or
// 0x02 (control characters that HTML does not allow) would be read as a mark too.
#pragma once

#include <string_view>

#include "collections/cstring.h"

constexpr char kInsertMarkEscape = '\x1B';
constexpr char kInsertMarkBrace = '\x01';
constexpr char kInsertMarkSelf = '\x02';

// `value` with its braces and ESC bytes marked.
CString MarkInsertedValue(std::string_view value);
// `text` with every mark turned back into the byte it stands for; other bytes unchanged.
CString UnmarkInsertedValues(std::string_view text);
// True when `text` may hold a mark (it holds an ESC byte): the cheap test before unmarking.
inline bool MayHoldInsertMarks(std::string_view text) {
  return text.find(kInsertMarkEscape) != std::string_view::npos;
}
