// Files written whole: every byte of a write, and a file replaced by a complete new one.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

// Writes all of `bytes` to `fd`, going on after an interrupted write. 0, or the errno of the
// write that failed.
int WriteAll(int fd, std::string_view bytes);

// Gives the new file open at `fd` the mode of the file `existing` it is to replace, and that
// file's owner and group where this process may set them (a privileged one may). Where they
// cannot be kept, the set-user and set-group bits, which would now mean this process's user,
// are dropped. 0, or the errno of the step that failed.
int TakeOverModeAndOwner(int fd, const struct stat& existing);

enum class ReplaceStep { kCreate, kWrite, kClose, kRename, kMode };
// The mode of the new file: 0600 always, or, where a regular file is at the path already, that
// file's mode and owner (TakeOverModeAndOwner).
enum class ReplacedMode { kPrivate, kKept };
struct CReplaceFailure {
  ReplaceStep step;
  int error;  // errno
};

// Writes `bytes` into a new file beside `path` and renames it over `path`: a reader, or a
// second writer at the same moment, only ever sees one whole text, and a symbolic link at
// `path` is replaced, not followed (nor does its target lend its mode). The new file is
// created exclusively and close-on-exec, and given its mode (`mode`) whatever the umask; it is
// removed on any failure, which names its step. Nothing: done.
std::optional<CReplaceFailure> ReplaceFileWhole(const std::string& path, std::string_view bytes,
                                                ReplacedMode mode = ReplacedMode::kPrivate);
