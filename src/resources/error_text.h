// Error texts: HTML, empty on success. Messages are joined with resource string 1 between
// them, wherever in the request they arise.
#pragma once

#include <string_view>

#include "collections/cstring.h"

// Appends `message` to `error_text`, after `separator` (the request's resource string 1) when
// the text already holds one. An empty message adds nothing.
void AppendErrorMessage(std::string_view separator, std::string_view message, CString& error_text);
