#include "db/connection_pool.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <iterator>
#include <utility>

#include "db/driver_manager_room.h"
#include "db/odbc_environment.h"
#include "db/odbc_error.h"
#include "db/session_reset.h"

extern char** environ;

namespace {

// An ODBC 3.5 attribute; unixODBC passes it to 2.x applications too. A driver that does not
// know it fails the call, and the connection then counts as alive: its first use will tell.
constexpr SQLUSMALLINT kConnectionDeadAttribute = 1209;  // SQL_ATTR_CONNECTION_DEAD
constexpr SQLUINTEGER kConnectionIsDead = 1;             // SQL_CD_TRUE

bool ReportsDead(const COdbcConnection& connection) {
  EnsureDriverManagerRoom();
  SQLUINTEGER dead = 0;
  const SQLRETURN rc = SQLGetConnectOption(connection.GetHandle(), kConnectionDeadAttribute, &dead);
  return OdbcSucceeded(rc) && dead == kConnectionIsDead;
}

}  // namespace

bool IsConnectionLevelState(const char* sql_state) {
  if (sql_state == nullptr) return false;
  if (std::strncmp(sql_state, "08", 2) == 0) return true;
  return std::strcmp(sql_state, "HYT01") == 0 || std::strcmp(sql_state, "57P01") == 0 ||
         std::strcmp(sql_state, "57P02") == 0 || std::strcmp(sql_state, "57P03") == 0;
}

bool CConnectionPool::IsIdleTooLong(const CKept& kept, CClock::time_point now) const {
  return now - kept.since > idle_limit_;
}

void CConnectionPool::BeginRequest(const char* const* entries, const COdbcProcessIni& process) {
  entries_ = entries;
  process_ = &process;
  refusal_ = OdbcConfigurationRefusal(entries, process);
  key_known_ = false;
}

void CConnectionPool::EndRequest() {
  entries_ = nullptr;
  process_ = nullptr;
  refusal_.Empty();
  key_known_ = false;
}

const CString& CConnectionPool::ConfigurationKey() {
  if (!key_known_) {
    static const COdbcProcessIni kNoLatchedVariables;
    key_ = OdbcConfigurationKey(entries_ != nullptr ? entries_ : environ,
                                process_ != nullptr ? *process_ : kNoLatchedVariables);
    key_known_ = true;
  }
  return key_;
}

std::unique_ptr<COdbcConnection> CConnectionPool::Take(const CString& data_source_name,
                                                       const CString& user_name,
                                                       const CString& password) {
  // The drivers read their data source's keys through the installer library, which keeps
  // what it read, whatever file ODBCINI names by then: a connect for another configuration
  // would reach the earlier one's database (measured with the SQLite driver). So when the
  // configuration changes, the connections of the other one are closed and the library
  // forgets, and the next connect reads the files in effect.
  const CString& key = ConfigurationKey();
  if (!read_configuration_known_ || read_configuration_ != key) {
    std::erase_if(kept_, [&](const CKept& kept) { return kept.configuration != key; });
    if (read_configuration_known_) ForgetInstallerLibraryCache();
    read_configuration_ = key;
    read_configuration_known_ = true;
  }
  const CClock::time_point now = now_();
  for (auto it = kept_.rbegin(); it != kept_.rend();) {
    if (!it->connection->IsFor(data_source_name, user_name, password)) {
      ++it;
      continue;
    }
    std::unique_ptr<COdbcConnection> connection = std::move(it->connection);
    const bool usable = !IsIdleTooLong(*it, now) && !ReportsDead(*connection);
    it = decltype(it)(kept_.erase(std::next(it).base()));
    if (!usable) continue;  // closed as `connection` goes
    return connection;
  }
  return nullptr;
}

void CConnectionPool::NoteNewConnection(COdbcConnection& connection) {
  if (idle_limit_.count() == 0) return;
  if (!CaptureConnectSettings(connection)) connection.MarkNotReusable();
}

void CConnectionPool::Give(std::unique_ptr<COdbcConnection> connection, bool broken) {
  if (!connection || broken || idle_limit_.count() == 0 || !connection->IsOpen() ||
      !connection->IsReusable()) {
    return;
  }
  // Called from destructors: without room the connection is closed, not reset.
  if (!HasDriverManagerRoom()) return;
  // Here, while the data source still holds the lock of its name: the transaction ends before
  // another request may take the lock. One the template began itself ends after the response,
  // as it would at the end of a CGI process.
  if (!connection->ResetForReuse()) return;
  pending_.push_back(CKept{std::move(connection), ConfigurationKey(), now_()});
}

void CConnectionPool::FinishRequest() {
  std::vector<CKept> pending = std::move(pending_);
  pending_.clear();
  for (CKept& given : pending) {
    COdbcConnection& old = *given.connection;
    const CSessionRenewal renewal = SessionRenewalOf(old);
    if (renewal == CSessionRenewal::kConnectWhenChanged && !old.IsSessionChanged()) {
      // Nothing but plain SELECTs ran on it since its connect: still a fresh session.
    } else if (renewal == CSessionRenewal::kReset) {
      EndTemplateTransaction(old);
      if (!ResetSession(old)) continue;  // closed as `given` goes
    } else {
      EndTemplateTransaction(old);
      // Connected before the old one closes, so that the driver manager keeps the driver
      // loaded: a connect then costs the driver's own work alone.
      auto fresh =
          std::make_unique<COdbcConnection>(old.GetEnvironmentHandle(), old.GetDataSourceName(),
                                            old.GetUserName(), old.GetPassword());
      if (!fresh->GetErrorText().IsEmpty()) continue;
      NoteNewConnection(*fresh);
      if (!fresh->IsReusable()) continue;
      given.connection = std::move(fresh);
    }
    given.since = now_();
    kept_.push_back(std::move(given));
  }
}

void CConnectionPool::CloseIdle() {
  const CClock::time_point now = now_();
  std::erase_if(kept_, [&](const CKept& kept) { return IsIdleTooLong(kept, now); });
}
