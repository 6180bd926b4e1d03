#include "collections/regular_file.h"

#include <cerrno>
#include <cstring>

namespace {

CStatus NotRegular() { return CStatus::Invalid("not a regular file"); }

}  // namespace

CResult<CUniqueFd> OpenRegularFile(int dir_fd, const char* path, int flags, mode_t mode,
                                   struct stat* info) {
  const bool no_follow = (flags & O_NOFOLLOW) != 0;
  // Looked at first, so that a device is never opened at all: opening some (a watchdog, a
  // tape) already acts, blocking or not. A name that does not exist yet may be created.
  struct stat before {};
  if (::fstatat(dir_fd, path, &before, no_follow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
      !S_ISREG(before.st_mode)) {
    return NotRegular();
  }
  // The name may lead elsewhere by now: the open never waits, and what it opened is checked.
  CUniqueFd fd(::openat(dir_fd, path, flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.IsValid()) {
    // A symbolic link under O_NOFOLLOW, or a socket, appeared between the look and the open.
    if (errno == ELOOP || errno == ENXIO) return NotRegular();
    return CStatus::IoError(CString(std::strerror(errno)));
  }
  struct stat opened {};
  if (::fstat(fd.Get(), &opened) != 0) return CStatus::IoError(CString(std::strerror(errno)));
  if (!S_ISREG(opened.st_mode)) return NotRegular();
  if ((flags & O_NONBLOCK) == 0) {
    const int status_flags = ::fcntl(fd.Get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.Get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      return CStatus::IoError(CString(std::strerror(errno)));
    }
  }
  if (info != nullptr) *info = opened;
  return fd;
}
