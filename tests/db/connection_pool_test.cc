// CConnectionPool and the data sources of a worker's environment, against the SQLite and
// PostgreSQL drivers: connections kept by credentials, reset before reuse, closed when broken
// or idle, and replaced without a failure when their server side went away.
#include "db/connection_pool.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "db/db_test_support.h"
#include "db/odbc_connection.h"
#include "db/odbc_error.h"

namespace {

CConnectionPool::CClock::time_point g_now;
CConnectionPool::CClock::time_point FakeNow() { return g_now; }

class ConnectionPoolTest : public DbDriverTest {
 protected:
  void SetUp() override {
    DbDriverTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.SetConnectionPool(&pool_);
    CreateTable("pooled", "id integer");
  }
  // A data source of the worker's environment: its connection comes from the pool and goes
  // back to it.
  std::unique_ptr<CDataSource> Pooled(int lock_mode, CString user = CString()) {
    return std::make_unique<CDataSource>(Dsn(), user.IsEmpty() ? User() : user, Password(), env_,
                                         lock_mode, lock_);
  }
  SQLHDBC HandleOf(CDataSource& data_source) {
    SQLHDBC hdbc = SQL_NULL_HDBC;
    EXPECT_EQ(data_source.GetConnection(&hdbc), 0) << data_source.GetErrorText();
    return hdbc;
  }
  std::string Count() { return QueryOnNewConnection("select count(*) from " + table_); }
  // What the worker does once a request's response is complete.
  void EndRequest() { pool_.FinishRequest(); }

  CConnectionPool pool_{60};  // after env_ (of the base): the kept connections go first
};

TEST_P(ConnectionPoolTest, AConnectionIsKeptForTheSameCredentialsOnly) {
  SQLHDBC first = SQL_NULL_HDBC;
  {
    auto data_source = Pooled(CDataSource::kLockPerStatement);
    first = HandleOf(*data_source);
    Run(*data_source, "insert into " + table_ + " values (1)");
  }
  EndRequest();
  EXPECT_EQ(pool_.KeptCount(), 1u);
  {
    auto again = Pooled(CDataSource::kLockPerStatement);
    const SQLHDBC kept = HandleOf(*again);
    // PostgreSQL's session is reset in place; SQLite's is replaced by a new connect.
    if (GetParam().is_postgres) {
      EXPECT_EQ(kept, first);
    }
    EXPECT_EQ(pool_.KeptCount(), 0u) << "in use, not kept";
    if (!HasLogin()) {
      // SQLite takes any user name: the same file, but other credentials, so another
      // connection.
      auto other = Pooled(CDataSource::kLockPerStatement, "someone-else");
      EXPECT_NE(HandleOf(*other), kept);
      EXPECT_EQ(pool_.KeptCount(), 0u);
    }
  }
  EXPECT_EQ(Count(), "1");
}

// A session is renewed only where it may have changed: PostgreSQL's is reset in place (the
// same connection serves), SQLite's is kept as it is after plain SELECTs and replaced by a new
// connection after anything else, a SELECT in another form included.
TEST_P(ConnectionPoolTest, ASessionIsRenewedWhereItMayHaveChanged) {
  // The steps are the renewal rules of the SQLite and PostgreSQL drivers (and MariaDB has no
  // WITH before INSERT).
  if (GetParam().is_mariadb) GTEST_SKIP() << "written for SQLite's and PostgreSQL's rules";
  const auto request = [&](const std::string& sql) {
    auto data_source = Pooled(CDataSource::kLockPerStatement);
    const SQLHDBC hdbc = HandleOf(*data_source);
    Run(*data_source, sql);
    data_source.reset();
    EndRequest();
    return hdbc;
  };
  const SQLHDBC first = request("select 1");
  struct Step {
    std::string sql;
    bool renewed_on_sqlite;
  };
  const std::vector<Step> steps = {
      {"  SELECT 1", false},
      {"insert into " + table_ + " values (1)", true},
      {"select 1", false},
      {"with v(a) as (select 2) insert into " + table_ + " select a from v", true},
      {"/* a comment first */ select 1", true},
  };
  SQLHDBC before = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    // The handle the step's request used is the one the previous request left in the pool.
    (void)request(step.sql);
    auto next = Pooled(CDataSource::kLockPerStatement);
    const SQLHDBC now = HandleOf(*next);
    next.reset();
    EndRequest();
    const bool renewed = !GetParam().is_postgres && step.renewed_on_sqlite;
    EXPECT_EQ(now != before, renewed);
    before = now;
  }
  EXPECT_EQ(Count(), "2");
}

