// CPrivatePostgres: a PostgreSQL cluster of one test program's own, for tests that stop the
// server, kill it (SIGKILL of the postmaster) and start it again, which the cluster that
// scripts/with-postgres.sh shares between parallel test programs must never see.
//
// initdb into a scratch folder (as the user "postgres" when the test runs as root: the server
// refuses root), loopback only, a free port, fsync off (its data is thrown away), password
// login (scram-sha-256) for the superuser "postgres" with a random password. Every step is
// bounded in time. The destructor kills the postmaster it started, by the PID in its
// postmaster.pid, and removes the folder.
#pragma once

#include <sys/types.h>

#include <string>

class CPrivatePostgres {
 public:
  CPrivatePostgres();  // initdb only; not started. Check MissingReason().
  ~CPrivatePostgres();
  CPrivatePostgres(const CPrivatePostgres&) = delete;
  CPrivatePostgres& operator=(const CPrivatePostgres&) = delete;

  // Empty when the cluster exists; otherwise why not (no server binaries, initdb failed).
  const std::string& MissingReason() const { return missing_reason_; }

  // Starts the server and waits until it accepts connections. After a kill it also waits for
  // the old server's processes to let go of their shared memory. The port is chosen at the
  // first start and kept, so data sources that name it stay valid.
  bool Start();
  // A fast shutdown ("pg_ctl stop -m fast"): sessions are ended, their open work rolled back.
  bool Stop();
  // SIGKILL to the postmaster, then waits until it is gone. Its backends end by themselves
  // when they notice (a pg_sleep at once).
  bool Kill();
  bool IsRunning() const;

  // Runs `sql` through psql as the superuser on the database "postgres": the output without
  // its last line end, or "error: " and psql's message.
  std::string Sql(const std::string& sql) const;

  const std::string& Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& ServerLog() const { return log_path_; }

 private:
  pid_t PostmasterPid() const;

  std::string missing_reason_;
  std::string bin_;
  std::string folder_;
  std::string data_;
  std::string log_path_;
  std::string port_;
  std::string user_ = "postgres";
  std::string password_;
  bool as_postgres_ = false;
  bool started_once_ = false;
};
