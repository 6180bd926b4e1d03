// CDataSource: one ODBC data source named by the template, with its credentials, the one
// connection its statements and transactions share, and its hold on the cross-process lock of
// its name.
#pragma once

#include <sql.h>

#include <memory>
#include <string>

#include "collections/cstring.h"
#include "db/named_lock.h"
#include "db/odbc_connection.h"
#include "db/odbc_environment.h"
#include "db/reading_rule.h"
#include "db/sql_text.h"

class CDataSource {
 public:
  // Lock mode 0: the lock of the name is held exclusively for the whole life of the object and
  // pending work is ended when it is destroyed (transaction blocks). Lock mode 1: the lock is
  // held shared only around each statement execution.
  static constexpr int kLockForLife = 0;
  static constexpr int kLockPerStatement = 1;

  // Never fails. In lock mode 0 it waits for the lock before it returns, except when the lock
  // may live in the database (CNamedLock::WantsSite): then the first GetConnection takes it,
  // once the connection is open and before any statement runs. Opens no connection.
  // `environment` and `locks` are borrowed and must outlive the data source. The environment's
  // handle is asked for at the first connect; when it cannot be allocated, GetConnection fails
  // with the environment's error text (resource string 38).
  CDataSource(CString data_source_name, CString user_name, CString password,
              const COdbcEnvironment& environment, int lock_mode,
              CNamedLock& locks = SystemNamedLock(),
              const CResourceStringTable& strings = CurrentResourceStrings());
  // The same over a handle already allocated; `henv` is borrowed.
  CDataSource(CString data_source_name, CString user_name, CString password, SQLHENV henv,
              int lock_mode, CNamedLock& locks = SystemNamedLock(),
              const CResourceStringTable& strings = CurrentResourceStrings());
  // Lock mode 0: commits (rolls back once MarkFailedBlock was called, or while an exception
  // unwinds), then disconnects and releases the lock. Lock mode 1: disconnects only.
  ~CDataSource();
  CDataSource(const CDataSource&) = delete;
  CDataSource& operator=(const CDataSource&) = delete;

  // 0 with the shared connection's handle in *hdbc (connecting on first use), or -1 with the
  // error text set and *hdbc untouched; a later call tries to connect again.
  int GetConnection(SQLHDBC* hdbc);
  // A statement is done with the handle; the connection stays open for the other users.
  void ReleaseConnection(SQLHDBC hdbc);

  // Each returns 0, or -1 with the error text set. When the connection cannot be had, the text
  // is the reason GetConnection recorded (a failed connect, a lock that cannot be had).
  int BeginTransaction();
  int CommitTransaction();
  int RollbackTransaction();

  // The reading rule its connections set and its statements read (CReadingRule): the
  // request's, shared by all its data sources, so that the latest connection decides; by
  // default the data source's own. `rule` is borrowed and must outlive the data source.
  // REQUIRES: no connection yet.
  void ShareReadingRule(CReadingRule& rule) { reading_rule_ = &rule; }
  const CReadingRule& GetReadingRule() const { return *reading_rule_; }

  // The data source belongs to a transaction block that failed: its destruction rolls back
  // instead of committing what the block did before the failure.
  void MarkFailedBlock() { failed_block_ = true; }

  // A long-lived worker's environment keeps connections between requests (see
  // COdbcEnvironment::SetConnectionPool); these manage a kept connection's use.
  //
  // A call on the connection failed with `sql_state`. A connection-level state (see
  // IsConnectionLevelState) means the connection is not kept after this request. When the
  // connection was a kept one on which this request had done nothing yet (its server may
  // have restarted since), it is replaced by a new connect at once, in the same autocommit
  // mode, and true is returned: the caller makes its call again on *hdbc. False otherwise,
  // and the caller reports its failure.
  // REQUIRES: the caller has freed its statement handle when `sql_state` is connection-level:
  // closing the connection frees its statements in the driver manager.
  bool RecoverFromLinkFailure(const std::string& sql_state, SQLHDBC* hdbc);
  // A statement has used the connection: a later failure is this request's own.
  void NoteConnectionUsed() { reused_untouched_ = false; }
  // A statement is about to run this text on the connection (see
  // COdbcConnection::NoteStatementText).
  void NoteStatementText(const CString& sql_text) {
    if (connection_ != nullptr) connection_->NoteStatementText(sql_text);
  }

  // The rules by which the connection's session reads statement texts (COdbcConnection::
  // GetSqlDialect), connecting on first use. 0, or -1 with the error text set.
  int GetSqlDialect(CSqlDialect* dialect);
  // A statement ran on the connection: its session's rules are asked again before they count.
  void ForgetSqlDialect() {
    if (connection_ != nullptr) connection_->ForgetSqlDialect();
  }

  CString GetErrorText() const { return error_text_; }
  const CString& GetDataSourceName() const { return data_source_name_; }
  // SQL_NULL_HENV before the first connect over a COdbcEnvironment.
  SQLHENV GetEnvironmentHandle() const { return henv_; }
  int GetLockMode() const { return lock_mode_; }
  int GetDeferredReading() const { return deferred_reading_; }
  // The connection's database is SQLite, whose driver can step through a forward-only result
  // as it is read instead of holding all of it from the execution on (see CStatement).
  bool IsSqlite() const {
    return connection_ != nullptr &&
           SqlFamilyOfDbms(connection_->GetDbmsName()) == CSqlFamily::kSqlite;
  }
  // Where statements of lock mode 1 take the lock of the name around their execution.
  CNamedLock& GetNamedLock() const { return locks_; }
  // Where the open connection goes, for a lock kept in the database (CNamedLock::AcquireAt).
  // REQUIRES: the connection is open (GetConnection succeeded).
  CLockSite GetLockSite() const;
  // The module of the request the data source serves: its error texts are worded in it.
  const CResourceStringTable& Strings() const { return *strings_; }

 private:
  // Makes `connection` the data source's own and gives its handle.
  void Adopt(std::unique_ptr<COdbcConnection> connection, SQLHDBC* hdbc);
  int EndTransaction(SQLUSMALLINT completion);
  // Lock mode 0: takes the lock of the name when it is not held yet. 0, or -1 with the text.
  int HoldLock(bool connected);

  const COdbcEnvironment* environment_ = nullptr;  // none when made over a handle
  const CResourceStringTable* strings_;            // borrowed
  SQLHENV henv_;
  CString data_source_name_;
  CString user_name_;
  CString password_;
  int lock_mode_;
  CNamedLock& locks_;
  CReadingRule own_reading_rule_;
  CReadingRule* reading_rule_ = &own_reading_rule_;
  // Before the connection: members die in reverse order, so the connection is closed while
  // the lock is still held and no other request slips in between commit and disconnect.
  std::unique_ptr<CDataSourceLock> lock_;
  std::unique_ptr<COdbcConnection> connection_;
  CString error_text_;
  int deferred_reading_ = 0;
  bool failed_block_ = false;
  bool broken_ = false;            // a connection-level error was seen: the connection is not kept
  bool reused_untouched_ = false;  // a kept connection, nothing done on it yet in this request
};
