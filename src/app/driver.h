// RunRequest: one request from its command line to the one response it writes.
#pragma once

#include "collections/cstring.h"
#include "collections/name_value_array.h"

// The command-line name/value pairs of a batch invocation; field references read them before
// the request's form fields.
extern CNameValueArray g_cmdLineFields;

// RunRequest's result when the command line is refused: nothing has been written, and the
// process ends with exit status 1.
constexpr int kRequestRefused = 1;

// RunRequest's result when the page was made but could not be written to its output (a file
// that cannot be replaced, a full disk, a closed standard output): one line on standard error
// has said why.
constexpr int kOutputNotWritten = -2;

// Returns 0 when the page was written, -1 when an error page was written instead,
// kOutputNotWritten or kRequestRefused. Usage and version requests (single word --help,
// --version) return 0.
int RunRequest(const CString& command_line);
