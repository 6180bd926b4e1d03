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
  // Records "+name"; fails without recording while fail_message is set.
  CStatus Acquire(const CString& name) override {
    if (!fail_message.empty()) return CStatus::IoError(CString(fail_message));
    events.push_back("+" + name.str());
    return CStatus::Ok();
  }
  // Records "-name".
  void Release(const CString& name) override { events.push_back("-" + name.str()); }

  std::string fail_message;  // non-empty: Acquire fails with it
  std::vector<std::string> events;
};
