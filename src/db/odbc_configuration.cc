#include "db/odbc_configuration.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// unixODBC's system folder when ODBCSYSINI is unset (its build's sysconfdir).
constexpr char kDefaultSystemFolder[] = "/etc";

const char* FindIn(const char* const* entries, std::string_view name) {
  if (entries == nullptr) return nullptr;
  for (const char* const* entry = entries; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return *entry + name.size() + 1;
    }
  }
  return nullptr;
}

// Variables the driver manager (ODBC...) or a driver's client library reads at connect time:
// libpq (PG...: host, port, password, service file), the MariaDB client (MYSQL..., MARIADB...).
bool IsConnectVariable(std::string_view entry) {
  for (const std::string_view prefix : {"ODBC", "PG", "MYSQL", "MARIADB"}) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

// A file's identity: a file replaced by a rename has another inode, one written in place
// another size or time of change.
template <typename T>
void AppendBytes(std::string& key, const T& value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void AppendFileIdentity(std::string& key, const std::string& path) {
  key += path;
  key += '\0';
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    key += "missing\n";
    return;
  }
  // Compared, never shown: the fields as they are.
  AppendBytes(key, st.st_dev);
  AppendBytes(key, st.st_ino);
  AppendBytes(key, st.st_size);
  AppendBytes(key, st.st_mtim.tv_sec);
  AppendBytes(key, st.st_mtim.tv_nsec);
  AppendBytes(key, st.st_ctim.tv_sec);
  AppendBytes(key, st.st_ctim.tv_nsec);
  key += '\n';
}

// unixODBC reads the user's data sources from ODBCINI, else from .odbc.ini in the home folder
// of the process's passwd entry (HOME is not consulted).
std::string UserIniPath(const char* odbcini) {
  if (odbcini != nullptr) return odbcini;
  const passwd* entry = getpwuid(getuid());
  return std::string(entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "") +
         "/.odbc.ini";
}

bool SameSetting(const char* request, bool process_has, const CString& process) {
  if (request == nullptr) return !process_has;
  return process_has && process == request;
}

std::string Shown(const char* value) {
  return value != nullptr ? std::string("\"") + value + "\"" : std::string("unset");
}

}  // namespace

COdbcProcessIni ReadProcessIni(const char* const* entries) {
  COdbcProcessIni ini;
  if (const char* folder = FindIn(entries, "ODBCSYSINI")) {
    ini.system_folder = folder;
    ini.has_system_folder = true;
  }
  if (const char* file = FindIn(entries, "ODBCINSTINI")) {
    ini.driver_file = file;
    ini.has_driver_file = true;
  }
  return ini;
}

CString OdbcConfigurationRefusal(const char* const* entries, const COdbcProcessIni& process) {
  for (const char* name : {"ODBCSYSINI", "ODBCINSTINI"}) {
    const bool system = std::strcmp(name, "ODBCSYSINI") == 0;
    const char* requested = FindIn(entries, name);
    const bool has = system ? process.has_system_folder : process.has_driver_file;
    const CString& value = system ? process.system_folder : process.driver_file;
    if (SameSetting(requested, has, value)) continue;
    return CString("tabloom: this request sets " + std::string(name) + " to " + Shown(requested) +
                   ", but the driver manager has read it once for the worker, where it is " +
                   Shown(has ? value.c_str() : nullptr) +
                   "; set it in the worker's own environment. The request's data sources are "
                   "refused.");
  }
  return CString();
}

CString OdbcConfigurationKey(const char* const* entries, const COdbcProcessIni& process) {
  std::vector<std::string_view> variables;
  if (entries != nullptr) {
    for (const char* const* entry = entries; *entry != nullptr; ++entry) {
      if (IsConnectVariable(*entry)) variables.emplace_back(*entry);
    }
  }
  // The order the web server sends its variables in decides nothing.
  std::sort(variables.begin(), variables.end());
  std::string key;
  key.reserve(256);
  for (const std::string_view variable : variables) {
    key += variable;
    key += '\n';
  }
  // The files the driver manager reads: the system folder is the one this process latched.
  const std::string folder =
      process.has_system_folder ? process.system_folder.str() : kDefaultSystemFolder;
  const std::string system_ini = folder + "/odbc.ini";
  const std::string user_ini = UserIniPath(FindIn(entries, "ODBCINI"));
  AppendFileIdentity(key, user_ini);
  // Often one file serves as both (ODBCINI naming the system folder's odbc.ini).
  if (system_ini != user_ini) AppendFileIdentity(key, system_ini);
  AppendFileIdentity(
      key, folder + "/" +
               (process.has_driver_file ? process.driver_file.str() : std::string("odbcinst.ini")));
  return CString(std::move(key));
}

COdbcConfiguration ReadOdbcConfiguration(const char* const* entries,
                                         const COdbcProcessIni& process) {
  return COdbcConfiguration{OdbcConfigurationKey(entries, process),
                            OdbcConfigurationRefusal(entries, process)};
}
