#include "db/connection_pool.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <iterator>
#include <utility>

#include "db/driver_manager_room.h"
#include "db/odbc_error.h"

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

std::unique_ptr<COdbcConnection> CConnectionPool::Take(const CString& data_source_name,
                                                       const CString& user_name,
                                                       const CString& password) {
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
    connection->ApplyReadingRule();
    return connection;
  }
  return nullptr;
}

void CConnectionPool::Give(std::unique_ptr<COdbcConnection> connection, bool broken) {
  if (!connection || broken || idle_limit_.count() == 0 || !connection->IsOpen()) return;
  // Called from destructors: without room the connection is closed, not reset.
  if (!HasDriverManagerRoom()) return;
  if (!connection->ResetForReuse()) return;
  kept_.push_back(CKept{std::move(connection), now_()});
}

void CConnectionPool::CloseIdle() {
  const CClock::time_point now = now_();
  std::erase_if(kept_, [&](const CKept& kept) { return IsIdleTooLong(kept, now); });
}
