// The escape modes a field may name beside HTML escaping, for values that go into a URL, a
// JSON string, a CSV field or a script string.
#pragma once

#include <optional>
#include <string_view>

#include "collections/cstring.h"

enum class EscapeMode {
  kHtml,  // the four markup characters as entities (the default of every field)
  kNone,  // as it is (HTMLESCAPE=no)
  kUrl,   // percent-encoding of all but A-Z a-z 0-9 - . _ ~: a query value or a path segment
  kJson,  // a JSON string's contents; bytes that are not UTF-8 become \uFFFD
  kCsv,   // one CSV field: quoted, its quotes doubled, when it holds "," '"' CR or LF
  kJs,    // inside a script string of either quote; nothing in it can end the script
};

// The mode an escape attribute's value names ("url", "json", "csv", "js", any case); none for
// any other text.
std::optional<EscapeMode> ParseEscapeMode(std::string_view name);

// `value` written in `mode`, appended to `out`. The result is plain text: the caller puts it
// into the engine's form.
void AppendEscaped(std::string_view value, EscapeMode mode, CString& out);
CString Escaped(std::string_view value, EscapeMode mode);
