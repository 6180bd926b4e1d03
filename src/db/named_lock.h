// CNamedLock: a lock named by a text and shared between the processes of this machine.
// CFileNamedLock: the lock built from one flock()ed file per name in a lock folder.
// CDataSourceLock: one data source's hold on the lock of its name.
// CLockSite: where a data source's data lives, for a lock kept in its database (database_lock.h).
//
// Semantics every implementation keeps: names compared ignoring ASCII letter case (the driver
// manager finds a data source by its name in any case, so `Pg` and `PG` are one database and
// must be one lock); shared holds of a name (statements) go together, an exclusive hold (a
// transaction block) excludes every other hold of another process; waiting without a time
// limit; re-entrance within one process in any mix (each acquisition released separately); and
// release when the holding process ends.
#pragma once

#include <sql.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "collections/cstring.h"
#include "collections/status.h"
#include "collections/unique_fd.h"
#include "db/sql_text.h"

class CResourceStringTable;

enum class LockMode { kShared, kExclusive };

// What a lock kept in the database needs to reach it: a connection of its own to the place the
// data source's connection goes (the same environment, name, login and ODBC configuration), and
// what that database is, by the DBMS name its driver gave on the data source's connection.
struct CLockSite {
  SQLHENV henv = SQL_NULL_HENV;
  CString data_source_name;
  CString user_name;
  CString password;
  CString configuration;  // see CConnectionPool::ConfigurationKey; empty without a pool
  std::string dbms_name;
  CSqlFamily family = CSqlFamily::kOther;
  // The calling request's module, for the texts of a failed lock connection; never kept.
  const CResourceStringTable* strings = nullptr;
};

class CNamedLock {
 public:
  virtual ~CNamedLock() = default;
  // Waits until this process holds the lock of `name` in `mode`. A process that holds the name
  // exclusively gets either mode at once. A process that holds it only shared is refused an
  // exclusive hold (a shared hold is never turned into an exclusive one: that cannot be done
  // without a moment in which another process could take the name, nor without two such
  // processes waiting for each other); the program never asks for that, since a statement's
  // shared hold ends with its execution. Fails also when the lock cannot be built at all (lock
  // folder unusable); the reason is in the status.
  virtual CStatus Acquire(const CString& name, LockMode mode) = 0;
  // Gives up one acquisition of `name` in `mode` by this process.
  // REQUIRES: this process holds `name` in `mode` (an Acquire of it succeeded and is not yet
  // released).
  virtual void Release(const CString& name, LockMode mode) = 0;

  // Whether the lock of a name may live in the data source's database: a data source then takes
  // its hold through AcquireAt once its connection is open (the database is known by then).
  virtual bool WantsSite() const { return false; }
  // Acquire for a data source whose connection is open at `site`.
  virtual CStatus AcquireAt(const CString& name, LockMode mode, const CLockSite& site) {
    (void)site;
    return Acquire(name, mode);
  }
  // Release, and whether the hold had been in place all along: a lock kept in a database is lost
  // when the connection that holds it ends. Failed only for such a loss, with the reason.
  virtual CStatus ReleaseChecked(const CString& name, LockMode mode) {
    Release(name, mode);
    return CStatus::Ok();
  }
  // Whether this process's hold of `name` is still in place (asked before a block commits).
  virtual CStatus Confirm(const CString& name) {
    (void)name;
    return CStatus::Ok();
  }
};

// The name a lock goes by: `name` with ASCII letters in lower case, every other byte kept.
std::string FoldLockName(std::string_view name);

