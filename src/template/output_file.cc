// Writing a page to a named output file: finding what the name leads to, link by link, and
// replacing a regular file through a temporary file beside it.
#include "template/output_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "collections/replace_file.h"
#include "collections/this_process.h"
#include "collections/unique_fd.h"

namespace {

// The kernel's own limit on the links of one lookup.
constexpr int kMaxLinks = 40;
// Attempts at an unused temporary name, and at opening a name that changed under us.
constexpr int kMaxTempNameAttempts = 100;
constexpr int kMaxOpenAttempts = 3;
constexpr mode_t kNewFileMode = 0644;

// Why a write failed: the system's reason, and a note where that reason alone would mislead.
struct CFailure {
  int error = 0;
  const char* note = nullptr;
};

CFailure Fail(int error, const char* note = nullptr) { return CFailure{error, note}; }

// What the name leads to once every link is followed.
struct CTarget {
  enum class Kind { kAbsent, kRegular, kOther };
  Kind kind = Kind::kAbsent;
  CUniqueFd folder;  // O_PATH descriptor of the folder that holds `leaf`
  std::string leaf;
  struct stat info {};  // of the existing entry
  // What a descriptor link of /proc leads to, which only the kernel can reach: opened O_PATH.
  CUniqueFd reached;
};

CUniqueFd OpenPath(int folder, const char* name, int flags) {
  return CUniqueFd(::openat(folder, name, O_PATH | O_CLOEXEC | flags));
}

// Sets `folder` to the folder `name` under `from`. The errno of a failure is taken before the
// old descriptor closes, since the close could change it.
CFailure Enter(CUniqueFd& folder, int from, const char* name, int flags) {
  CUniqueFd next = OpenPath(from, name, O_DIRECTORY | flags);
  if (!next.IsValid()) return CFailure{errno, nullptr};
  folder = std::move(next);
  return CFailure{};
}

// The components of a path; a trailing "/" becomes a final ".", which names a folder.
void PushComponents(std::string_view path, std::deque<std::string>& components) {
  std::deque<std::string> more;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) more.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!path.empty() && path.back() == '/') more.emplace_back(".");
  components.insert(components.begin(), more.begin(), more.end());
}

