// The lock of a data source name kept in its database (layout in database_lock.h).
#include "db/database_lock.h"

#include <sql.h>
#include <sqlext.h>

#include <cassert>
#include <cinttypes>
#include <cstdio>

#include "collections/html_escape.h"
#include "db/connection_pool.h"
#include "db/driver_manager_room.h"
#include "db/odbc_error.h"
#include "db/odbc_handles.h"

namespace {

// Keepalive and timeouts of a PostgreSQL lock connection (see database_lock.h). set_config in
// one SELECT: one round trip, and a single statement for every driver mode.
constexpr char kPostgresLinkSettings[] =
    "select set_config('statement_timeout', '0', false), set_config('lock_timeout', '0', false), "
    "set_config('idle_session_timeout', '0', false), "
    "set_config('idle_in_transaction_session_timeout', '0', false), "
    "set_config('tcp_keepalives_idle', '10', false), "
    "set_config('tcp_keepalives_interval', '5', false), "
    "set_config('tcp_keepalives_count', '3', false), "
    "set_config('tcp_user_timeout', '25000', false)";
constexpr char kMariaDbLinkSettings[] = "set session wait_timeout = 60";

struct CAnswer {
  bool ok = false;
  std::string value;  // the first column of the first row; empty for none or NULL
  bool is_null = true;
  CString error;      // HTML, as BuildOdbcErrorText gives it
  std::string state;  // its SQLSTATE
};

CAnswer Ask(const CResourceStringTable& strings, SQLHDBC hdbc, const std::string& sql) {
  CAnswer answer;
  EnsureDriverManagerRoom();
  SQLHSTMT raw = SQL_NULL_HSTMT;
  SQLRETURN rc = SQLAllocStmt(hdbc, &raw);
  if (!OdbcSucceeded(rc)) {
    answer.error =
        BuildOdbcErrorText(strings, rc, sql, SQL_NULL_HENV, hdbc, SQL_NULL_HSTMT, &answer.state);
    return answer;
  }
  COdbcStmtHandle statement(raw);
  rc = SQLExecDirect(raw, AsSqlText(CString(sql)), SQL_NTS);
  if (rc == SQL_NO_DATA) {
    answer.ok = true;
    return answer;
  }
  if (!OdbcSucceeded(rc)) {
    answer.error = BuildOdbcErrorText(strings, rc, sql, SQL_NULL_HENV, hdbc, raw, &answer.state);
    return answer;
  }
  SQLSMALLINT columns = 0;
  if (OdbcSucceeded(SQLNumResultCols(raw, &columns)) && columns > 0) {
    rc = SQLFetch(raw);
    if (OdbcSucceeded(rc)) {
      char buffer[64] = {};
      SQLLEN indicator = 0;
      rc = SQLGetData(raw, 1, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
      if (!OdbcSucceeded(rc)) {
        answer.error =
            BuildOdbcErrorText(strings, rc, sql, SQL_NULL_HENV, hdbc, raw, &answer.state);
        return answer;
      }
      answer.is_null = indicator == SQL_NULL_DATA;
      if (!answer.is_null) answer.value = buffer;
    } else if (rc != SQL_NO_DATA) {
      answer.error = BuildOdbcErrorText(strings, rc, sql, SQL_NULL_HENV, hdbc, raw, &answer.state);
      return answer;
    }
  }
  answer.ok = true;
  return answer;
}

const CResourceStringTable& StringsOr(const CResourceStringTable* strings) {
  return strings != nullptr ? *strings : CurrentResourceStrings();
}

const CResourceStringTable& SiteStrings(const CLockSite& site) { return StringsOr(site.strings); }

bool IsTrue(const CAnswer& answer) {
  return answer.ok && !answer.is_null &&
         (answer.value == "1" || answer.value == "t" || answer.value == "true");
}

std::string DatabaseOf(const std::string& dbms_name) {
  return dbms_name.empty() ? std::string("its database") : dbms_name + " database";
}

CStatus Refused(const CString& name, const std::string& dbms_name, const std::string& why,
                const CString& detail = CString()) {
  CString text = HtmlEscape("the lock of data source " + name.str() + " cannot be taken in its " +
                            DatabaseOf(dbms_name) + ": " + why);
  if (!detail.IsEmpty()) {
    text += HtmlEscape(": ");
    text += detail;
  }
  return CStatus::IoError(std::move(text));
}

CStatus Lost(const CString& name, const std::string& dbms_name, const CString& detail) {
  CString text =
      HtmlEscape("the lock of data source " + name.str() + " in its " + DatabaseOf(dbms_name) +
                 " was lost: the connection that held it ended, so other requests "
                 "may have run on the data source meanwhile");
  if (!detail.IsEmpty()) {
    text += HtmlEscape(": ");
    text += detail;
  }
  return CStatus::IoError(std::move(text));
}

std::string KeyText(const CString& name) { return std::to_string(DatabaseLockKey(name.view())); }

std::string LockStatement(CSqlFamily family, const CString& name, bool exclusive) {
  if (family == CSqlFamily::kPostgres) {
    return std::string(exclusive ? "select pg_advisory_lock(" : "select pg_advisory_lock_shared(") +
           KeyText(name) + ")";
  }
  // MariaDB takes no "for ever" (a negative timeout gives NULL at once): a year, asked again
  // when it passes (see Acquire).
  return "select get_lock('" + MariaDbLockName(name.view()) + "', 31536000)";
}

std::string UnlockStatement(CSqlFamily family, const CString& name, bool exclusive) {
  if (family == CSqlFamily::kPostgres) {
    return std::string(exclusive ? "select pg_advisory_unlock("
                                 : "select pg_advisory_unlock_shared(") +
           KeyText(name) + ")";
  }
  return "select release_lock('" + MariaDbLockName(name.view()) + "')";
}

std::string ConfirmStatement(CSqlFamily family, const CString& name) {
  if (family == CSqlFamily::kPostgres) {
    // pg_locks shows a 64-bit advisory key as two unsigned halves, objsubid 1.
    const auto key = static_cast<std::uint64_t>(DatabaseLockKey(name.view()));
    return "select count(*) from pg_locks where locktype = 'advisory' and granted and pid = "
           "pg_backend_pid() and objsubid = 1 and classid = " +
           std::to_string(key >> 32) + " and objid = " + std::to_string(key & 0xFFFFFFFFu);
  }
  return "select is_used_lock('" + MariaDbLockName(name.view()) + "') = connection_id()";
}

}  // namespace

std::string MariaDbLockName(std::string_view name) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, static_cast<std::uint64_t>(DatabaseLockKey(name)));
  return std::string("tabloom-") + hex;
}

