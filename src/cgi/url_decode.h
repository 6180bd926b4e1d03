// UrlDecode: the decoding of form names and values: "+" to a space, "%" and two characters to
// one byte, and an encoded carriage return + line feed pair to one line feed.
#pragma once

#include "collections/cstring.h"

// Decodes `text` in place; the result is never longer than the input. A decoded zero byte
// ends the text (every later reader sees it as a C text), so the result is cut there.
void UrlDecode(CString& text);
