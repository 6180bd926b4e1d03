#include "collections/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

int TakeOverModeAndOwner(int fd, const struct stat& existing) {
  mode_t mode = existing.st_mode & 07777;
  struct stat made {};
  if (::fstat(fd, &made) != 0) return errno;
  if (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) {
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) mode &= 0777;
  }
  // fchmod, since the umask may have taken bits away at creation.
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

std::optional<CReplaceFailure> ReplaceFileWhole(const std::string& path, std::string_view bytes,
                                                ReplacedMode mode) {
  std::string temp_name = path + ".XXXXXX";
  CUniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd.IsValid()) return CReplaceFailure{ReplaceStep::kCreate, errno};
  const auto discard = [&temp_name](ReplaceStep step, int error) {
    ::unlink(temp_name.c_str());
    return CReplaceFailure{step, error};
  };
  // lstat: a link at the path is replaced, and what it leads to says nothing of the new file.
  struct stat existing {};
  const bool keep = mode == ReplacedMode::kKept && ::lstat(path.c_str(), &existing) == 0 &&
                    S_ISREG(existing.st_mode);
  const int mode_error =
      keep ? TakeOverModeAndOwner(fd.Get(), existing) : (::fchmod(fd.Get(), 0600) == 0 ? 0 : errno);
  if (mode_error != 0) return discard(ReplaceStep::kMode, mode_error);
  if (const int error = WriteAll(fd.Get(), bytes); error != 0) {
    return discard(ReplaceStep::kWrite, error);
  }
  // A full disk can surface only at close, on some file systems.
  if (::close(fd.Release()) != 0) return discard(ReplaceStep::kClose, errno);
  if (::rename(temp_name.c_str(), path.c_str()) != 0) return discard(ReplaceStep::kRename, errno);
  return std::nullopt;
}
