// LockIsHeld: whether some process holds the cross-process lock of a data source right now, as
// the program's file locks keep it (db/named_lock.h).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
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

// The query whose answer is "1" while some session of a PostgreSQL database holds the lock of
// data source `dsn` there (db/database_lock.h): pg_locks shows the 64-bit key in two unsigned
// halves.
inline std::string PostgresLockHeldQuery(const std::string& dsn) {
  const auto key = static_cast<std::uint64_t>(DatabaseLockKey(dsn));
  return "select count(*) from pg_locks where locktype = 'advisory' and granted and objsubid = 1 "
         "and classid = " +
         std::to_string(key >> 32) + " and objid = " + std::to_string(key & 0xFFFFFFFFu);
}
