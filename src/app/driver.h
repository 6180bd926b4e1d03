// RunRequest: one request from its command line to the one response it writes.
#pragma once

#include "cgi/command_line_fields.h"  // g_cmdLineFields, which the driver fills
#include "collections/cstring.h"

// RunRequest's result when the command line is refused: nothing has been written, and the
// process ends with exit status 1.
constexpr int kRequestRefused = 1;

// Returns 0 when the page was written, -1 when an error page was written instead, or
// kRequestRefused. Usage and version requests (single word --help, --version) return 0.
int RunRequest(const CString& command_line);
