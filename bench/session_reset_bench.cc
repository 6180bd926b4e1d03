// What a FastCGI worker pays to hand a kept connection to the next request as a fresh session,
// per driver, beside the costs it replaces: a query on an open connection, the end of the
// request's transaction (rollback and a ROLLBACK statement), PostgreSQL's reset in place
// (DISCARD ALL and the connect's settings set again), a new connect made while the driver
// stays loaded (how the other drivers renew a session), a connect that loads the driver, and
// whole kept-connection requests through the pool, one that only reads and one that changes a
// setting. Medians in microseconds. PostgreSQL is
// measured when scripts/with-postgres.sh runs the bench.
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/connection_pool.h"
#include "db/odbc_environment.h"
#include "db/odbc_error.h"
#include "db/session_reset.h"

namespace {

struct CDriver {
  const char* label;
  CString dsn;
  CString user;
  CString password;
  int runs;
  const char* change;  // a statement that changes the session
};

bool Select1(SQLHDBC hdbc) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!OdbcSucceeded(SQLAllocStmt(hdbc, &stmt))) return false;
  bool ok = OdbcSucceeded(SQLExecDirect(stmt, AsSqlText(CString("select 1")), SQL_NTS)) &&
            OdbcSucceeded(SQLFetch(stmt));
  SQLFreeStmt(stmt, SQL_DROP);
  return ok;
}

double MedianMicros(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(SecondsOf(work) * 1e6);
  return Median(times);
}

void Measure(const CDriver& driver, COdbcEnvironment& env) {
  const SQLHENV henv = env.GetHandle();
  const auto connect = [&] {
    return std::make_unique<COdbcConnection>(henv, driver.dsn, driver.user, driver.password);
  };
  auto open = connect();
  if (!open->GetErrorText().IsEmpty()) {
    std::fprintf(stderr, "%s: %s\n", driver.label, open->GetErrorText().c_str());
    return;
  }
  (void)CaptureConnectSettings(*open);
  bool ok = true;
  const double query = MedianMicros(driver.runs, [&] { ok = Select1(open->GetHandle()) && ok; });
  const double end_work = MedianMicros(driver.runs, [&] {
    ok = open->ResetForReuse() && ok;
    EndTemplateTransaction(*open);
  });
  double reset = -1;
  if (SessionRenewalOf(*open) == CSessionRenewal::kReset) {
    reset = MedianMicros(driver.runs, [&] { ok = ResetSession(*open) && ok; });
  }
  const double renew = MedianMicros(driver.runs, [&] {
    auto fresh = connect();
    ok = fresh->GetErrorText().IsEmpty() && ok;
    open = std::move(fresh);
  });
  open.reset();
  const double cold = MedianMicros(driver.runs, [&] {
    auto fresh = connect();
    ok = fresh->GetErrorText().IsEmpty() && Select1(fresh->GetHandle()) && ok;
  });

  CConnectionPool pool(60);
  env.SetConnectionPool(&pool);
  CNoLock lock;
  const double kept_request = MedianMicros(driver.runs, [&] {
    {
      CDataSource data_source(driver.dsn, driver.user, driver.password, env,
                              CDataSource::kLockPerStatement, lock);
      SQLHDBC hdbc = SQL_NULL_HDBC;
      ok = data_source.GetConnection(&hdbc) == 0 && Select1(hdbc) && ok;
    }
    pool.FinishRequest();
  });
  const double kept_change = MedianMicros(driver.runs, [&] {
    {
      CDataSource data_source(driver.dsn, driver.user, driver.password, env,
                              CDataSource::kLockPerStatement, lock);
      ok = RunStatements(data_source, {driver.change}) && ok;
    }
    pool.FinishRequest();
  });
  env.SetConnectionPool(nullptr);
  if (!ok) std::fprintf(stderr, "%s: a step failed\n", driver.label);
  const auto shown = [](double micros) {
    return micros < 0 ? std::string("-") : std::to_string(static_cast<long>(micros + 0.5));
  };
  std::printf("%-11s %9s %9s %9s %11s %11s %9s %9s\n", driver.label, shown(query).c_str(),
              shown(end_work).c_str(), shown(reset).c_str(), shown(renew).c_str(),
              shown(cold).c_str(), shown(kept_request).c_str(), shown(kept_change).c_str());
}

}  // namespace

int main() {
  const std::string folder = (std::filesystem::temp_directory_path() /
                              ("tabloom-session-bench-" + std::to_string(getpid())))
                                 .string();
  std::filesystem::create_directories(folder);
  WriteOdbcConfig(folder);
  std::vector<CDriver> drivers = {{"SQLite", "Default", "", "", 400, "pragma cache_size = 2000"}};
  if (getenv("TABLOOM_PG_PORT") != nullptr) {
    drivers.push_back({"PostgreSQL", "PG", getenv("TABLOOM_PG_USER"), getenv("TABLOOM_PG_PASSWORD"),
                       60, "set work_mem = '5MB'"});
  }
  if (getenv("TABLOOM_MARIADB_PORT") != nullptr) {
    drivers.push_back({"MariaDB", "Maria", getenv("TABLOOM_MARIADB_USER"),
                       getenv("TABLOOM_MARIADB_PASSWORD"), 60, "set @tabloom_bench = 1"});
  }
  std::printf("Session renewal of a kept connection, median microseconds\n");
  std::printf("%-11s %9s %9s %9s %11s %11s %9s %9s\n", "driver", "select 1", "end work", "reset",
              "reconnect", "cold conn.", "kept read", "kept set");
  {
    COdbcEnvironment env;
    for (const CDriver& driver : drivers) Measure(driver, env);
  }
  std::printf(
      "reset: DISCARD ALL and the connect's settings (PostgreSQL only); reconnect: a new connect "
      "while the driver stays loaded, then the old one closed; cold conn.: connect, select 1 and "
      "disconnect with nothing else open; kept read / kept set: a request on the kept connection "
      "(select 1, or a setting changed) with the renewal after it (SQLite keeps a session that "
      "only read as it is)\n");
  std::filesystem::remove_all(folder);
  return 0;
}