// The lock folder holds two empty files per name ever locked: the lock file (see LockFileName)
// and its gate, kGatePrefix and the lock file's name, which a process passes to take its first
// hold (so that a waiting block is not overtaken by later statements). Holding the
// lock of a name is holding flock(LOCK_SH) or flock(LOCK_EX) on its file. A process holds one
// real flock per name, taken at its first hold and given up at its last release; holds in
// between are counted. While any exclusive hold is counted the flock is exclusive; it stays
// exclusive until the last release even when only shared holds remain, since turning it
// shared would let a waiting block in while a hold this process counts is still live. The kernel
// drops the flock when the holder ends, however it ends. Files are never removed: unlinking a file
// that another process is waiting on would let a third process lock a fresh file of the same name
// at the same time.
//
// The two files of a name stay open between holds (a statement would otherwise open, check and
// close both at each execution), up to kMaxOpenLockNames names per process across its folders,
// the least recently used closed first. A lock is only worth the file at its path, so each first
// hold, once flock has granted it, compares the file's device and inode with what the path leads
// to now, and locks the file found there instead when an operator has removed or replaced it
// (or the whole folder). A child forked without exec does not use the files it inherited: it
// would share their locks with its parent instead of waiting for them.
//
// Two CFileNamedLock objects of one process on one folder do not know each other's holds and
// would deadlock on a shared name; the program uses only SystemNamedLock().
class CFileNamedLock final : public CNamedLock {
 public:
  // An empty `folder` means DefaultLockFolder(nullptr).
  explicit CFileNamedLock(CString folder = CString());
  CStatus Acquire(const CString& name, LockMode mode) override;
  void Release(const CString& name, LockMode mode) override;

  // Whether this process holds `name` (in either mode).
  bool Holds(const CString& name) const { return held_.count(FoldLockName(name.view())) != 0; }
  // How many names this process holds now. A long-lived worker holds none between requests.
  std::size_t HeldCount() const { return held_.size(); }
  // Gives up every hold at once: the end of a process, for a worker that outlives its
  // requests. Only for a request that broke the rule that each hold is released.
  void ReleaseAll();
  // The folder of the next request's locks (its TABLOOM_LOCK_DIR): a request of a worker may
  // name another folder than the one before it. The folder opened for another is let go, and
  // the new one is opened (and checked) at the next Acquire; the lock files kept open are each
  // their folder's.
  // REQUIRES: HeldCount() == 0 (a request begins).
  void UseFolder(CString folder);

 private:
  struct COpenFile {
    CUniqueFd fd;
    dev_t device = 0;  // of the file `fd` leads to, to compare with what its path leads to
    ino_t inode = 0;
  };
  // The two files of one name in one folder, open while this process uses them.
  struct COpenName {
    COpenFile lock;
    COpenFile gate;
    int shared = 0;  // holds counted in each mode
    int exclusive = 0;
    bool flock_exclusive = false;  // the mode of the real flock
    std::uint64_t last_use = 0;
  };
  CStatus OpenFolder();
  CStatus LockAtPath(COpenFile& file, const std::string& file_name, int operation);
  CResult<CUniqueFd> OpenLockFile(const std::string& file_name, struct stat* info) const;
  CStatus LockFile(int fd, int operation, const std::string& file_name) const;
  // Closes the least recently used names that are not held, down to `keep` names.
  void CloseUnused(std::size_t keep);
  // After a fork: closes what the parent had open (see the class comment).
  void ForgetInherited();

  CString folder_;
  CUniqueFd folder_fd_;
  std::string folder_path_;  // as opened, for messages and to look at what it leads to now
  dev_t folder_device_ = 0;
  ino_t folder_inode_ = 0;
  // Keyed by the lock file's path (the folder's path, '/', LockFileName): a name in another
  // folder is another file.
  std::unordered_map<std::string, COpenName> open_;
  std::uint64_t uses_ = 0;
  unsigned forks_seen_ = 0;  // how many forks made this process, as of the last Acquire
  // A second flock on another descriptor of a file this process already holds would wait for
  // ourselves forever, so a name is locked once and counted after that. Keyed by the folded
  // name; the held names are in the folder of the running request.
  std::unordered_map<std::string, COpenName*> held_;
};
// How many names a process keeps the files of open (two descriptors each), besides those it
// holds.
constexpr std::size_t kMaxOpenLockNames = 32;
// How often a first hold locks a file anew because its path led to another file once locked,
// before it gives up: only a folder that is being changed without pause comes near it.
constexpr int kMaxLockFileChanges = 8;

