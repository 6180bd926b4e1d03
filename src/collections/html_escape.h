// HtmlEscape: text made safe to stand inside HTML content and double-quoted attribute values.
#pragma once

#include <string_view>

#include "collections/cstring.h"

// Replaces exactly & < > " by &amp; &lt; &gt; &quot;; every other byte (apostrophe, bytes above
// 127, NUL) passes unchanged, because pages rely on those bytes staying as they are.
CString HtmlEscape(std::string_view text);
// HtmlEscape(text) appended to `out`: a page's values go straight into its text, with no copy
// of their own.
void AppendHtmlEscaped(std::string_view text, CString& out);
// AppendHtmlEscaped with each ESC byte also written as ESC 0x02, the engine's form of a text
// (collections/inserted_text.h): a value escaped and brought into that form in one scan.
void AppendHtmlEscapedOuterText(std::string_view text, CString& out);
