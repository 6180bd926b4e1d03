// CNamedLock: a lock named by a text and shared between the processes of this machine.
// CDataSourceLock: one data source's hold on the lock of its name.
//
// Semantics every implementation keeps: exclusion by exact name (case counts), waiting without
// a time limit, re-entrance within one process (each acquisition released separately), and
// release when the holding process ends.
#pragma once

#include "collections/cstring.h"
#include "collections/status.h"

class CNamedLock {
 public:
  virtual ~CNamedLock() = default;
  // Waits until this process holds the lock of `name`. Fails only when the lock cannot be
  // built at all (lock folder unusable); the reason is in the status.
  virtual CStatus Acquire(const CString& name) = 0;
  // Gives up one acquisition of `name` by this process.
  virtual void Release(const CString& name) = 0;
};

// The process-wide lock over lock files (see named_lock.cc).
CNamedLock& SystemNamedLock();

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
