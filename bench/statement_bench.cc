// Row reading cost and connect cost of the database layer.
//
// Fetch-and-read: 100,000 rows of four mixed columns (integer, short text, real, long text)
// from an SQLite file, every value of every row read, once through CStatement (FetchNextRow +
// GetColumnValue by name, as the renderer reads) and once through a plain loop over the same
// ODBC calls (SQLFetch + SQLGetData per column into fixed buffers). Prints the median of
// several runs per row and the ratio.
//
// Connect cost: what one process per request pays to reach the database. The bench runs
// itself as a child that connects, runs SELECT 1 and disconnects, and subtracts the cost of a
// child that does nothing. PostgreSQL is measured when scripts/with-postgres.sh runs the bench.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/data_source.h"
#include "db/odbc_environment.h"
#include "db/odbc_error.h"
#include "db/statement.h"

extern char** environ;

namespace {

constexpr int kRows = 100000;
constexpr int kFetchRuns = 7;
constexpr int kConnectRuns = 40;
constexpr char kSelect[] = "select id, name, price, note from bench_rows";
const char* const kColumns[] = {"id", "name", "price", "note"};

bool Fill(CDataSource& data_source) {
  return RunStatements(
      data_source,
      {
          "create table bench_rows (id integer, name text, price real, note text)",
          "insert into bench_rows with recursive n(x) as (select 1 union all select x + 1 from n "
          "where x < 100000) select x * 1000003, 'item ' || x, x / 7.0, "
          "'a note of some length for row ' || x from n",
      });
}

// Through CStatement: the bytes of every value are summed so nothing is optimised away.
std::size_t ReadThroughStatement(CDataSource& data_source) {
  CStatement statement(data_source, CString(kSelect));
  std::size_t bytes = 0;
  int rows = 0;
  if (!statement.GetErrorText().IsEmpty()) return 0;
  do {
    for (const char* column : kColumns) bytes += statement.GetColumnValue(column)->Length();
    ++rows;
  } while (statement.FetchNextRow() == 1);
  return rows == kRows ? bytes : 0;
}

// The same ODBC calls by hand: buffers of the display size but at most 1 KiB (every value here
// fits), allocated once, no lookups.
std::size_t ReadPlain(SQLHDBC hdbc) {
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  SQLAllocStmt(hdbc, &hstmt);
  std::size_t bytes = 0;
  if (OdbcSucceeded(
          SQLExecDirect(hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSelect)), SQL_NTS))) {
    std::vector<std::vector<char>> buffers;
    for (SQLUSMALLINT c = 1; c <= 4; ++c) {
      SQLLEN display = 0;
      SQLColAttributes(hstmt, c, SQL_COLUMN_DISPLAY_SIZE, nullptr, 0, nullptr, &display);
      if (display <= 0 || display > 1024) display = 1024;
      buffers.emplace_back(static_cast<std::size_t>(display) + 1);
    }
    int rows = 0;
    while (OdbcSucceeded(SQLFetch(hstmt))) {
      for (SQLUSMALLINT c = 1; c <= 4; ++c) {
        SQLLEN indicator = 0;
        std::vector<char>& buffer = buffers[c - 1];
        SQLGetData(hstmt, c, SQL_C_CHAR, buffer.data(), static_cast<SQLLEN>(buffer.size()),
                   &indicator);
        if (indicator > 0) bytes += static_cast<std::size_t>(indicator);
      }
      ++rows;
    }
    if (rows != kRows) bytes = 0;
  }
  SQLFreeStmt(hstmt, SQL_DROP);
  return bytes;
}

// The child: one connect, SELECT 1, disconnect, as a request process does it.
int ConnectOnce(const char* dsn, const char* user, const char* password) {
  const COdbcEnvironment env;
  CNoLock no_lock;
  CDataSource data_source(dsn, user, password, env.GetHandle(), CDataSource::kLockPerStatement,
                          no_lock);
  CStatement statement(data_source, CString("select 1 as one"));
  if (!statement.GetErrorText().IsEmpty()) {
    std::fprintf(stderr, "%s\n", statement.GetErrorText().c_str());
    return 1;
  }
  return 0;
}

// Median wall time of starting this program with `args` and waiting for it.
double SpawnSeconds(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::vector<double> times;
  for (int i = 0; i < kConnectRuns; ++i) {
    int status = 0;
    times.push_back(SecondsOf([&] {
      pid_t pid = 0;
      if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, raw.data(), environ) != 0) return;
      waitpid(pid, &status, 0);
    }));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  }
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--noop") == 0) return 0;
  if (argc == 5 && std::strcmp(argv[1], "--connect") == 0) {
    return ConnectOnce(argv[2], argv[3], argv[4]);
  }

  char pattern[] = "/tmp/tabloom-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  WriteOdbcConfig(folder);
  int exit_code = 0;
  {
    const COdbcEnvironment env;
    CNoLock no_lock;
    CDataSource data_source("Default", "", "", env.GetHandle(), CDataSource::kLockPerStatement,
                            no_lock);
    SQLHDBC hdbc = SQL_NULL_HDBC;
    if (env.HasFailed() || !Fill(data_source) || data_source.GetConnection(&hdbc) != 0) {
      exit_code = 1;
    } else {
      std::vector<double> statement_times;
      std::vector<double> plain_times;
      std::size_t statement_bytes = 0;
      std::size_t plain_bytes = 0;
      // Alternating, so drift of the machine hits both alike.
      for (int run = 0; run < kFetchRuns; ++run) {
        statement_times.push_back(
            SecondsOf([&] { statement_bytes = ReadThroughStatement(data_source); }));
        plain_times.push_back(SecondsOf([&] { plain_bytes = ReadPlain(hdbc); }));
      }
      if (statement_bytes == 0 || statement_bytes != plain_bytes) {
        std::fprintf(stderr, "the two loops read different data (%zu, %zu bytes)\n",
                     statement_bytes, plain_bytes);
        exit_code = 1;
      }
      const double statement_ns = Median(statement_times) / kRows * 1e9;
      const double plain_ns = Median(plain_times) / kRows * 1e9;
      std::printf("fetch and read, %d rows x 4 columns, SQLite (median of %d)\n", kRows,
                  kFetchRuns);
      std::printf("  %-34s %10s\n", "loop", "ns/row");
      std::printf("  %-34s %10.0f\n", "CStatement (GetColumnValue)", statement_ns);
      std::printf("  %-34s %10.0f\n", "plain SQLFetch + SQLGetData", plain_ns);
      std::printf("  %-34s %10.2f\n", "ratio", statement_ns / plain_ns);
    }
  }

  if (exit_code == 0) {
    std::printf("\nconnect + SELECT 1 + disconnect, one process each (median of %d)\n",
                kConnectRuns);
    std::printf("  %-34s %10s\n", "data source", "ms");
    const double noop = SpawnSeconds({"--noop"});
    std::printf("  %-34s %10.2f\n", "process start alone", noop * 1e3);
    const double sqlite = SpawnSeconds({"--connect", "Default", "", ""});
    std::printf("  %-34s %10.2f\n", "SQLite (Default), over the start", (sqlite - noop) * 1e3);
    if (const char* user = getenv("TABLOOM_PG_USER")) {
      const char* password = getenv("TABLOOM_PG_PASSWORD");
      const double pg = SpawnSeconds({"--connect", "PG", user, password ? password : ""});
      std::printf("  %-34s %10.2f\n", "PostgreSQL (TCP, scram), over it", (pg - noop) * 1e3);
    } else {
      std::printf("  %-34s %10s\n", "PostgreSQL", "skipped: run through with-postgres.sh");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return exit_code;
}
