#include "db/data_source.h"

#include <sqlext.h>

#include <cassert>
#include <exception>

#include "collections/html_escape.h"
#include "db/connection_pool.h"
#include "db/driver_manager_room.h"
#include "db/odbc_error.h"

CDataSource::CDataSource(CString data_source_name, CString user_name, CString password,
                         const COdbcEnvironment& environment, int lock_mode, CNamedLock& locks,
                         const CResourceStringTable& strings)
    : CDataSource(std::move(data_source_name), std::move(user_name), std::move(password),
                  SQL_NULL_HENV, lock_mode, locks, strings) {
  environment_ = &environment;
}

CDataSource::CDataSource(CString data_source_name, CString user_name, CString password,
                         SQLHENV henv, int lock_mode, CNamedLock& locks,
                         const CResourceStringTable& strings)
    : strings_(&strings),
      henv_(henv),
      data_source_name_(std::move(data_source_name)),
      user_name_(std::move(user_name)),
      password_(std::move(password)),
      lock_mode_(lock_mode),
      locks_(locks) {
  if (lock_mode_ != kLockForLife) return;
  lock_ = std::make_unique<CDataSourceLock>(data_source_name_, LockMode::kExclusive, locks_);
  // A lock that may live in the database waits for the connection that tells which database
  // this is (GetConnection).
  if (locks_.WantsSite()) return;
  // Fails only when the lock cannot be built at all; GetConnection then refuses to work
  // unlocked and reports why.
  if (CStatus status = lock_->Acquire(); !status.IsOk()) error_text_ = status.Message();
}

CLockSite CDataSource::GetLockSite() const {
  assert(connection_ != nullptr);
  CLockSite site;
  site.henv = henv_;
  site.data_source_name = data_source_name_;
  site.user_name = user_name_;
  site.password = password_;
  if (CConnectionPool* pool = environment_ != nullptr ? environment_->GetConnectionPool() : nullptr)
    site.configuration = pool->ConfigurationKey();
  site.dbms_name = connection_->GetDbmsName();
  site.family = SqlFamilyOfDbms(site.dbms_name);
  site.strings = strings_;
  return site;
}

int CDataSource::HoldLock(bool connected) {
  if (lock_ == nullptr || lock_->IsHeld()) return 0;
  // Before the connect when the lock cannot live in the database, after it otherwise.
  if (locks_.WantsSite() != connected) return 0;
  // The lock could not be had: working without it would break the exclusion other requests
  // rely on.
  CStatus status = connected ? lock_->AcquireAt(GetLockSite()) : lock_->Acquire();
  if (!status.IsOk()) {
    error_text_ = status.Message();
    return -1;
  }
  return 0;
}

CDataSource::~CDataSource() {
  if (lock_mode_ == kLockForLife && connection_ != nullptr && HasDriverManagerRoom()) {
    // Not through CommitTransaction: that would connect just to commit nothing when the
    // connection never opened. An exception unwinding the request (memory ran out) may have
    // stopped the block between two statements: only a request that ends normally commits.
    bool commit = !failed_block_ && std::uncaught_exceptions() == 0;
    // A lock lost on the way (its lock connection ended) may have let another request's block
    // in: the work is not committed on top of what that one did.
    if (commit && lock_ != nullptr) {
      try {
        commit = lock_->Confirm().IsOk();
      } catch (...) {
        commit = false;  // memory ran out asking: not known to be covered
      }
    }
    (void)SQLTransact(henv_, connection_->GetHandle(), commit ? SQL_COMMIT : SQL_ROLLBACK);
  }
  // A kept connection goes back to the worker's pool here, before the lock is released, as a
  // closed one would be closed here. Not while memory ran out: the worker ends after such a
  // request, and resetting the connection would enter the driver manager without room (the
  // pool closes the connection instead when there is none).
  if (CConnectionPool* pool = environment_ != nullptr ? environment_->GetConnectionPool() : nullptr;
      pool != nullptr && connection_ != nullptr && std::uncaught_exceptions() == 0) {
    pool->Give(std::move(connection_), broken_);
  }
  connection_.reset();
  // lock_ is released after this body, once the connection is gone.
}

int CDataSource::GetConnection(SQLHDBC* hdbc) {
  if (connection_ != nullptr) {
    if (HoldLock(/*connected=*/true) != 0) return -1;
    *hdbc = connection_->GetHandle();
    return 0;
  }
  CConnectionPool* pool = environment_ != nullptr ? environment_->GetConnectionPool() : nullptr;
  // Before the first ODBC call: the driver manager reads some variables at that call only.
  if (pool != nullptr && !pool->Refusal().IsEmpty()) {
    error_text_ = HtmlEscape(pool->Refusal());
    return -1;
  }
  if (henv_ == SQL_NULL_HENV && environment_ != nullptr) {
    // The environment is allocated by its first user; with no environment there is nothing to
    // connect with.
    henv_ = environment_->GetHandle();
    if (henv_ == SQL_NULL_HENV) {
      error_text_ = strings_->Get(kResMsgOdbcEnv);
      return -1;
    }
  }
  if (HoldLock(/*connected=*/false) != 0) return -1;
  if (pool != nullptr) {
    if (std::unique_ptr<COdbcConnection> kept =
            pool->Take(data_source_name_, user_name_, password_)) {
      Adopt(std::move(kept), hdbc);
      reused_untouched_ = true;
      return HoldLock(/*connected=*/true);
    }
  }
  auto connection =
      std::make_unique<COdbcConnection>(henv_, data_source_name_, user_name_, password_, *strings_);
  if (CString text = connection->GetErrorText(); !text.IsEmpty()) {
    error_text_ = std::move(text);
    return -1;
  }
  if (pool != nullptr) pool->NoteNewConnection(*connection);
  Adopt(std::move(connection), hdbc);
  return HoldLock(/*connected=*/true);
}

