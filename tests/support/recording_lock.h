// CRecordingLock: a named lock that is held or refused as a test tells it, and records every
// call, so that a test sees which locks a data source or a request took.
#pragma once

#include <string>
#include <vector>

#include "collections/cstring.h"
#include "collections/status.h"
#include "db/named_lock.h"

class CRecordingLock : public CNamedLock {
 public:
  // Records "+name" for an exclusive hold, "+name shared" for a shared one; fails without
  // recording while fail_message is set.
  CStatus Acquire(const CString& name, LockMode mode) override {
    if (!fail_message.empty()) return CStatus::IoError(CString(fail_message));
    events.push_back("+" + name.str() + Suffix(mode));
    return CStatus::Ok();
  }
  // Records "-name" or "-name shared".
  void Release(const CString& name, LockMode mode) override {
    events.push_back("-" + name.str() + Suffix(mode));
  }

  static const char* Suffix(LockMode mode) { return mode == LockMode::kShared ? " shared" : ""; }

  std::string fail_message;  // non-empty: Acquire fails with it
  std::vector<std::string> events;
};
