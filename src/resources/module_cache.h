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
  // As LoadResourceStrings(mode, search_dirs, failure), with the same result, strings and
  // failure line. Each call searches the folders as that load does (a stat per name tried, so
  // the file found is the one a process of its own would find) and stats the file found; the
  // module is read again only when that is another file, or the same file with another size,
  // modification time, inode or device (replaced by a rename, written in place, removed and
  // put back). Each module's strings are read once into a table of its own, which a request
  // whose load finds the module makes current (UseResourceStrings) and which nothing writes
  // after.
  int Load(const CString& mode, const std::vector<CString>& search_dirs, CString* failure);

  CResourceModuleCache() = default;
  // The current table is never one that is gone.
  ~CResourceModuleCache();
  CResourceModuleCache(const CResourceModuleCache&) = delete;
  CResourceModuleCache& operator=(const CResourceModuleCache&) = delete;

  // How many times a module file was read and parsed; a test's view of the cache.
  int GetReadCount() const { return read_count_; }
  // How many times a module's table was made current in place of another; a test's view of
  // the cache.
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
    std::unique_ptr<CResourceStringTable> strings;  // complete: a module that fails is not kept
  };
  static bool Identify(const CString& path, CFileIdentity& identity);

  // Makes `entry`'s strings current, unless they are already.
  void Apply(const CEntry& entry);
  // Forgets the entry at `it`, which must not stay current.
  void Erase(std::map<std::string, CEntry>::iterator it);

  // By module name ("kelres.dll") and the folders searched.
  std::map<std::string, CEntry> modules_;
  int read_count_ = 0;
  int set_count_ = 0;
};