// Whatever a request left open is ended before the connection serves again: a failed block's
// work is rolled back, a connection left without autocommit gets it back, so the next
// request's statements are committed as they run.
TEST_P(ConnectionPoolTest, WhatARequestLeftOpenIsRolledBackAndAutocommitRestored) {
  {
    auto block = Pooled(CDataSource::kLockForLife);
    ASSERT_EQ(block->BeginTransaction(), 0) << block->GetErrorText();
    Run(*block, "insert into " + table_ + " values (1)");
    block->MarkFailedBlock();
  }
  EndRequest();
  EXPECT_EQ(Count(), "0");
  {
    std::unique_ptr<COdbcConnection> left = pool_.Take(Dsn(), User(), Password());
    ASSERT_NE(left, nullptr);
    ASSERT_TRUE(
        OdbcSucceeded(SQLSetConnectOption(left->GetHandle(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF)));
    left->SetManualCommit();
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_TRUE(OdbcSucceeded(SQLAllocStmt(left->GetHandle(), &stmt)));
    const std::string insert = "insert into " + table_ + " values (2)";
    EXPECT_TRUE(OdbcSucceeded(SQLExecDirect(stmt, AsSqlText(CString(insert)), SQL_NTS)));
    SQLFreeStmt(stmt, SQL_DROP);
    pool_.Give(std::move(left), false);
  }
  EXPECT_EQ(Count(), "0");
  EndRequest();
  ASSERT_EQ(pool_.KeptCount(), 1u);

  auto next = Pooled(CDataSource::kLockPerStatement);
  SQLUINTEGER autocommit = SQL_AUTOCOMMIT_OFF;
  ASSERT_TRUE(OdbcSucceeded(SQLGetConnectOption(HandleOf(*next), SQL_AUTOCOMMIT, &autocommit)));
  EXPECT_EQ(autocommit, static_cast<SQLUINTEGER>(SQL_AUTOCOMMIT_ON));
  Run(*next, "insert into " + table_ + " values (3)");
  EXPECT_EQ(Count(), "1") << "committed as it ran, seen from another connection";
}

// A kept connection holds nothing of the database between requests: another process's
// connection can write at once (SQLite locks the whole file).
TEST_P(ConnectionPoolTest, AKeptConnectionHoldsNoLockBetweenRequests) {
  for (const int lock_mode : {CDataSource::kLockPerStatement, CDataSource::kLockForLife}) {
    SCOPED_TRACE(lock_mode);
    {
      auto data_source = Pooled(lock_mode);
      if (lock_mode == CDataSource::kLockForLife) {
        ASSERT_EQ(data_source->BeginTransaction(), 0) << data_source->GetErrorText();
      }
      Run(*data_source, "insert into " + table_ + " values (1)");
      CStatement read(*data_source, CString("select id from " + table_));
      EXPECT_EQ(read.GetErrorText(), "");
    }
    EndRequest();
    ASSERT_EQ(pool_.KeptCount(), 1u);
    EXPECT_EQ(QueryOnNewConnection("insert into " + table_ + " values (2)"), "");
  }
  EXPECT_EQ(Count(), "4");
}

TEST_P(ConnectionPoolTest, BrokenAndIdleConnectionsAreClosed) {
  g_now = CConnectionPool::CClock::now();
  pool_.SetClockForTest(&FakeNow);
  const auto connect = [&] {
    return std::make_unique<COdbcConnection>(env_.GetHandle(), Dsn(), User(), Password());
  };
  pool_.Give(connect(), true);
  EXPECT_EQ(pool_.KeptCount(), 0u) << "a connection-level error was seen on it";

  pool_.Give(connect(), false);
  pool_.FinishRequest();
  g_now += std::chrono::seconds(60);
  pool_.CloseIdle();
  EXPECT_EQ(pool_.KeptCount(), 1u) << "idle exactly as long as allowed";
  g_now += std::chrono::seconds(1);
  EXPECT_EQ(pool_.Take(Dsn(), User(), Password()), nullptr);
  EXPECT_EQ(pool_.KeptCount(), 0u) << "closed when found too old";

  pool_.Give(connect(), false);
  pool_.FinishRequest();
  g_now += std::chrono::seconds(61);
  pool_.CloseIdle();
  EXPECT_EQ(pool_.KeptCount(), 0u);

  CConnectionPool none(0);
  none.Give(connect(), false);
  none.FinishRequest();
  EXPECT_EQ(none.KeptCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ConnectionPoolTest,
                         testing::Values(kSqliteDriver, kPostgresDriver, kMariaDbDriver),
                         DriverName);

// The server ended a kept connection between two requests (a restart, an administrator): the
// next request gets a new connection and a right result, not an error, whether its first use
// is a statement or the start of a transaction block. The backend process ids show which
// connection served.
class ConnectionPoolServerTest : public ConnectionPoolTest {};

TEST_P(ConnectionPoolServerTest, AConnectionEndedByTheServerIsReplacedWithoutAFailure) {
  // The first thing the request asks of the kept connection: a statement, the session's rules
  // for quoting values, or the begin of a block.
  for (const int round : {0, 1, 2}) {
    const int lock_mode = round == 2 ? CDataSource::kLockForLife : CDataSource::kLockPerStatement;
    SCOPED_TRACE(round);
    EndRequest();  // the previous round's
    std::string first_pid;
    {
      auto data_source = Pooled(lock_mode);
      CStatement pid(*data_source, CString("select pg_backend_pid()"));
      ASSERT_EQ(pid.GetErrorText(), "");
      first_pid = pid.GetColumnValue(pid.GetColumns()[0].name.view())->str();
    }
    EndRequest();
    ASSERT_EQ(pool_.KeptCount(), 1u);
    EXPECT_EQ(QueryOnNewConnection("select pg_terminate_backend(" + first_pid + ")"), "1");
    // The server ends the backend asynchronously.
    for (int i = 0; i < 200; ++i) {
      if (QueryOnNewConnection("select count(*) from pg_stat_activity where pid = " + first_pid) ==
          "0") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    auto data_source = Pooled(lock_mode);
    if (lock_mode == CDataSource::kLockForLife) {
      ASSERT_EQ(data_source->BeginTransaction(), 0) << data_source->GetErrorText();
    }
    if (round == 1) {
      CSqlDialect dialect;
      ASSERT_EQ(data_source->GetSqlDialect(&dialect), 0) << data_source->GetErrorText();
      EXPECT_EQ(dialect.family, CSqlFamily::kPostgres);
    }
    CStatement pid(*data_source, CString("select pg_backend_pid()"));
    ASSERT_EQ(pid.GetErrorText(), "");
    EXPECT_NE(pid.GetColumnValue(pid.GetColumns()[0].name.view())->str(), first_pid);
    Run(*data_source, "insert into " + table_ + " values (1)");
    if (lock_mode == CDataSource::kLockForLife) {
      EXPECT_EQ(data_source->CommitTransaction(), 0) << data_source->GetErrorText();
    }
  }
  EXPECT_EQ(Count(), "3");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ConnectionPoolServerTest, testing::Values(kPostgresDriver),
                         DriverName);

}  // namespace
