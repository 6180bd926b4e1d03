// CNamedLock: a lock named by a text and shared between the processes of this machine.
// CFileNamedLock: the lock built from one flock()ed file per name in a lock folder.
// CDataSourceLock: one data source's hold on the lock of its name.
//
// Semantics every implementation keeps: exclusion by exact name (case counts), waiting without
// a time limit, re-entrance within one process (each acquisition released separately), and
// release when the holding process ends.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "collections/cstring.h"
#include "collections/status.h"
#include "collections/unique_fd.h"

class CNamedLock {
 public:
  virtual ~CNamedLock() = default;
  // Waits until this process holds the lock of `name`. Fails only when the lock cannot be
  // built at all (lock folder unusable); the reason is in the status.
  virtual CStatus Acquire(const CString& name) = 0;
  // Gives up one acquisition of `name` by this process.
  // REQUIRES: this process holds `name` (an Acquire of it succeeded and is not yet released).
  virtual void Release(const CString& name) = 0;
};

// The lock folder holds one empty file per name ever locked (see LockFileName); holding the
// lock of a name is holding flock(LOCK_EX) on its file. The kernel drops the flock when the
// holder ends, however it ends. Files are never removed: unlinking a file that another process
// is waiting on would let a third process lock a fresh file of the same name at the same time.
//
// Two CFileNamedLock objects of one process on one folder do not know each other's holds and
// would deadlock on a shared name; the program uses only SystemNamedLock().
class CFileNamedLock final : public CNamedLock {
 public:
  // An empty `folder` means DefaultLockFolder(), looked up at the first Acquire.
  explicit CFileNamedLock(CString folder = CString()) : folder_(std::move(folder)) {}
  CStatus Acquire(const CString& name) override;
  void Release(const CString& name) override;

 private:
  struct CHeldName {
    CUniqueFd file;
    int count = 0;
  };
  CStatus OpenFolder();

  CString folder_;
  CUniqueFd folder_fd_;
  std::string folder_path_;  // as opened, for messages
  // A second flock on another descriptor of a file this process already holds would wait for
  // ourselves forever, so a name is locked once and counted after that.
  std::unordered_map<std::string, CHeldName> held_;
};

// The process-wide lock, a CFileNamedLock on DefaultLockFolder().
CNamedLock& SystemNamedLock();

// $TABLOOM_LOCK_DIR when set and not empty, else /tmp/tabloom-locks-<effective uid>.
CString DefaultLockFolder();

// The file name, inside the lock folder, of the lock of `name`: "n-" and the name with every
// byte outside [A-Za-z0-9_-] written as '%' and two upper-case hex digits; when that is longer
// than kMaxDirectLockFileBytes, "h-" and the SHA-256 of the name's bytes in lower-case hex.
// Never contains '/', is never "." or "..", fits any file system's 255-byte name limit; two
// names share a file only when their SHA-256 digests collide.
constexpr std::size_t kMaxDirectLockFileBytes = 200;
CString LockFileName(std::string_view name);

class CDataSourceLock {
 public:
  explicit CDataSourceLock(CString name, CNamedLock& locks = SystemNamedLock())
      : name_(std::move(name)), locks_(locks) {}
  ~CDataSourceLock() { Release(); }
  CDataSourceLock(const CDataSourceLock&) = delete;
  CDataSourceLock& operator=(const CDataSourceLock&) = delete;

  CStatus Acquire() {
    if (held_) return CStatus::Ok();
    CStatus status = locks_.Acquire(name_);
    held_ = status.IsOk();
    return status;
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    locks_.Release(name_);
  }
  bool IsHeld() const { return held_; }
  const CString& GetName() const { return name_; }

 private:
  CString name_;
  CNamedLock& locks_;
  bool held_ = false;
};