void CDataSource::Adopt(std::unique_ptr<COdbcConnection> connection, SQLHDBC* hdbc) {
  deferred_reading_ = connection->GetDeferredReading();
  // The connection is the request's latest: its driver decides how every value is read now.
  connection->ApplyReadingRule(*reading_rule_);
  connection_ = std::move(connection);
  *hdbc = connection_->GetHandle();
}

void CDataSource::ReleaseConnection(SQLHDBC hdbc) {
  // The connection is shared and stays open until the data source goes; nothing is counted.
  assert(connection_ != nullptr && hdbc == connection_->GetHandle());
  (void)hdbc;
}

int CDataSource::BeginTransaction() {
  SQLHDBC hdbc = SQL_NULL_HDBC;
  // GetConnection has recorded why (the driver's connect message, or the lock that could not be
  // had, naming its folder); the environment's diagnostic in its place would only say
  // `code 0 "dsn"`, which tells nobody anything.
  if (GetConnection(&hdbc) != 0) return -1;
  EnsureDriverManagerRoom();
  // Whatever ran before on this connection in autocommit mode is ended first.
  (void)SQLTransact(henv_, hdbc, SQL_COMMIT);
  SQLRETURN rc = SQLSetConnectOption(hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  if (!OdbcSucceeded(rc)) {
    std::string state;
    error_text_ =
        BuildOdbcErrorText(*strings_, rc, data_source_name_, henv_, hdbc, SQL_NULL_HSTMT, &state);
    if (!RecoverFromLinkFailure(state, &hdbc)) return -1;
    rc = SQLSetConnectOption(hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    if (!OdbcSucceeded(rc)) {
      error_text_ =
          BuildOdbcErrorText(*strings_, rc, data_source_name_, henv_, hdbc, SQL_NULL_HSTMT);
      return -1;
    }
    error_text_.Empty();
  }
  connection_->SetManualCommit();
  connection_->MarkSessionChanged();
  return 0;
}

bool CDataSource::RecoverFromLinkFailure(const std::string& sql_state, SQLHDBC* hdbc) {
  if (!IsConnectionLevelState(sql_state.c_str())) return false;
  broken_ = true;
  if (!reused_untouched_ || connection_ == nullptr) return false;
  reused_untouched_ = false;
  const bool manual_commit = connection_->IsManualCommit();
  connection_.reset();
  auto fresh =
      std::make_unique<COdbcConnection>(henv_, data_source_name_, user_name_, password_, *strings_);
  if (!fresh->GetErrorText().IsEmpty()) return false;  // the caller's failure stands
  if (CConnectionPool* pool = environment_ != nullptr ? environment_->GetConnectionPool() : nullptr)
    pool->NoteNewConnection(*fresh);
  if (manual_commit) {
    if (!OdbcSucceeded(
            SQLSetConnectOption(fresh->GetHandle(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF))) {
      return false;
    }
    fresh->SetManualCommit();
  }
  broken_ = false;
  Adopt(std::move(fresh), hdbc);
  return true;
}

int CDataSource::GetSqlDialect(CSqlDialect* dialect) {
  SQLHDBC hdbc = SQL_NULL_HDBC;
  if (GetConnection(&hdbc) != 0) return -1;
  CString error;
  std::string state;
  if (connection_->GetSqlDialect(*strings_, *dialect, error, state)) return 0;
  // A kept connection whose server ended it meanwhile is replaced here, as a statement would
  // replace it: this is the first thing the request asks of it.
  if (RecoverFromLinkFailure(state, &hdbc)) {
    error.Empty();
    if (connection_->GetSqlDialect(*strings_, *dialect, error, state)) return 0;
  }
  error_text_ = std::move(error);
  return -1;
}

int CDataSource::CommitTransaction() { return EndTransaction(SQL_COMMIT); }

int CDataSource::RollbackTransaction() { return EndTransaction(SQL_ROLLBACK); }

int CDataSource::EndTransaction(SQLUSMALLINT completion) {
  SQLHDBC hdbc = SQL_NULL_HDBC;
  if (GetConnection(&hdbc) != 0) return -1;  // the reason is recorded, as in BeginTransaction
  EnsureDriverManagerRoom();
  if (completion == SQL_COMMIT && lock_ != nullptr) {
    if (CStatus held = lock_->Confirm(); !held.IsOk()) {
      // See the destructor: rolled back, and the block fails with the reason.
      (void)SQLTransact(henv_, hdbc, SQL_ROLLBACK);
      failed_block_ = true;
      error_text_ = held.Message();
      return -1;
    }
  }
  const SQLRETURN rc = SQLTransact(henv_, hdbc, completion);
  if (!OdbcSucceeded(rc)) {
    error_text_ = BuildOdbcErrorText(*strings_, rc, data_source_name_, henv_, hdbc, SQL_NULL_HSTMT);
    return -1;
  }
  return 0;
}
