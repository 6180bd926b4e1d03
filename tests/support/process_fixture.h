// What the process tests share: the built program copied into a folder of the test's own with
// the resource modules the test chooses, the variables that point a run at the test ODBC
// configuration, and a connection of the test's own to its SQLite data source.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "collections/cstring.h"
#include "db/data_source.h"
#include "db/named_lock.h"
#include "db/odbc_environment.h"
#include "db/statement.h"
#include "support/odbc_fixture.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

// Copies the shipped module `name` (resources/<name>) into bin/ of `scratch`, beside the copy
// of the program.
inline void CopyShippedModule(const CScratchDir& scratch, const std::string& name) {
  std::filesystem::create_directories(scratch.File("bin"));
  std::filesystem::copy_file(std::string(TABLOOM_SOURCE_DIR) + "/resources/" + name,
                             scratch.File("bin/" + name));
}

// Copies the built binary to bin/tabloom of `scratch`, with the shipped modules `modules`
// beside it, and makes work/ for the working folder of its runs. The program looks for its
// modules beside itself before anywhere else, so a copy of its own is how a test decides which
// modules it finds. Returns the copy's path.
inline std::string CopyProgram(const CScratchDir& scratch,
                               std::initializer_list<const char*> modules = {"kelres.rc"}) {
  const std::string binary = scratch.File("bin/tabloom");
  std::filesystem::create_directories(scratch.File("bin"));
  std::filesystem::create_directories(scratch.File("work"));
  std::filesystem::copy_file(TABLOOM_BINARY, binary);
  for (const char* module : modules) CopyShippedModule(scratch, module);
  return binary;
}

// The variables of a run on the test ODBC configuration, its locks in `lock_folder`.
inline CEnvironment OdbcTestEnvironment(const std::string& lock_folder) {
  const std::string odbc = OdbcTestConfig().Folder();
  return {{"ODBCSYSINI", odbc}, {"ODBCINI", odbc + "/odbc.ini"}, {"TABLOOM_LOCK_DIR", lock_folder}};
}

// A GET of `template_text`, written to www/page.html of `scratch`, by the copy `binary` as a
// web server runs it, in work/ on the test ODBC configuration with its locks in locks/; `extra`
// follows the request's variables.
inline CProcessRun GetPage(const CScratchDir& scratch, const std::string& binary,
                           const std::string& template_text, const std::string& query,
                           const CEnvironment& extra = {}) {
  const std::string page = scratch.Write("www/page.html", template_text);
  CEnvironment env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                   {"REQUEST_METHOD", "GET"},
                   {"QUERY_STRING", query},
                   {"PATH_INFO", "/page.html"},
                   {"PATH_TRANSLATED", page}};
  const CEnvironment odbc = OdbcTestEnvironment(scratch.File("locks"));
  env.insert(env.end(), odbc.begin(), odbc.end());
  env.insert(env.end(), extra.begin(), extra.end());
  return RunProcess({binary}, TabloomEnvironment(env, scratch.File("data")), scratch.File("work"));
}

// Statements on the SQLite data source "Default" of the test ODBC configuration through a
// connection of the test's own, for the tables a test sets up and reads back. Each takes the
// data source's lock in `lock_folder` as the program does.
class CDefaultSourceSql {
 public:
  explicit CDefaultSourceSql(std::string lock_folder) : lock_folder_(std::move(lock_folder)) {}

  // The first column of the first row; "" for a statement without columns; or "error: " and
  // the message.
  std::string Run(const std::string& sql) {
    OdbcTestConfig();
    CFileNamedLock lock{CString(lock_folder_)};
    CDataSource source("Default", "", "", env_.GetHandle(), CDataSource::kLockPerStatement, lock);
    CStatement statement(source, CString(sql));
    if (!statement.GetErrorText().IsEmpty()) return "error: " + statement.GetErrorText().str();
    if (statement.GetColumns().empty()) return "";
    return statement.GetColumnValue(statement.GetColumns()[0].name.view())->str();
  }

 private:
  COdbcEnvironment env_;
  std::string lock_folder_;
};
