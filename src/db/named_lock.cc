// The cross-process named lock over flock()ed lock files (layout in named_lock.h).
#include "db/named_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "collections/regular_file.h"

namespace {

// SHA-256 (FIPS 180-4), only to name the files of long lock names: a digest, not a secret, but
// collisions must stay out of reach, since two names sharing a file would exclude each other.
class CSha256 {
 public:
  static std::array<std::uint8_t, 32> Digest(std::string_view data) {
    CSha256 hash;
    std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    std::size_t pos = 0;
    for (; pos + 64 <= data.size(); pos += 64) {
      hash.Block(reinterpret_cast<const std::uint8_t*>(data.data()) + pos);
    }
    // The tail, the 0x80 marker and the big-endian bit count fill one or two last blocks.
    std::uint8_t tail[128] = {};
    const std::size_t rest = data.size() - pos;
    std::memcpy(tail, data.data() + pos, rest);
    tail[rest] = 0x80;
    const std::size_t tail_bytes = rest + 9 <= 64 ? 64 : 128;
    for (int i = 0; i < 8; ++i) {
      tail[tail_bytes - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    for (std::size_t off = 0; off < tail_bytes; off += 64) hash.Block(tail + off);

    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i) {
      for (int b = 0; b < 4; ++b) {
        out[4 * i + b] = static_cast<std::uint8_t>(hash.state_[i] >> (24 - 8 * b));
      }
    }
    return out;
  }

 private:
  static std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void Block(const std::uint8_t* p) {
    static constexpr std::uint32_t kK[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
      const std::uint32_t t2 =
          (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

bool KeepsItsByte(unsigned char c) {
  // No upper-case letters: the name is folded before.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string WithReason(std::string text, int error) {
  text += ": ";
  text += std::strerror(error);
  return text;
}

// "user 33 (www-data)", or "user 33" when the user has no name.
std::string DescribeUser(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    text += " (";
    text += found->pw_name;
    text += ")";
  }
  return text;
}

// Every refusal of the folder says what the operator can do: the web server's user cannot fix
// a folder that another user made first (the default under /tmp is open to that), but it can be
// pointed at one of its own.
CStatus FolderRefused(const std::string& why) {
  return CStatus::IoError(CString(why + "; set " + kLockFolderVariable + " to a folder that " +
                                  DescribeUser(geteuid()) +
                                  " owns and only it may write (mode 0700), for example "
                                  "/var/lib/tabloom/locks"));
}

// How many times fork() has made this process (a child) since the program began: a lock object
// that saw another count was its parent's.
unsigned& ForkCount() {
  static unsigned count = 0;
  return count;
}
void CountFork() { ++ForkCount(); }

}  // namespace

std::string FoldLockName(std::string_view name) {
  std::string folded(name);
  for (char& ch : folded) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return folded;
}

CString LockFileName(std::string_view raw_name) {
  const std::string name = FoldLockName(raw_name);
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  static constexpr char kLowerHex[] = "0123456789abcdef";
  // The two prefixes keep escaped names and digests apart; '%' is itself escaped, so the escaped
  // form is one-to-one.
  std::string file = "n-";
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (KeepsItsByte(c)) {
      file += ch;
    } else {
      file += '%';
      file += kUpperHex[c >> 4];
      file += kUpperHex[c & 0xF];
    }
    if (file.size() > kMaxDirectLockFileBytes) break;
  }
  if (file.size() <= kMaxDirectLockFileBytes) return CString(std::move(file));

  file = "h-";
  for (const std::uint8_t byte : CSha256::Digest(name)) {
    file += kLowerHex[byte >> 4];
    file += kLowerHex[byte & 0xF];
  }
  return CString(std::move(file));
}

CString DefaultLockFolder(const char* configured) {
  if (configured != nullptr && *configured != '\0') return CString(configured);
  // Fixed under /tmp rather than $TMPDIR: every process that may share a data source name must
  // find the same folder, and a web server's children and a shell see different TMPDIRs.
  return CString("/tmp/tabloom-locks-" + std::to_string(geteuid()));
}

CResult<LockPlace> LockPlaceSetting(const char* configured) {
  if (configured == nullptr || *configured == '\0') return LockPlace::kAuto;
  const std::string_view value(configured);
  if (value == "auto") return LockPlace::kAuto;
  if (value == "file") return LockPlace::kFile;
  if (value == "database") return LockPlace::kDatabase;
  return CStatus::Invalid(CString(std::string(kLockPlaceVariable) + " is set to \"" +
                                  std::string(value) +
                                  "\"; it takes auto, file or database, so no data source lock "
                                  "is taken and nothing runs"));
}

std::int64_t DatabaseLockKey(std::string_view name) {
  const std::array<std::uint8_t, 32> digest = CSha256::Digest(FoldLockName(name));
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return static_cast<std::int64_t>(key);  // two's complement (C++20)
}

CFileNamedLock::CFileNamedLock(CString folder)
    : folder_(std::move(folder)), forks_seen_(ForkCount()) {
  static const bool counting = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)counting;  // without it a forked child would only keep sharing the parent's files
}

CStatus CFileNamedLock::OpenFolder() {
  std::string path = folder_.IsEmpty() ? DefaultLockFolder(nullptr).str() : folder_.str();
  // A trailing slash would make the kernel follow a symbolic link in spite of O_NOFOLLOW.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string shown = "lock folder " + path;

  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return FolderRefused(WithReason("cannot create " + shown, errno));
  }
  // The checks are made on the opened folder and every lock file is opened relative to it, so
  // the folder cannot be swapped for another one between the check and the use.
  CUniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.IsValid()) {
    const int error = errno;
    struct stat link {};
    if (error == ELOOP || error == ENOTDIR) {
      // Only for the message; the refusal came from open itself.
      const bool is_link = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
      return FolderRefused(shown + (is_link ? " is a symbolic link" : " is not a folder"));
    }
    return FolderRefused(WithReason("cannot open " + shown, error));
  }
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) return FolderRefused(WithReason("cannot stat " + shown, errno));
  // Whoever else may write into the folder could plant a lock file as a link or hold any lock
  // of ours for ever; a folder of another user could be emptied under us.
  if (info.st_uid != geteuid()) {
    return FolderRefused(shown + " belongs to " + DescribeUser(info.st_uid) + ", not to " +
                         DescribeUser(geteuid()) + ", whom tabloom runs as");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return FolderRefused(shown + " is writable by group or others (mode " + mode + ")");
  }
  folder_fd_ = std::move(fd);
  folder_path_ = path;
  folder_device_ = info.st_dev;
  folder_inode_ = info.st_ino;
  return CStatus::Ok();
}

