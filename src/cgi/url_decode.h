// UrlDecode: the decoding of form names and values: "+" to a space, "%" and two characters to
// one byte, and an encoded carriage return + line feed pair to one line feed.
#pragma once

#include <cstddef>

#include "collections/cstring.h"

// Decodes `text` in place; the result is never longer than the input. A decoded zero byte
// ends the text (every later reader sees it as a C text), so the result is cut there.
void UrlDecode(CString& text);

// The same over raw bytes: decodes the `length` bytes at `in` into `out` and gives the decoded
// length, cut at the first decoded zero byte. `out` may be `in` itself or lie before it (each
// byte is written only after every byte it depends on was read), so a text can be decoded
// over itself piece by piece. REQUIRES: `out` does not lie after `in` within the input.
std::size_t UrlDecodeTo(char* out, const char* in, std::size_t length);
