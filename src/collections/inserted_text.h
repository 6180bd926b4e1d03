// Inserted values: a value that comes from outside the template (a form field, a batch pair, a
// cookie) is data, never template text. Where such a value is put into a text that a later
// substitution reads again, it is carried in a private form, so no later scan can take any of
// its bytes for part of a field reference. The marks leave the engine with the text:
// UnmarkInsertedValues is applied where a text is written to the page, executed as SQL, written
// as a cookie line, put into mail or into the error log.
//
// The form: a non-empty value begins with ESC 0x03, a mark that stands for nothing; then each
// "{" of the value is ESC 0x01 and each ESC of the value ESC 0x02, so that unmarking gives back
// exactly the value's bytes. The braces keep a value from starting a reference; the leading
// mark keeps it from continuing one that the template's own "{" began ("{" directly before a
// value that reads "FIELD COLUMN=secret"), and lets a scan see where a value begins, so a
// reference never spans one. A template's own ESC byte followed by 0x01, 0x02 or 0x03 (control
// characters that HTML does not allow) would be read as a mark too.
#pragma once

#include <string_view>

#include "collections/cstring.h"

constexpr char kInsertMarkEscape = '\x1B';
constexpr char kInsertMarkBrace = '\x01';
constexpr char kInsertMarkSelf = '\x02';
constexpr char kInsertMarkStart = '\x03';

// `value` in its marked form; the empty value stays empty.
CString MarkInsertedValue(std::string_view value);
// `text` with every mark turned back into the bytes it stands for; other bytes unchanged.
CString UnmarkInsertedValues(std::string_view text);
// True when `text` may hold a mark (it holds an ESC byte): the cheap test before unmarking.
inline bool MayHoldInsertMarks(std::string_view text) {
  return text.find(kInsertMarkEscape) != std::string_view::npos;
}
// True when an inserted value begins somewhere in `text`.
inline bool HoldsInsertedValue(std::string_view text) {
  constexpr char kStart[] = {kInsertMarkEscape, kInsertMarkStart};
  return text.find(std::string_view(kStart, 2)) != std::string_view::npos;
}
