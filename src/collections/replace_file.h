// Files written whole: every byte of a write, and a file replaced by a complete new one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Writes all of `bytes` to `fd`, going on after an interrupted write. 0, or the errno of the
// write that failed.
int WriteAll(int fd, std::string_view bytes);

enum class ReplaceStep { kCreate, kWrite, kClose, kRename };
struct CReplaceFailure {
  ReplaceStep step;
  int error;  // errno
};

// Writes `bytes` into a new file beside `path` and renames it over `path`: a reader, or a
// second writer at the same moment, only ever sees one whole text, and a symbolic link at
// `path` is replaced, not followed. The new file is created exclusively, mode 0600 (mkostemp),
// and close-on-exec; it is removed on any failure, which names its step. Nothing: done.
std::optional<CReplaceFailure> ReplaceFileWhole(const std::string& path, std::string_view bytes);