bool IsProcFs(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The kernel's protected-symlinks rule, applied here since the machine may have it turned off:
// in a sticky folder that everyone may write, only links of the follower or of the folder's
// owner are followed.
bool MayFollow(int folder, const struct stat& link) {
  struct stat dir {};
  if (::fstat(folder, &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

CFailure ReadLink(int folder, const char* name, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(folder, name, buffer, sizeof buffer);
  if (length < 0) return Fail(errno);
  if (static_cast<std::size_t>(length) == sizeof buffer) return Fail(ENAMETOOLONG);
  target.assign(buffer, static_cast<std::size_t>(length));
  return CFailure{};
}

constexpr const char* kDanglingNote = "the symbolic link leads to nothing";

// Walks the name one component at a time from descriptors of its folders, so that a folder
// swapped for a link while we look cannot redirect the walk past the checks.
CFailure Resolve(const std::string& name, CTarget& target) {
  if (name.empty()) return Fail(ENOENT);
  const CUniqueFd root = OpenPath(AT_FDCWD, "/", O_DIRECTORY);
  CUniqueFd folder = OpenPath(AT_FDCWD, name[0] == '/' ? "/" : ".", O_DIRECTORY);
  if (!root.IsValid() || !folder.IsValid()) return Fail(errno);
  std::deque<std::string> components;
  PushComponents(name, components);
  bool leaf_from_link = false;  // the last component is a link's: it must exist
  int links = 0;
  while (!components.empty()) {
    const std::string component = std::move(components.front());
    components.pop_front();
    const bool last = components.empty();
    if (component == "." || component == "..") {
      if (last) return Fail(EISDIR);
      if (component == "..") {
        if (CFailure f = Enter(folder, folder.Get(), "..", 0); f.error != 0) return f;
      }
      continue;
    }
    struct stat info {};
    if (::fstatat(folder.Get(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last) return Fail(errno);
      if (leaf_from_link) return Fail(ENOENT, kDanglingNote);
      target.kind = CTarget::Kind::kAbsent;
      target.folder = std::move(folder);
      target.leaf = component;
      return CFailure{};
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return Fail(ELOOP);
      if (!MayFollow(folder.Get(), info)) {
        return Fail(EACCES, "a symbolic link of another user in a shared folder is not followed");
      }
      if (IsProcFs(folder.Get())) {
        // The links of /proc name open objects (a pipe, a terminal), not paths: only the
        // kernel can follow them. They belong to the process itself.
        CUniqueFd reached = OpenPath(folder.Get(), component.c_str(), 0);
        if (!reached.IsValid()) return Fail(errno, errno == ENOENT ? kDanglingNote : nullptr);
        struct stat reached_info {};
        if (::fstat(reached.Get(), &reached_info) != 0) return Fail(errno);
        if (!last) {
          if (!S_ISDIR(reached_info.st_mode)) return Fail(ENOTDIR);
          folder = std::move(reached);
          continue;
        }
        if (S_ISDIR(reached_info.st_mode)) return Fail(EISDIR);
        // Written directly, even a regular file: it is a descriptor this process holds
        // (/dev/stdout redirected to a file), and the page joins what went there before it.
        target.kind = CTarget::Kind::kOther;
        target.info = reached_info;
        target.reached = std::move(reached);
        return CFailure{};
      }
      std::string to;
      if (CFailure f = ReadLink(folder.Get(), component.c_str(), to); f.error != 0) return f;
      if (to.empty()) return Fail(ENOENT, kDanglingNote);
      PushComponents(to, components);
      if (to[0] == '/') {
        if (CFailure f = Enter(folder, root.Get(), ".", 0); f.error != 0) return f;
      }
      if (last) leaf_from_link = true;
      continue;
    }
    if (!last) {
      if (!S_ISDIR(info.st_mode)) return Fail(ENOTDIR);
      if (CFailure f = Enter(folder, folder.Get(), component.c_str(), O_NOFOLLOW); f.error != 0) {
        return f;
      }
      continue;
    }
    if (S_ISDIR(info.st_mode)) return Fail(EISDIR);
    target.kind = S_ISREG(info.st_mode) ? CTarget::Kind::kRegular : CTarget::Kind::kOther;
    target.folder = std::move(folder);
    target.leaf = component;
    target.info = info;
    return CFailure{};
  }
  // The name, or a link's target, was "/".
  return Fail(EISDIR);
}

// Everything the writer gave reaches the descriptor, or the first reason it did not. `fd` is
// closed either way.
CFailure WriteThrough(CUniqueFd fd, const COutputWriter& write, bool sync) {
  std::FILE* stream = ::fdopen(fd.Get(), "w");
  if (stream == nullptr) return Fail(errno);
  fd.Release();  // the stream owns the descriptor now
  int error = write(stream);
  if (std::fflush(stream) != 0 && error == 0) error = errno;
  // Synced before the rename, so that after a crash the name holds the old file or the whole
  // new one, not an empty file with the new name.
  if (sync && error == 0 && ::fsync(::fileno(stream)) != 0) error = errno;
  if (std::fclose(stream) != 0 && error == 0) error = errno;
  return Fail(error);
}

// A name that starts with "." and names the program, so that a file left by a killed run is
// hidden from listings and plain to recognise.
std::string TempName() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = RandomBits();
  std::string name = ".tabloom-";
  for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 0xF];
  return name + ".tmp";
}

// Replaces a regular file, or makes a new one, through a temporary file in its folder.
CFailure Replace(const CTarget& target, const COutputWriter& write) {
  const int folder = target.folder.Get();
  std::string temp;
  CUniqueFd fd;
  for (int attempt = 0; attempt < kMaxTempNameAttempts && !fd.IsValid(); ++attempt) {
    temp = TempName();
    // O_EXCL with O_NOFOLLOW: a name someone else made first, link or not, is never used.
    fd.Reset(::openat(folder, temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.IsValid() && errno != EEXIST) {
      return Fail(errno, "no temporary file can be made in its folder");
    }
  }
  if (!fd.IsValid()) return Fail(EEXIST, "no temporary file can be made in its folder");

  CFailure failure;
  if (target.kind == CTarget::Kind::kRegular) {
    failure = Fail(TakeOverModeAndOwner(fd.Get(), target.info));
  } else if (::fchmod(fd.Get(), kNewFileMode) != 0) {
    // fchmod, since the umask may have taken bits away at creation.
    failure = Fail(errno);
  }
  if (failure.error == 0) failure = WriteThrough(std::move(fd), write, /*sync=*/true);
  if (failure.error == 0 && ::renameat(folder, temp.c_str(), folder, target.leaf.c_str()) != 0) {
    failure = Fail(errno);
  }
  if (failure.error != 0) (void)::unlinkat(folder, temp.c_str(), 0);
  return failure;
}

bool SameFile(int fd, const struct stat& expected) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == expected.st_dev &&
         info.st_ino == expected.st_ino;
}

// Opens a terminal, a pipe or a device for writing. Sets `changed` when the name no longer
// leads to what the walk found.
CFailure OpenDirect(const CTarget& target, CUniqueFd& fd, bool& changed) {
  changed = false;
  if (target.reached.IsValid()) {
    const std::string self = "/proc/self/fd/" + std::to_string(target.reached.Get());
    // O_APPEND: a file behind the descriptor keeps what was written to it before the page (the
    // response header), as a pipe or a terminal does.
    fd.Reset(::open(self.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
  } else {
    fd.Reset(::openat(target.folder.Get(), target.leaf.c_str(),
                      O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd.IsValid() && (errno == ELOOP || errno == ENOENT)) {
      changed = true;
      return CFailure{};
    }
  }
  if (!fd.IsValid()) return Fail(errno);
  changed = !SameFile(fd.Get(), target.info);
  return CFailure{};
}

CFailure WriteToName(const CString& name, const COutputWriter& write) {
  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    CTarget target;
    if (CFailure f = Resolve(name.str(), target); f.error != 0) return f;
    if (target.kind != CTarget::Kind::kOther) return Replace(target, write);
    CUniqueFd fd;
    bool changed = false;
    if (CFailure f = OpenDirect(target, fd, changed); f.error != 0) return f;
    if (!changed) return WriteThrough(std::move(fd), write, /*sync=*/false);
  }
  return Fail(EAGAIN, "the name kept changing while it was opened");
}

}  // namespace

CStatus WriteOutputFile(const CString& name, const COutputWriter& write) {
  const CFailure failure = WriteToName(name, write);
  if (failure.error == 0) return CStatus::Ok();
  std::string message = "cannot write the page to " + name.str() + ": ";
  message += std::strerror(failure.error);
  if (failure.note != nullptr) message += std::string(" (") + failure.note + ")";
  return CStatus::IoError(CString(std::move(message)));
}
