// CConnectionPool: the open connections a long-lived worker keeps from one request to the
// next, by data source name, user name and password, so that a request does not pay for a
// connect that an earlier one has made already.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "collections/cstring.h"
#include "db/odbc_connection.h"

class CConnectionPool {
 public:
  using CClock = std::chrono::steady_clock;

  // A connection unused for more than `idle_seconds` is closed rather than used again; 0
  // keeps none at all.
  explicit CConnectionPool(std::uint64_t idle_seconds) : idle_limit_(idle_seconds) {}
  CConnectionPool(const CConnectionPool&) = delete;
  CConnectionPool& operator=(const CConnectionPool&) = delete;

  // A kept connection opened with exactly these credentials, most recently given back first;
  // null when there is none. One that has been idle too long or that its driver reports dead
  // is closed on the way. The connection taken becomes the latest one (its reading rule is in
  // g_singleSpaceIsEmpty), as a new connect would.
  std::unique_ptr<COdbcConnection> Take(const CString& data_source_name, const CString& user_name,
                                        const CString& password);
  // Keeps a connection its data source is done with, reset for the next user: rolled back,
  // autocommit on (its statements are freed by then: they go before their data source). It is
  // closed instead when it is not open, when `broken` (a connection-level error was seen on
  // it), when the reset fails, or when the pool keeps nothing.
  void Give(std::unique_ptr<COdbcConnection> connection, bool broken);
  // Closes the connections idle for longer than the limit.
  void CloseIdle();

  std::size_t KeptCount() const { return kept_.size(); }
  // For tests: the clock the idle time is measured by.
  void SetClockForTest(CClock::time_point (*now)()) { now_ = now; }

 private:
  struct CKept {
    std::unique_ptr<COdbcConnection> connection;
    CClock::time_point since;
  };
  bool IsIdleTooLong(const CKept& kept, CClock::time_point now) const;

  std::chrono::seconds idle_limit_;
  CClock::time_point (*now_)() = &CClock::now;
  std::vector<CKept> kept_;  // in the order given back
};

// True for the SQLSTATEs that say the connection itself failed, not the statement: class 08
// (connection exception), HYT01 (connection timeout) and PostgreSQL's 57P01 to 57P03 (the
// server shut down or cannot be reached).
bool IsConnectionLevelState(const char* sql_state);
