// CResourceModuleCache: the resource modules a long-lived worker has read, kept parsed, so that
// a request takes its numbered strings from memory and only looks for the file.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collections/cstring.h"
#include "resources/resource_source.h"
#include "resources/resource_strings.h"

class CResourceModuleCache {
 public:
  // The module's table, as LoadResourceStrings(mode, search_dirs, table, failure) fills it, or
  // null with that load's failure line. Each call searches the folders as that load does (a stat
  // per name tried, so the file found is the one a process of its own would find) and stats the
  // file found; the module is read again only when that is another file, or the same file with
  // another size, modification time, inode or device (replaced by a rename, written in place,
  // removed and put back). Each module's strings are read once into a table of its own, which
  // nothing writes after; the request that holds it keeps it whole should a later load drop the
  // entry.
  std::shared_ptr<const CResourceStringTable> Load(const CString& mode,
                                                   const std::vector<CString>& search_dirs,
                                                   CString* failure);

  CResourceModuleCache() = default;
  CResourceModuleCache(const CResourceModuleCache&) = delete;
  CResourceModuleCache& operator=(const CResourceModuleCache&) = delete;

  // How many times a module file was read and parsed; a test's view of the cache.
  int GetReadCount() const { return read_count_; }

 private:
  struct CFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const CFileIdentity& other) const;
  };
  struct CEntry {
    CString path;
    CFileIdentity identity;
    std::shared_ptr<const CResourceStringTable> strings;  // complete: a failing one is not kept
  };
  static bool Identify(const CString& path, CFileIdentity& identity);

  // By module name ("kelres.dll") and the folders searched.
  std::map<std::string, CEntry> modules_;
  int read_count_ = 0;
};