void CDatabaseNamedLock::Prune(const CString* configuration) {
  std::erase_if(links_, [&](const std::unique_ptr<CLink>& link) {
    for (const auto& [name, held] : held_) {
      if (held.link == link.get()) return false;
    }
    return link->broken || (configuration != nullptr && link->configuration != *configuration);
  });
}

CStatus CDatabaseNamedLock::OpenLink(CLink& link, const CLockSite& site, const CString& name) {
  // A lock connection is no data source's: it sets no request's reading rule (only a data
  // source that takes a connection up applies its rule), and reads no values.
  EnsureDriverManagerRoom(kRoomToConnectBytes);
  auto connection = std::make_unique<COdbcConnection>(
      site.henv, site.data_source_name, site.user_name, site.password, SiteStrings(site));
  if (!connection->GetErrorText().IsEmpty()) {
    return Refused(name, site.dbms_name, "its lock connection could not be opened",
                   connection->GetErrorText());
  }
  const CAnswer set =
      Ask(SiteStrings(site), connection->GetHandle(),
          site.family == CSqlFamily::kPostgres ? kPostgresLinkSettings : kMariaDbLinkSettings);
  if (!set.ok) {
    return Refused(name, site.dbms_name, "its lock connection refused its settings", set.error);
  }
  link.connection = std::move(connection);
  link.family = site.family;
  link.dbms_name = site.dbms_name;
  link.configuration = site.configuration;
  link.broken = false;
  return CStatus::Ok();
}

