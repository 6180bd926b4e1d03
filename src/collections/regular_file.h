// OpenRegularFile: opening a file that must be a regular file (a template, a resource module,
// a lock file) without ever waiting on what its name leads to.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "collections/status.h"
#include "collections/unique_fd.h"

// Opens `path` (relative to `dir_fd`, or AT_FDCWD) with `flags` plus O_CLOEXEC, and keeps the
// descriptor only when it leads to a regular file. A FIFO, a device (/dev/zero, a terminal) or
// a socket is refused before it is opened where the name already shows it, and in any case
// right after: the open itself is O_NONBLOCK, since opening a FIFO for reading waits for a
// writer that may never come, and reading a device may never end. O_NONBLOCK is cleared again
// once the file is known to be regular (unless `flags` asked for it), so reads behave as usual.
// With O_NOFOLLOW in `flags`, a symbolic link is refused as not being a regular file.
// Failures: kIoError with the system's reason when the open fails, kInvalid "not a regular
// file" when the name leads to anything else. `info`, when given, receives the file's status.
CResult<CUniqueFd> OpenRegularFile(int dir_fd, const char* path, int flags, mode_t mode = 0,
                                   struct stat* info = nullptr);
