// The ODBC configuration of a test process: its own odbcinst.ini and odbc.ini in a scratch
// folder, which ODBCSYSINI and ODBCINI point at before the first ODBC call, so no test reads
// the machine's /etc entries (whose PostgreSQL drivers write a log per connection, and whose
// "SQLite" entry names a library that does not exist).
//
// Data sources: "Default" is the SQLite ODBC driver on a database file in the folder; "PG" is
// the PostgreSQL server that scripts/with-postgres.sh started, when its TABLOOM_PG_* variables
// are set; "MARIADB" the MariaDB server of scripts/with-mariadb.sh, when its TABLOOM_MARIADB_*
// variables are. unixODBC reads the ini files once per process and keeps them, so any further
// driver or data source is registered with AddOdbcTestDriver / AddOdbcTestDataSource before the
// first OdbcTestConfig() call of the process (a test binary run directly runs every test in one
// process); registering later fails the test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using COdbcIniKeys = std::vector<std::pair<std::string, std::string>>;

// `library` is the driver's .so path.
void AddOdbcTestDriver(const std::string& name, const std::string& library);
// `keys` are written as they are: Driver=<a registered driver name or a .so path>, ...
void AddOdbcTestDataSource(const std::string& name, const COdbcIniKeys& keys);

struct COdbcPostgresLogin {
  std::string port;
  std::string user;
  std::string password;
  std::string database;
};

struct COdbcMariaDbLogin {
  std::string port;
  std::string socket;
  std::string user;
  std::string password;
  std::string database;
};

class COdbcTestConfig {
 public:
  static constexpr char kSqliteDsn[] = "Default";
  static constexpr char kPostgresDsn[] = "PG";
  // PG with standard_conforming_strings off in every session.
  static constexpr char kPostgresBackslashDsn[] = "PG_BACKSLASH";
  // The MariaDB server of scripts/with-mariadb.sh; the second one holds its login, the third
  // sets sql_mode ANSI_QUOTES,NO_BACKSLASH_ESCAPES at every connect.
  static constexpr char kMariaDbDsn[] = "MARIADB";
  static constexpr char kMariaDbLoginDsn[] = "MARIADB_LOGIN";
  static constexpr char kMariaDbAnsiDsn[] = "MARIADB_ANSI";

  COdbcTestConfig();
  ~COdbcTestConfig();  // removes the folder
  COdbcTestConfig(const COdbcTestConfig&) = delete;
  COdbcTestConfig& operator=(const COdbcTestConfig&) = delete;

  const std::string& Folder() const { return folder_; }
  // The database file of "Default".
  const std::string& SqliteDatabase() const { return sqlite_database_; }
  // Set when the TABLOOM_PG_* variables are.
  const std::optional<COdbcPostgresLogin>& Postgres() const { return postgres_; }
  // Set when the TABLOOM_MARIADB_* variables are.
  const std::optional<COdbcMariaDbLogin>& MariaDb() const { return mariadb_; }

 private:
  std::string folder_;
  std::string sqlite_database_;
  std::optional<COdbcPostgresLogin> postgres_;
  std::optional<COdbcMariaDbLogin> mariadb_;
};

// Writes the files and sets the two variables on the first call; the same object afterwards.
const COdbcTestConfig& OdbcTestConfig();

// Empty when the PostgreSQL tests can run; otherwise the reason, for GTEST_SKIP (or, when
// IsCiRun(), for a failure: CI must not pass by skipping them).
std::string PostgresMissingReason();
// The same for the MariaDB tests (scripts/with-mariadb.sh).
std::string MariaDbMissingReason();
bool IsCiRun();

// A table name no other test process uses at the same time (the PostgreSQL database is
// shared by parallel ctest runs): `stem`, the process id and a counter.
std::string UniqueTableName(std::string_view stem);