CStatus CFileNamedLock::Acquire(const CString& name, LockMode mode) {
  std::string key = FoldLockName(name);
  if (auto it = held_.find(key); it != held_.end()) {
    COpenName& held = *it->second;
    if (mode == LockMode::kExclusive && !held.flock_exclusive) {
      // Turning our flock exclusive would first drop it (flock converts by unlock and relock),
      // letting another process's block in under a hold we count; refused, never done.
      return CStatus::Invalid(CString("the lock of data source " + name.str() +
                                      " is held shared by this request and cannot be made "
                                      "exclusive while it is"));
    }
    ++(mode == LockMode::kShared ? held.shared : held.exclusive);
    return CStatus::Ok();
  }
  if (forks_seen_ != ForkCount()) ForgetInherited();
  if (!folder_fd_.IsValid()) {
    if (CStatus s = OpenFolder(); !s.IsOk()) return s;
  }
  const std::string file_name = LockFileName(name).str();
  std::string path = folder_path_;
  path.append("/").append(file_name);
  auto found = open_.find(path);
  if (found == open_.end()) {
    CloseUnused(kMaxOpenLockNames - 1);
    found = open_.try_emplace(std::move(path)).first;
  }
  COpenName& entry = found->second;
  entry.last_use = ++uses_;
  // flock grants a shared hold while an exclusive one waits, so a block would wait as long as
  // statements of other requests keep overlapping. Every first hold passes the gate file first:
  // a block holds it exclusively until it has the lock, so statements that come after it wait
  // behind it; a statement holds it shared only while it takes the lock.
  const bool exclusive = mode == LockMode::kExclusive;
  const int operation = exclusive ? LOCK_EX : LOCK_SH;
  if (CStatus s = LockAtPath(entry.gate, kGatePrefix + file_name, operation); !s.IsOk()) {
    return s;
  }
  CStatus locked = LockAtPath(entry.lock, file_name, operation);
  flock(entry.gate.fd.Get(), LOCK_UN);
  if (!locked.IsOk()) return locked;
  entry.shared = exclusive ? 0 : 1;
  entry.exclusive = exclusive ? 1 : 0;
  entry.flock_exclusive = exclusive;
  held_.emplace(std::move(key), &entry);
  return CStatus::Ok();
}

