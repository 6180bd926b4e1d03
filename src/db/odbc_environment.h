// COdbcEnvironment: the request's one ODBC environment. Created before the template is read,
// destroyed last, after every statement and data source that borrowed its handle.
#pragma once

#include <sql.h>

#include "collections/cstring.h"
#include "db/odbc_handles.h"

class CConnectionPool;

// How the environment handle is allocated. SQLAllocEnv in a request; the driver manager offers
// no way to make that call fail, so the tests of what a request shows then pass a stand-in.
using COdbcEnvAllocator = SQLRETURN (*)(SQLHENV* handle);

class COdbcEnvironment {
 public:
  // Allocates nothing yet: the driver manager reads its configuration files when the
  // environment is allocated, and a page without database work should not pay for that in
  // every request. The first GetHandle() allocates, and so the first data source that connects
  // (CDataSource) is where a failed allocation shows: the environment is the worker's, shared
  // by its requests, so it only says that it failed and the data source words it in its
  // request's module (string 38).
  explicit COdbcEnvironment(COdbcEnvAllocator allocate = &SQLAllocEnv) : allocate_(allocate) {}
  COdbcEnvironment(const COdbcEnvironment&) = delete;
  COdbcEnvironment& operator=(const COdbcEnvironment&) = delete;

  // The handle, allocated on the first call; SQL_NULL_HENV when the allocation failed
  // (HasFailed). Logically const: the environment exists from construction on.
  SQLHENV GetHandle() const;
  bool IsAllocated() const { return handle_ != nullptr; }
  // True once an allocation was tried and failed.
  bool HasFailed() const { return tried_ && handle_ == nullptr; }

  // A long-lived worker's environment outlives its requests and keeps their connections in
  // `pool` (borrowed; it must go before the environment). Null: every connection is closed
  // by the data source that opened it.
  void SetConnectionPool(CConnectionPool* pool) { pool_ = pool; }
  CConnectionPool* GetConnectionPool() const { return pool_; }

 private:
  COdbcEnvAllocator allocate_;
  mutable COdbcEnvHandle handle_;
  mutable bool tried_ = false;
  CConnectionPool* pool_ = nullptr;
};

// The drivers read their data source's keys through the driver manager's installer library,
// which keeps what it read for the life of the process (the environment keeps the library
// loaded), whatever file ODBCINI names by then and however the files change. This makes it
// forget, so that the next connect reads the ini files in effect. Does nothing where that
// library is not there.
void ForgetInstallerLibraryCache();
