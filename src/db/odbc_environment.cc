#include "db/odbc_environment.h"

#include <dlfcn.h>

#include "db/driver_manager_room.h"
#include "db/odbc_error.h"
#include "resources/resource_strings.h"

namespace {

// The SQLite ODBC driver opens the driver manager's installer library at each connect and
// closes it at disconnect; every close loses the configuration the library had cached (some
// 4 KB). Where the manager is linked in rather than shared, nothing else holds the library, so
// a FastCGI worker that connects anew would grow with every connect. Held open here, once per
// process, the driver's own open and close only count up and down. A library that is not
// there (another driver manager) is nothing to keep.
void* InstallerLibrary() {
  static void* const library = dlopen("libodbcinst.so.2", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  return library;
}

void KeepInstallerLibraryLoaded() { (void)InstallerLibrary(); }

}  // namespace

void ForgetInstallerLibraryCache() {
  void* library = InstallerLibrary();
  if (library == nullptr) return;
  using CWriteProfile = int (*)(const char*, const char*, const char*, const char*);
  const auto write_profile =
      reinterpret_cast<CWriteProfile>(dlsym(library, "SQLWritePrivateProfileString"));
  if (write_profile == nullptr) return;
  // A write through the installer library empties its cache (unixODBC 2.3). Removing a
  // section of /dev/null writes nothing anywhere.
  (void)write_profile("tabloom", nullptr, nullptr, "/dev/null");
}

SQLHENV COdbcEnvironment::GetHandle() const {
  if (tried_) return handle_.get();
  tried_ = true;
  KeepInstallerLibraryLoaded();
  // The manager reads its configuration files here.
  EnsureDriverManagerRoom();
  SQLHENV raw = SQL_NULL_HENV;
  // SQLAllocEnv, not SQLAllocHandle: the driver manager then treats us as an ODBC 2.x
  // application, and the drivers answer with 2.x behaviour (states, SQL_NO_DATA_FOUND).
  const SQLRETURN rc = allocate_(&raw);
  if (!OdbcSucceeded(rc)) {
    // On failure the manager may still hand out a handle (to read the diagnostic); it is of no
    // further use to us, so it is freed here and the request stops at the error text.
    if (raw != SQL_NULL_HENV) SQLFreeEnv(raw);
    return SQL_NULL_HENV;
  }
  handle_.reset(raw);
  return handle_.get();
}