CStatus CFileNamedLock::LockAtPath(COpenFile& file, const std::string& file_name, int operation) {
  const std::string path = folder_path_ + "/" + file_name;
  for (int changes = 0; changes <= kMaxLockFileChanges; ++changes) {
    if (!file.fd.IsValid()) {
      struct stat info {};
      CResult<CUniqueFd> opened = OpenLockFile(file_name, &info);
      if (!opened.IsOk()) return opened.Status();
      file.fd = std::move(opened).Value();
      file.device = info.st_dev;
      file.inode = info.st_ino;
    }
    if (CStatus s = LockFile(file.fd.Get(), operation, file_name); !s.IsOk()) return s;
    // Looked at once locked: a file replaced before this moment is found replaced, and one
    // replaced after it is the operator's removing a lock in use, which no check could stop.
    struct stat now {};
    if (fstatat(AT_FDCWD, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == file.device && now.st_ino == file.inode) {
      return CStatus::Ok();
    }
    flock(file.fd.Get(), LOCK_UN);
    file.fd.Reset();
    // The file is made again in the folder the path names now: a folder removed or replaced
    // is opened anew, with every check of the first time.
    struct stat folder {};
    if (lstat(folder_path_.c_str(), &folder) != 0 || folder.st_dev != folder_device_ ||
        folder.st_ino != folder_inode_) {
      folder_fd_.Reset();
      if (CStatus s = OpenFolder(); !s.IsOk()) return s;
    }
  }
  return CStatus::IoError(CString("lock file " + file_name + " in lock folder " + folder_path_ +
                                  " was replaced " + std::to_string(kMaxLockFileChanges + 1) +
                                  " times while it was being locked"));
}

CResult<CUniqueFd> CFileNamedLock::OpenLockFile(const std::string& file_name,
                                                struct stat* info) const {
  const std::string shown = "lock file " + file_name + " in lock folder " + folder_path_;
  // O_CLOEXEC (added by OpenRegularFile): the mailer we start must not inherit this descriptor,
  // or the data source would stay locked until the mailer exits. O_NOFOLLOW: a planted link is
  // refused, not followed. Only a regular file will do: opening a FIFO of that name would wait
  // for a writer for ever, and a folder or a device is no lock of ours.
  CResult<CUniqueFd> opened = OpenRegularFile(folder_fd_.Get(), file_name.c_str(),
                                              O_RDONLY | O_CREAT | O_NOFOLLOW, 0600, info);
  if (!opened.IsOk()) {
    if (opened.Status().Code() == StatusCode::kInvalid) {
      return CStatus::IoError(CString(shown + " is not a regular file"));
    }
    return CStatus::IoError(
        CString("cannot open " + shown + ": " + opened.Status().Message().str()));
  }
  return opened;
}

CStatus CFileNamedLock::LockFile(int fd, int operation, const std::string& file_name) const {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) {
      return CStatus::IoError(CString(WithReason(
          "cannot lock lock file " + file_name + " in lock folder " + folder_path_, errno)));
    }
  }
  return CStatus::Ok();
}

void CFileNamedLock::Release(const CString& name, LockMode mode) {
  const auto it = held_.find(FoldLockName(name));
  assert(it != held_.end());
  if (it == held_.end()) return;
  COpenName& held = *it->second;
  int& count = mode == LockMode::kShared ? held.shared : held.exclusive;
  assert(count > 0);
  if (count > 0) --count;
  // The last exclusive release with shared holds left keeps the flock exclusive (see the class
  // comment): a shared hold is covered, and nothing waits here.
  if (held.shared + held.exclusive > 0) return;
  // Unlocked, and kept open for the next hold.
  flock(held.lock.fd.Get(), LOCK_UN);
  held.flock_exclusive = false;
  held_.erase(it);
  // Past the limit only while more names than it were held at once.
  if (open_.size() > kMaxOpenLockNames) CloseUnused(kMaxOpenLockNames);
}

void CFileNamedLock::CloseUnused(std::size_t keep) {
  while (open_.size() > keep) {
    auto oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      const COpenName& entry = it->second;
      if (entry.shared + entry.exclusive > 0) continue;
      if (oldest == open_.end() || entry.last_use < oldest->second.last_use) oldest = it;
    }
    if (oldest == open_.end()) return;  // every one is held
    open_.erase(oldest);
  }
}

void CFileNamedLock::ForgetInherited() {
  // Closed, never unlocked: the parent's locks are the parent's. A name the child holds (it
  // was forked in the middle of a hold) keeps its files, as it keeps its count.
  for (auto it = open_.begin(); it != open_.end();) {
    const COpenName& entry = it->second;
    it = entry.shared + entry.exclusive > 0 ? std::next(it) : open_.erase(it);
  }
  forks_seen_ = ForkCount();
}

void CFileNamedLock::UseFolder(CString folder) {
  assert(held_.empty());
  if (folder == folder_) return;
  folder_ = std::move(folder);
  folder_fd_ = CUniqueFd();
  folder_path_.clear();
}

void CFileNamedLock::ReleaseAll() {
  for (auto& [name, held] : held_) {
    flock(held->lock.fd.Get(), LOCK_UN);
    held->shared = held->exclusive = 0;
    held->flock_exclusive = false;
  }
  held_.clear();
}

CFileNamedLock& SystemFileNamedLock() {
  // Never destroyed: a data source that outlives main (a committed transaction block's) may
  // still release its lock while statics are torn down; the kernel drops what is held at exit.
  union CNeverDestroyed {
    CNeverDestroyed() : lock() {}
    ~CNeverDestroyed() {}
    CFileNamedLock lock;
  };
  static CNeverDestroyed process_lock;
  return process_lock.lock;
}
