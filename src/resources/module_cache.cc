#include "resources/module_cache.h"

#include <sys/stat.h>

#include <utility>

#include "resources/load_resource_strings.h"
#include "resources/resource_module.h"

bool CResourceModuleCache::CFileIdentity::operator==(const CFileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

bool CResourceModuleCache::Identify(const CString& path, CFileIdentity& identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  identity = CFileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

namespace {

// The uncached load, for its failure line.
std::shared_ptr<const CResourceStringTable> Failed(const CString& mode,
                                                   const std::vector<CString>& search_dirs,
                                                   CString* failure) {
  CResourceStringTable strings;
  (void)LoadResourceStrings(mode, search_dirs, strings, failure);
  return nullptr;
}

}  // namespace

std::shared_ptr<const CResourceStringTable> CResourceModuleCache::Load(
    const CString& mode, const std::vector<CString>& search_dirs, CString* failure) {
  const CString module_name = ResourceModuleName(mode);
  if (module_name.IsEmpty()) return Failed(mode, search_dirs, failure);

  // By the folders searched too: a request whose environment names another data folder finds
  // what its own search finds, as in a process of its own.
  std::string key = module_name.str();
  for (const CString& dir : search_dirs) {
    key += '\0';
    key += dir.str();
  }
  // The search a process of its own makes, so that a module put into an earlier folder, or a
  // compiled module beside a script, is found as it would be; then the identity of the file
  // found. Identified before it is read: a file replaced in between is kept under the old
  // identity and so read again at the next request, never kept stale.
  const CString path = FindResourceModule(module_name, search_dirs);
  CFileIdentity identity;
  const bool found = !path.IsEmpty() && Identify(path, identity);
  if (auto it = modules_.find(key); it != modules_.end()) {
    if (found && it->second.path == path && it->second.identity == identity) {
      return it->second.strings;
    }
    modules_.erase(it);
  }
  if (found) {
    ++read_count_;
    CResult<std::unique_ptr<CResourceSource>> module = ReadResourceModuleFile(path);
    auto strings = std::make_shared<CResourceStringTable>();
    if (module.IsOk() && LoadResourceStrings(*module.Value(), *strings) == 1) {
      modules_.emplace(std::move(key), CEntry{path, identity, strings});
      return strings;
    }
  }
  // The module does not load: the uncached load says why in its own words.
  return Failed(mode, search_dirs, failure);
}
