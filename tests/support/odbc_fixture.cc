#include "support/odbc_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

constexpr char kSqliteDriverLibrary[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr char kPostgresDriverLibrary[] = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";
constexpr char kMariaDbDriverLibrary[] = "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so";

struct CIniSection {
  std::string name;
  COdbcIniKeys keys;
};

struct CRegistry {
  std::vector<CIniSection> drivers;
  std::vector<CIniSection> data_sources;
  // Set once the sections are on disk; the Add functions check it, because a later entry would
  // reach no file.
  bool written = false;
};

// A function-local static is built on first use, so even a static initializer in another source
// file can register a driver.
CRegistry& Registry() {
  static CRegistry registry;
  return registry;
}

std::string EnvOrEmpty(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

void WriteIni(const std::string& path, const std::vector<CIniSection>& sections) {
  std::ofstream out(path, std::ios::trunc);
  for (const CIniSection& section : sections) {
    out << '[' << section.name << "]\n";
    for (const auto& [key, value] : section.keys) out << key << '=' << value << '\n';
    out << '\n';
  }
}

}  // namespace

void AddOdbcTestDriver(const std::string& name, const std::string& library) {
  if (Registry().written) {
    ADD_FAILURE() << "ODBC driver " << name << " registered after the ini files were read";
    return;
  }
  Registry().drivers.push_back({name, {{"Driver", library}}});
}

void AddOdbcTestDataSource(const std::string& name, const COdbcIniKeys& keys) {
  if (Registry().written) {
    ADD_FAILURE() << "ODBC data source " << name << " registered after the ini files were read";
    return;
  }
  Registry().data_sources.push_back({name, keys});
}

COdbcTestConfig::COdbcTestConfig() {
  const std::string tmp = EnvOrEmpty("TMPDIR");
  std::string pattern = (tmp.empty() ? std::string("/tmp") : tmp) + "/tabloom-odbc.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create the ODBC test folder";
    return;
  }
  folder_ = pattern;
  sqlite_database_ = folder_ + "/default.db";

  // DontDLClose: the SQLite driver stays loaded after its last disconnect, so that the
  // sanitizer build's leak check still finds its frame in the stacks of the leak it leaves
  // behind and can suppress it by the driver's name (tests/sanitizer_defaults.cc.in).
  std::vector<CIniSection> drivers = {
      {"SQLite3", {{"Driver", kSqliteDriverLibrary}, {"DontDLClose", "1"}}},
      {"PostgreSQL Unicode", {{"Driver", kPostgresDriverLibrary}}},
      {"MariaDB Unicode", {{"Driver", kMariaDbDriverLibrary}}}};
  // Timeout: a test that reads from a second connection while the first holds a write lock
  // gets an error after seconds, not the driver's default 100 s.
  std::vector<CIniSection> data_sources = {{kSqliteDsn,
                                            {{"Driver", "SQLite3"},
                                             {"Database", sqlite_database_},
                                             {"Timeout", "5000"},
                                             {"StepAPI", "1"}}}};
  if (const std::string port = EnvOrEmpty("TABLOOM_PG_PORT"); !port.empty()) {
    postgres_ =
        COdbcPostgresLogin{port, EnvOrEmpty("TABLOOM_PG_USER"), EnvOrEmpty("TABLOOM_PG_PASSWORD"),
                           EnvOrEmpty("TABLOOM_PG_DATABASE")};
    const COdbcIniKeys keys = {{"Driver", "PostgreSQL Unicode"},
                               {"Servername", "127.0.0.1"},
                               {"Port", port},
                               {"Database", postgres_->database}};
    data_sources.push_back({kPostgresDsn, keys});
    // The same server, its sessions reading backslashes in plain literals as escapes.
    COdbcIniKeys backslash = keys;
    backslash.emplace_back("ConnSettings", "SET standard_conforming_strings=off");
    data_sources.push_back({kPostgresBackslashDsn, backslash});
  }
  if (const std::string port = EnvOrEmpty("TABLOOM_MARIADB_PORT"); !port.empty()) {
    mariadb_ = COdbcMariaDbLogin{
        port, EnvOrEmpty("TABLOOM_MARIADB_SOCKET"), EnvOrEmpty("TABLOOM_MARIADB_USER"),
        EnvOrEmpty("TABLOOM_MARIADB_PASSWORD"), EnvOrEmpty("TABLOOM_MARIADB_DATABASE")};
    const COdbcIniKeys keys = {{"Driver", "MariaDB Unicode"},
                               {"Server", "127.0.0.1"},
                               {"Port", port},
                               {"Database", mariadb_->database},
                               {"Charset", "utf8mb4"}};
    data_sources.push_back({kMariaDbDsn, keys});
    // The same server with the login in the data source: a template naming no user connects
    // with these.
    COdbcIniKeys with_login = keys;
    with_login.emplace_back("User", mariadb_->user);
    with_login.emplace_back("Password", mariadb_->password);
    data_sources.push_back({kMariaDbLoginDsn, with_login});
    // The same server, its sessions reading "…" as names and backslashes as themselves.
    COdbcIniKeys ansi = keys;
    ansi.emplace_back(
        "InitStmt", "SET SESSION sql_mode=CONCAT(@@sql_mode, ',ANSI_QUOTES,NO_BACKSLASH_ESCAPES')");
    data_sources.push_back({kMariaDbAnsiDsn, ansi});
  }
  CRegistry& registry = Registry();
  drivers.insert(drivers.end(), registry.drivers.begin(), registry.drivers.end());
  data_sources.insert(data_sources.end(), registry.data_sources.begin(),
                      registry.data_sources.end());
  WriteIni(folder_ + "/odbcinst.ini", drivers);
  WriteIni(folder_ + "/odbc.ini", data_sources);
  registry.written = true;
  // ODBCSYSINI is a folder (odbcinst.ini, system data sources), ODBCINI a file (user data
  // sources). Both: without ODBCINI unixODBC reads the passwd home's ~/.odbc.ini.
  setenv("ODBCSYSINI", folder_.c_str(), 1);
  setenv("ODBCINI", (folder_ + "/odbc.ini").c_str(), 1);
}

COdbcTestConfig::~COdbcTestConfig() {
  // Empty when mkdtemp failed: there is nothing to remove.
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

const COdbcTestConfig& OdbcTestConfig() {
  // Lives until the process exits, and the folder with it.
  static const COdbcTestConfig config;
  return config;
}

bool IsCiRun() { return EnvOrEmpty("CI") == "true"; }

std::string PostgresMissingReason() {
  if (OdbcTestConfig().Postgres().has_value()) return "";
  return "PostgreSQL tests need TABLOOM_PG_PORT and friends: run them through "
         "scripts/with-postgres.sh";
}

std::string MariaDbMissingReason() {
  if (OdbcTestConfig().MariaDb().has_value()) return "";
  return "MariaDB tests need TABLOOM_MARIADB_PORT and friends: run them through "
         "scripts/with-mariadb.sh";
}

// In process 4242, the stem "t" gives t_4242_1 and then t_4242_2. The counter is shared by all
// stems.
std::string UniqueTableName(std::string_view stem) {
  static int counter = 0;
  return std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}