// The process-wide lock: in the database or a CFileNamedLock on the folder its running request
// named (UseFolder), as that request's lock place says (CSystemNamedLock::UsePlace, see
// database_lock.h). One object for the process: two that held one name would wait for each
// other.
CNamedLock& SystemNamedLock();
// The same object, for the worker that checks it between requests.
CFileNamedLock& SystemFileNamedLock();

// The variable that names the lock folder of a request's data sources.
constexpr char kLockFolderVariable[] = "TABLOOM_LOCK_DIR";
// The lock folder of a request: `configured` (its kLockFolderVariable) when not null or empty,
// else /tmp/tabloom-locks-<effective uid>.
CString DefaultLockFolder(const char* configured);

// The file name, inside the lock folder, of the lock of `name`: "n-" and the folded name (see
// FoldLockName) with every byte outside [a-z0-9_-] written as '%' and two upper-case hex
// digits; when that is longer than kMaxDirectLockFileBytes, "h-" and the SHA-256 of the folded
// name's bytes in lower-case hex. Never contains '/', is never "." or "..", fits any file
// system's 255-byte name limit; two names share a file only when they fold to the same name or
// their SHA-256 digests collide.
constexpr std::size_t kMaxDirectLockFileBytes = 200;

// The variable that says where a request's locks live.
constexpr char kLockPlaceVariable[] = "TABLOOM_LOCK";
// Where locks live, as `configured` (a request's kLockPlaceVariable) says: "auto" (the default,
// also when null or empty), "file" or "database". Any other value is refused with a text naming
// it. Read once per request into its settings, so a worker follows each request's environment.
enum class LockPlace { kAuto, kFile, kDatabase };
CResult<LockPlace> LockPlaceSetting(const char* configured);

// The key of the lock of `name` in a database: the first 8 bytes of the SHA-256 of the folded
// name (FoldLockName), read as a big-endian two's-complement number. The same on every machine
// and build, since every machine that reaches one database must find one lock there.
std::int64_t DatabaseLockKey(std::string_view name);
constexpr char kGatePrefix[] = "g-";
CString LockFileName(std::string_view name);

class CDataSourceLock {
 public:
  CDataSourceLock(CString name, LockMode mode, CNamedLock& locks = SystemNamedLock())
      : name_(std::move(name)), mode_(mode), locks_(locks) {}
  ~CDataSourceLock() { Release(); }
  CDataSourceLock(const CDataSourceLock&) = delete;
  CDataSourceLock& operator=(const CDataSourceLock&) = delete;

  CStatus Acquire() {
    if (held_) return CStatus::Ok();
    CStatus status = locks_.Acquire(name_, mode_);
    held_ = status.IsOk();
    return status;
  }
  // Acquire through the data source's open connection (see CNamedLock::WantsSite).
  CStatus AcquireAt(const CLockSite& site) {
    if (held_) return CStatus::Ok();
    CStatus status = locks_.AcquireAt(name_, mode_, site);
    held_ = status.IsOk();
    return status;
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    locks_.Release(name_, mode_);
  }
  // Release, failed when the hold was lost on the way (CNamedLock::ReleaseChecked).
  CStatus ReleaseChecked() {
    if (!held_) return CStatus::Ok();
    held_ = false;
    return locks_.ReleaseChecked(name_, mode_);
  }
  CStatus Confirm() { return held_ ? locks_.Confirm(name_) : CStatus::Ok(); }
  bool IsHeld() const { return held_; }
  const CString& GetName() const { return name_; }

 private:
  CString name_;
  LockMode mode_;
  CNamedLock& locks_;
  bool held_ = false;
};