CResult<CDatabaseNamedLock::CLink*> CDatabaseNamedLock::LinkFor(const CLockSite& site,
                                                                const CString& name) {
  // Those of another configuration go first: the installer library may still hold what it read
  // for them, and the data source's connect has just read the files in effect (see
  // CConnectionPool::Take).
  Prune(&site.configuration);
  for (const std::unique_ptr<CLink>& link : links_) {
    if (!link->broken && link->configuration == site.configuration &&
        link->connection->IsFor(site.data_source_name, site.user_name, site.password)) {
      return link.get();
    }
  }
  auto link = std::make_unique<CLink>();
  if (CStatus opened = OpenLink(*link, site, name); !opened.IsOk()) return opened;
  links_.push_back(std::move(link));
  return links_.back().get();
}

CStatus CDatabaseNamedLock::Acquire(const CString& name, LockMode mode, const CLockSite& site) {
  assert(site.family == CSqlFamily::kPostgres || site.family == CSqlFamily::kMySql);
  std::string key = FoldLockName(name.view());
  if (auto it = held_.find(key); it != held_.end()) {
    CHeld& held = it->second;
    if (mode == LockMode::kExclusive && !held.real_exclusive) {
      return CStatus::Invalid(HtmlEscape("the lock of data source " + name.str() +
                                         " is held shared by this request and cannot be made "
                                         "exclusive while it is"));
    }
    ++(mode == LockMode::kShared ? held.shared : held.exclusive);
    return CStatus::Ok();
  }
  // MariaDB has only the exclusive form (see database_lock.h).
  const bool exclusive = mode == LockMode::kExclusive || site.family == CSqlFamily::kMySql;
  for (int attempt = 0;; ++attempt) {
    CResult<CLink*> found = LinkFor(site, name);
    if (!found.IsOk()) return found.Status();
    CLink* link = found.Value();
    CAnswer answer = Ask(SiteStrings(site), link->connection->GetHandle(),
                         LockStatement(link->family, name, exclusive));
    while (link->family == CSqlFamily::kMySql && answer.ok && answer.value == "0") {
      answer = Ask(SiteStrings(site), link->connection->GetHandle(),
                   LockStatement(link->family, name, exclusive));
    }
    const bool granted = answer.ok && (link->family == CSqlFamily::kPostgres || IsTrue(answer));
    if (granted) {
      const bool asked_exclusive = mode == LockMode::kExclusive;
      held_.emplace(std::move(key), CHeld{link, asked_exclusive ? 0 : 1, asked_exclusive ? 1 : 0,
                                          exclusive, site.strings});
      return CStatus::Ok();
    }
    const bool link_ended = !answer.ok && IsConnectionLevelState(answer.state.c_str());
    if (link_ended) {
      link->broken = true;
      Prune(nullptr);
      // A kept lock connection that its server ended between requests (a restart, MariaDB's
      // wait_timeout) held nothing: one new connection may take the lock.
      if (attempt == 0) continue;
    }
    return Refused(name, link->dbms_name,
                   answer.ok ? "the database did not grant it" : "the database refused it",
                   answer.error);
  }
}

CStatus CDatabaseNamedLock::Release(const CString& name, LockMode mode) {
  const auto it = held_.find(FoldLockName(name.view()));
  assert(it != held_.end());
  if (it == held_.end()) return CStatus::Ok();
  CHeld& held = it->second;
  int& count = mode == LockMode::kShared ? held.shared : held.exclusive;
  assert(count > 0);
  if (count > 0) --count;
  if (held.shared + held.exclusive > 0) return CStatus::Ok();
  CLink* link = held.link;
  const bool real_exclusive = held.real_exclusive;
  const CResourceStringTable* strings = held.strings;
  held_.erase(it);
  CStatus status = CStatus::Ok();
  if (link->broken) {
    status = Lost(name, link->dbms_name, CString());
  } else if (!HasDriverManagerRoom()) {
    // Called from a destructor without room to call the driver manager: the link is given up
    // unasked, and the server frees the lock when the process ends (a worker ends after such
    // a request).
    link->broken = true;
  } else {
    try {
      const CAnswer answer = Ask(StringsOr(strings), link->connection->GetHandle(),
                                 UnlockStatement(link->family, name, real_exclusive));
      if (!IsTrue(answer)) {
        // Not held any more (the session ended and a reconnect took its place), or the
        // connection is gone: either way the lock was not in place until now.
        link->broken = true;
        status = Lost(name, link->dbms_name, answer.error);
      }
    } catch (...) {
      // Releases run in destructors, which must not throw: memory ran out on the way, so the
      // link is closed instead, which frees the lock as well.
      link->broken = true;
    }
  }
  Prune(nullptr);
  return status;
}

