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

class CResourceModuleCache {
 public:
  // As LoadResourceStrings(mode, search_dirs, failure), with the same result, strings and
  // failure line. Each call searches the folders as that load does (a stat per name tried, so
  // the file found is the one a process of its own would find) and stats the file found; the
  // module is read again only when that is another file, or the same file with another size,
  // modification time, inode or device (replaced by a rename, written in place, removed and
  // put back). The strings are set only when they are not the module's already: nothing but a
  // load changes them.
  int Load(const CString& mode, const std::vector<CString>& search_dirs, CString* failure);

  // How many times a module file was read and parsed; a test's view of the cache.
  int GetReadCount() const { return read_count_; }
  // How many times the numbered strings were set from a module; a test's view of the cache.
  int GetSetCount() const { return set_count_; }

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
    std::unique_ptr<CResourceSource> source;
  };
  static bool Identify(const CString& path, CFileIdentity& identity);

  // Sets the numbered strings from `entry`, unless they are its strings already.
  int Apply(const CEntry& entry);

  // By module name ("kelres.dll") and the folders searched.
  std::map<std::string, CEntry> modules_;
  // The module whose strings the process globals hold, whole and untouched since; null when
  // they may hold anything else (another module's, a failed load's part, nothing).
  const CResourceSource* current_ = nullptr;
  int read_count_ = 0;
  int set_count_ = 0;
};
