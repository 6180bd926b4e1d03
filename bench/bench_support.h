// What the in-process benchmarks share: medians of timed runs, a lock that is never taken, and
// an ODBC configuration of their own.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "db/data_source.h"
#include "db/named_lock.h"
#include "db/statement.h"

// Data sources that lock around each execution take this one: a benchmark measures reading,
// and must not depend on a lock folder.
class CNoLock : public CNamedLock {
 public:
  CStatus Acquire(const CString&, LockMode) override { return CStatus::Ok(); }
  void Release(const CString&, LockMode) override {}
};

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double SecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "Default" is SQLite on `folder`/bench.db (its path is returned), "PG" the test server when
// TABLOOM_PG_PORT names one and "Maria" when TABLOOM_MARIADB_PORT does; the driver manager is
// pointed at these files alone.
inline std::string WriteOdbcConfig(const std::string& folder) {
  const std::string database = folder + "/bench.db";
  std::ofstream(folder + "/odbcinst.ini")
      << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n"
      << "[PostgreSQL Unicode]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so\n"
      << "[MariaDB]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so\n";
  std::ofstream ini(folder + "/odbc.ini");
  ini << "[Default]\nDriver=SQLite3\nDatabase=" << database << "\nTimeout=5000\n";
  if (const char* port = getenv("TABLOOM_PG_PORT")) {
    ini << "[PG]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" << port
        << "\nDatabase=" << getenv("TABLOOM_PG_DATABASE") << "\n";
  }
  if (const char* port = getenv("TABLOOM_MARIADB_PORT")) {
    ini << "[Maria]\nDriver=MariaDB\nServer=127.0.0.1\nPort=" << port
        << "\nDatabase=" << getenv("TABLOOM_MARIADB_DATABASE") << "\nCharset=utf8mb4\n";
  }
  setenv("ODBCSYSINI", folder.c_str(), 1);
  setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
  return database;
}

// Runs each statement in turn; the first one that fails says why on standard error and stops.
inline bool RunStatements(CDataSource& data_source, std::initializer_list<const char*> sqls) {
  for (const char* sql : sqls) {
    CStatement statement(data_source, CString(sql));
    if (!statement.GetErrorText().IsEmpty()) {
      std::fprintf(stderr, "%s\n", statement.GetErrorText().c_str());
      return false;
    }
  }
  return true;
}
