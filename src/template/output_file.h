// Writing a page to a named output file so that the file holds either its old content or the
// whole new page, never a part or a mix.
#pragma once

#include <cstdio>
#include <functional>

#include "collections/cstring.h"
#include "collections/status.h"

// Writes the page to the stream it is given; returns 0, or the errno of the first write that
// failed (the writer stops there).
using COutputWriter = std::function<int(std::FILE* stream)>;

// Writes to the file `name` (relative to the current directory) what `write` writes.
//
// A name that leads to a regular file or to nothing gets the page through a new temporary file
// in the same folder, renamed over the name once every byte is written, flushed and synced: a
// reader or a concurrent writer sees the old file or one whole new page, and after any failure
// the temporary file is removed and the old file stays as it was. A new file gets mode 0644
// whatever the umask; an existing file keeps its mode (and its owner, where the process may set
// it). A name that leads to something that is not a regular file (a terminal, a pipe,
// /dev/null, /dev/stdout) is written directly. A folder cannot be written.
//
// Symbolic links, at the name and in its folders, are followed only where the kernel's
// protected-symlinks rule allows, whatever the machine's setting: never a link in a sticky
// folder that everyone may write, unless the link belongs to this process's user or to the
// folder's owner. Otherwise anyone could plant a link in /tmp that makes a run of another user
// replace any file that user may write. A link that leads to nothing is refused.
//
// The error's message is one line: "cannot write the page to NAME: REASON".
CStatus WriteOutputFile(const CString& name, const COutputWriter& write);
