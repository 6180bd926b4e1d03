// CConnectionPool: the open connections a long-lived worker keeps from one request to the
// next, so that a request does not pay for a connect that an earlier one has made already. A
// kept connection serves only a later request whose connect would go to the same place (the
// same data source name, user name and password, and the same ODBC configuration: see
// odbc_configuration.h), and only as a fresh session (see session_reset.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "collections/cstring.h"
#include "db/odbc_configuration.h"
#include "db/odbc_connection.h"

class CConnectionPool {
 public:
  using CClock = std::chrono::steady_clock;

  // A connection unused for more than `idle_seconds` is closed rather than used again; 0
  // keeps none at all.
  explicit CConnectionPool(std::uint64_t idle_seconds) : idle_limit_(idle_seconds) {}
  CConnectionPool(const CConnectionPool&) = delete;
  CConnectionPool& operator=(const CConnectionPool&) = delete;

  // The request served from now on, until EndRequest: its environment `entries` and the
  // worker's latched ini variables, both borrowed until then. Its configuration (what Take
  // matches and Give records) is read at the first need: a page without database work does
  // not pay for it.
  void BeginRequest(const char* const* entries, const COdbcProcessIni& process);
  void EndRequest();
  // Not empty when the request's data sources may not connect at all (see COdbcConfiguration).
  const CString& Refusal() const { return refusal_; }

  // A kept connection opened with exactly these credentials in the current configuration,
  // most recently given back first; null when there is none. Those kept for another
  // configuration are closed first (see the definition for why). One that has been idle too long
  // or that its driver reports dead is closed on the way. The data source that takes it applies
  // its reading rule, as after a new connect.
  std::unique_ptr<COdbcConnection> Take(const CString& data_source_name, const CString& user_name,
                                        const CString& password);
  // A new connection, before any statement: records what its later reset needs. When that
  // cannot be read, the connection still serves its request but is not kept.
  void NoteNewConnection(COdbcConnection& connection);
  // Takes a connection its data source is done with (its statements are freed by then: they
  // go before their data source). Its driver's transaction ends here, rolled back, and
  // autocommit is on again; FinishRequest ends one the template began itself and makes the
  // session fresh. It is closed instead when it is not
  // open, when `broken` (a connection-level error was seen on it), when its transaction cannot
  // be ended, or when the pool keeps nothing.
  void Give(std::unique_ptr<COdbcConnection> connection, bool broken);
  // After the request's response is complete, in the request's environment: makes the
  // sessions given back fresh for the next request, by a reset or a new connect per driver,
  // and keeps them. One that fails is closed.
  void FinishRequest();
  // Closes the connections idle for longer than the limit.
  void CloseIdle();

  // The configuration of the request being served; without BeginRequest, that of the
  // process's own environment and no latched variables.
  const CString& ConfigurationKey();

  std::size_t KeptCount() const { return kept_.size(); }
  // For tests: the clock the idle time is measured by.
  void SetClockForTest(CClock::time_point (*now)()) { now_ = now; }

 private:
  struct CKept {
    std::unique_ptr<COdbcConnection> connection;
    CString configuration;
    CClock::time_point since;
  };
  bool IsIdleTooLong(const CKept& kept, CClock::time_point now) const;

  std::chrono::seconds idle_limit_;
  CClock::time_point (*now_)() = &CClock::now;
  const char* const* entries_ = nullptr;
  const COdbcProcessIni* process_ = nullptr;
  CString refusal_;
  CString key_;
  bool key_known_ = false;
  // The configuration the drivers last read their keys in (see Take).
  CString read_configuration_;
  bool read_configuration_known_ = false;
  std::vector<CKept> kept_;     // fresh sessions, in the order given back
  std::vector<CKept> pending_;  // given back in this request, not yet fresh
};

// True for the SQLSTATEs that say the connection itself failed, not the statement: class 08
// (connection exception), HYT01 (connection timeout) and PostgreSQL's 57P01 to 57P03 (the
// server shut down or cannot be reached).
bool IsConnectionLevelState(const char* sql_state);
