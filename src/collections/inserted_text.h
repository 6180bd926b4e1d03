// The engine's form of a text. Every text the engine works on is held in a private form from
// the moment it enters (a template, a column value, a database diagnostic, a form field, a
// batch pair, a cookie) until it leaves (written to the page, executed as SQL, written as a
// cookie line, put into mail or into the error log), where UnmarkInsertedValues gives back
// exactly the bytes that came in.
//
// In that form the ESC byte only ever begins a two-byte mark:
//   ESC 0x02  an ESC byte of the text itself;
//   ESC 0x01  a "{" of an inserted value;
//   ESC 0x03  stands for nothing: the start of an inserted value.
// A text from outside the request's values (the template, a column value, a diagnostic) enters
// with each ESC written as ESC 0x02 and nothing else changed: its braces still begin field
// references, as the template language wants for a column value that holds one. A value of
// the request (a form field, a batch pair, a cookie) is data, never template text: it enters
// marked, with its braces as ESC 0x01 too, so no later scan can take any of its bytes for part
// of a field reference; the leading mark keeps it from continuing a reference that the
// template's own "{" began ("{" directly before a value that reads "FIELD COLUMN=secret"), and
// lets a scan see where a value begins, so a reference never spans one.
#pragma once

#include <cstddef>
#include <string_view>

#include "collections/cstring.h"

constexpr char kInsertMarkEscape = '\x1B';
constexpr char kInsertMarkBrace = '\x01';
constexpr char kInsertMarkSelf = '\x02';
constexpr char kInsertMarkStart = '\x03';

// True when `text` may hold a mark (it holds an ESC byte): the cheap test before unmarking. A
// text from outside that holds no ESC byte is already in the engine's form.
inline bool MayHoldInsertMarks(std::string_view text) {
  return text.find(kInsertMarkEscape) != std::string_view::npos;
}

// `text`, which comes from outside the request's values, appended to `out` in the engine's
// form; without an ESC byte it is appended as it is, in one piece.
void AppendOuterText(std::string_view text, CString& out);
// `text` in the engine's form (AppendOuterText).
CString EncodeOuterText(std::string_view text);
// A request's `value` in its marked form; the empty value stays empty.
CString MarkInsertedValue(std::string_view value);
// The marked form of a value that is already in the engine's form (a value formatted for its
// place: quoted for a statement, or printed with a FORMAT whose text is the template's): its
// marks stay as they are, its braces are marked. Marking the engine's form of a value gives
// what MarkInsertedValue gives for the value itself.
CString MarkEncodedValue(std::string_view value);
// MarkEncodedValue(value) appended to `out`.
void AppendMarkEncodedValue(std::string_view value, CString& out);
// `text` with every mark turned back into the bytes it stands for; other bytes unchanged.
CString UnmarkInsertedValues(std::string_view text);
// UnmarkInsertedValues(text) appended to `out`.
void AppendUnmarkedInsertedValues(std::string_view text, CString& out);
// True when an inserted value begins somewhere in `text`.
inline bool HoldsInsertedValue(std::string_view text) {
  constexpr char kStart[] = {kInsertMarkEscape, kInsertMarkStart};
  return text.find(std::string_view(kStart, 2)) != std::string_view::npos;
}
