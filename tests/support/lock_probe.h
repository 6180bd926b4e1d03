// LockIsHeld: whether some process holds the cross-process lock of a data source right now, as
// the program's file locks keep it (db/named_lock.h).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "db/named_lock.h"

// `lock_dir` is the program's lock folder. A lock file that cannot be opened fails the test:
// the probe then cannot tell held from free.
inline bool LockIsHeld(const std::string& lock_dir, const std::string& dsn) {
  const std::string path = lock_dir + "/" + LockFileName(dsn).str();
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open the lock file " << path;
    return false;
  }
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);  // drops the lock if this call took it
  return held;
}
