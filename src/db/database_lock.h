// CDatabaseNamedLock: the lock of a data source name kept in the data source's own database, so
// that every machine reaching that database is covered, not only the processes of one machine.
// CSystemNamedLock: the process-wide lock, which puts each name's lock in the database or in the
// lock folder as the running request's TABLOOM_LOCK says (LockPlaceSetting).
//
// Where the lock lives:
// - PostgreSQL: a session advisory lock on DatabaseLockKey(name), pg_advisory_lock for a block,
//   pg_advisory_lock_shared for a statement. A waiting exclusive request is not overtaken by
//   later shared ones (the server queues them behind it).
// - MariaDB and MySQL: GET_LOCK on "tabloom-" and the key in 16 lower-case hex digits. It has
//   no shared form, so statements take the same exclusive lock as blocks: nothing may run on a
//   name while a block of another process holds it, and a statement that merely waited for
//   other statements costs less than one that ran inside another machine's block. Statements
//   of different processes therefore wait for one another there.
// - Any other database: no lock of its own; "auto" keeps the lock folder for it, "database"
//   refuses to run.
//
// The database is asked only at this process's first hold of a name and at its last release;
// holds in between are counted, as CFileNamedLock counts them, so that a block's exclusive hold
// and a statement's shared one in one request never wait for each other (a second session of
// one process would wait on the first for ever). Holds go on a lock connection of their own,
// one per data source name, login and ODBC configuration, opened at the first need and kept by
// the process (a worker keeps it between requests, holding nothing then); requests never run
// their statements on it. When it ends while a hold is counted, the lock is lost: the release or
// the confirmation before a block commits fails with a text saying so.
//
// A lock connection sets the bound within which the database frees the lock of a machine that
// vanished without closing it: PostgreSQL tcp_keepalives_idle 10 s, interval 5 s, count 3 and
// tcp_user_timeout 25 s (within about 25 s over TCP); MariaDB wait_timeout 60 s (the session of
// a lock connection idle for 60 s ends, so a block holding its lock longer than that loses it and
// is rolled back). Timeouts that would end a wait or an idle session early (statement_timeout,
// lock_timeout, idle_session_timeout) are turned off on PostgreSQL lock connections.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collections/cstring.h"
#include "collections/status.h"
#include "db/named_lock.h"
#include "db/odbc_connection.h"

// The MariaDB lock name of `name` (see above).
std::string MariaDbLockName(std::string_view name);

class CDatabaseNamedLock {
 public:
  CDatabaseNamedLock() = default;
  CDatabaseNamedLock(const CDatabaseNamedLock&) = delete;
  CDatabaseNamedLock& operator=(const CDatabaseNamedLock&) = delete;

  // As CNamedLock::Acquire, in the database at `site`, whose family must be PostgreSQL or
  // MariaDB. Fails with a text naming the data source and why (the lock connection could not be
  // opened, or the database refused the lock).
  CStatus Acquire(const CString& name, LockMode mode, const CLockSite& site);
  // As CNamedLock::ReleaseChecked. REQUIRES: Holds(name).
  CStatus Release(const CString& name, LockMode mode);
  CStatus Confirm(const CString& name);
  bool Holds(const CString& name) const { return held_.count(FoldLockName(name.view())) != 0; }
  std::size_t HeldCount() const { return held_.size(); }
  // Gives up every hold by closing the lock connections that have any (see
  // CFileNamedLock::ReleaseAll).
  void ReleaseAll();

  // For tests: the open lock connections.
  std::size_t ConnectionCount() const { return links_.size(); }

 private:
  struct CLink {
    std::unique_ptr<COdbcConnection> connection;
    CString configuration;
    CSqlFamily family = CSqlFamily::kOther;
    std::string dbms_name;
    bool broken = false;  // it ended while holding: every hold on it is lost
  };
  struct CHeld {
    CLink* link = nullptr;
    int shared = 0;
    int exclusive = 0;
    bool real_exclusive = false;
    // The module of the request that took the hold (its lock site's), for the texts of its
    // release and confirmation; a hold never outlives its request.
    const CResourceStringTable* strings = nullptr;
  };
  CResult<CLink*> LinkFor(const CLockSite& site, const CString& name);
  CStatus OpenLink(CLink& link, const CLockSite& site, const CString& name);
  // Drops the links of other configurations and the broken ones that nothing holds.
  void Prune(const CString* configuration);

  std::vector<std::unique_ptr<CLink>> links_;
  std::unordered_map<std::string, CHeld> held_;  // by folded name
};

class CSystemNamedLock final : public CNamedLock {
 public:
  CSystemNamedLock(CFileNamedLock& files, CDatabaseNamedLock& databases)
      : files_(files), databases_(databases) {}
  // Where the names of the next request live (its TABLOOM_LOCK, LockPlaceSetting): a refusal
  // fails every hold of that request with its text. "auto" until a request says otherwise.
  void UsePlace(CResult<LockPlace> place) { place_ = std::move(place); }
  // Without a site: the lock folder (a data source asks so only when WantsSite is false).
  CStatus Acquire(const CString& name, LockMode mode) override;
  void Release(const CString& name, LockMode mode) override;
  bool WantsSite() const override;
  CStatus AcquireAt(const CString& name, LockMode mode, const CLockSite& site) override;
  CStatus ReleaseChecked(const CString& name, LockMode mode) override;
  CStatus Confirm(const CString& name) override;

 private:
  CFileNamedLock& files_;
  CDatabaseNamedLock& databases_;
  CResult<LockPlace> place_ = LockPlace::kAuto;
};

// SystemNamedLock() as what it is, for the driver that gives it each request's place.
CSystemNamedLock& SystemLock();

// The process's database lock, part of SystemNamedLock().
CDatabaseNamedLock& SystemDatabaseNamedLock();
