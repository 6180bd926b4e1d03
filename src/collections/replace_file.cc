/*
 * The new text is built in a temporary file in the target's own folder, which keeps the closing
 * rename within one directory; until that rename succeeds, the old file stays untouched.
 */
#include "collections/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "collections/unique_fd.h"

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than offered: 4 of 10 leaves 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::optional<CReplaceFailure> ReplaceFileWhole(const std::string& path, std::string_view bytes) {
  std::string temp_name = path + ".XXXXXX";
  // mkostemp overwrites the six X's in place, so the later unlink and rename use the real name.
  CUniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd.IsValid()) return CReplaceFailure{ReplaceStep::kCreate, errno};
  const auto discard = [&temp_name](ReplaceStep step, int error) {
    ::unlink(temp_name.c_str());
    return CReplaceFailure{step, error};
  };
  if (const int error = WriteAll(fd.Get(), bytes); error != 0) {
    return discard(ReplaceStep::kWrite, error);
  }
  // A full disk can surface only at close, on some file systems.
  if (::close(fd.Release()) != 0) return discard(ReplaceStep::kClose, errno);
  if (::rename(temp_name.c_str(), path.c_str()) != 0) return discard(ReplaceStep::kRename, errno);
  return std::nullopt;
}
