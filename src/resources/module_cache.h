// CResourceModuleCache: the resource modules a long-lived worker has read, kept parsed, so that
// a request takes its numbered strings from memory and looks at the file system once.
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
  // failure line. The strings are set only when they are not the module's already: nothing
  // but a load changes them. A module read before is used again while its file is the same one: one
  // stat of that file per call, and a change of its size, modification time, inode or device reads
  // it again (a file replaced by a rename, one written in place, one removed). The search
  // order is followed again only then: a module that appears in an earlier folder of the
  // search while the one in use stays is not seen until that one changes or the worker
  // restarts.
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

  std::map<std::string, CEntry> modules_;  // by module name ("kelres.dll")
  // The module whose strings the process globals hold, whole and untouched since; null when
  // they may hold anything else (another module's, a failed load's part, nothing).
  const CResourceSource* current_ = nullptr;
  int read_count_ = 0;
  int set_count_ = 0;
};
