// The string tables of a resource script (.rc), the text form of a resource module that we ship
// and that a site may edit without a Windows tool chain.
#pragma once

#include <string_view>

#include "collections/status.h"
#include "resources/resource_source.h"

// Reads STRINGTABLE blocks (BEGIN/END or braces) of `<id>, "text"` or `<id> "text"` lines;
// LANGUAGE statements, block options and the directives #pragma, #include, #define and #undef
// are accepted and ignored. Anything else, and any malformed text, is a syntax error and the
// whole script is refused, with the line in the message. Texts are kept as written (UTF-8).
CResult<CStringTableSource> ReadRcStringTable(std::string_view script);