CStatus CDatabaseNamedLock::Confirm(const CString& name) {
  const auto it = held_.find(FoldLockName(name.view()));
  if (it == held_.end()) return CStatus::Ok();
  CLink* link = it->second.link;
  if (!link->broken) {
    const CAnswer answer = Ask(StringsOr(it->second.strings), link->connection->GetHandle(),
                               ConfirmStatement(link->family, name));
    if (answer.ok && !answer.is_null && answer.value != "0") return CStatus::Ok();
    link->broken = true;
    return Lost(name, link->dbms_name, answer.error);
  }
  return Lost(name, link->dbms_name, CString());
}

void CDatabaseNamedLock::ReleaseAll() {
  for (auto& [name, held] : held_) held.link->broken = true;
  held_.clear();
  Prune(nullptr);
}

CStatus CSystemNamedLock::Acquire(const CString& name, LockMode mode) {
  return files_.Acquire(name, mode);
}

void CSystemNamedLock::Release(const CString& name, LockMode mode) {
  (void)ReleaseChecked(name, mode);
}

bool CSystemNamedLock::WantsSite() const {
  return !place_.IsOk() || place_.Value() != LockPlace::kFile;
}

CStatus CSystemNamedLock::AcquireAt(const CString& name, LockMode mode, const CLockSite& site) {
  // A name already held keeps the place of its first hold.
  if (databases_.Holds(name)) return databases_.Acquire(name, mode, site);
  if (files_.Holds(name)) return files_.Acquire(name, mode);
  const CResult<LockPlace>& place = place_;
  if (!place.IsOk()) return CStatus::Invalid(HtmlEscape(place.Status().Message().view()));
  const bool in_database =
      site.family == CSqlFamily::kPostgres || site.family == CSqlFamily::kMySql;
  switch (place.Value()) {
    case LockPlace::kFile:
      return files_.Acquire(name, mode);
    case LockPlace::kAuto:
      return in_database ? databases_.Acquire(name, mode, site) : files_.Acquire(name, mode);
    case LockPlace::kDatabase:
      if (in_database) return databases_.Acquire(name, mode, site);
      return CStatus::Invalid(HtmlEscape(
          "TABLOOM_LOCK is database, but data source " + name.str() + " is " +
          (site.dbms_name.empty() ? std::string("a database")
                                  : "a " + site.dbms_name + " database") +
          ", which keeps no locks for tabloom (only PostgreSQL and MariaDB do); set TABLOOM_LOCK "
          "to auto or file to lock it in the lock folder"));
  }
  return CStatus::Invalid(CString("unknown lock place"));
}

CStatus CSystemNamedLock::ReleaseChecked(const CString& name, LockMode mode) {
  if (databases_.Holds(name)) return databases_.Release(name, mode);
  files_.Release(name, mode);
  return CStatus::Ok();
}

CStatus CSystemNamedLock::Confirm(const CString& name) { return databases_.Confirm(name); }

CDatabaseNamedLock& SystemDatabaseNamedLock() {
  // Never destroyed, as the file lock (see SystemFileNamedLock): the server frees what a lock
  // connection holds when the process ends.
  union CNeverDestroyed {
    CNeverDestroyed() : lock() {}
    ~CNeverDestroyed() {}
    CDatabaseNamedLock lock;
  };
  static CNeverDestroyed process_lock;
  return process_lock.lock;
}

CNamedLock& SystemNamedLock() { return SystemLock(); }

CSystemNamedLock& SystemLock() {
  union CNeverDestroyed {
    CNeverDestroyed() : lock(SystemFileNamedLock(), SystemDatabaseNamedLock()) {}
    ~CNeverDestroyed() {}
    CSystemNamedLock lock;
  };
  static CNeverDestroyed process_lock;
  return process_lock.lock;
}
