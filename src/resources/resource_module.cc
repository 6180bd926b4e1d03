#include "resources/resource_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "collections/regular_file.h"
#include "collections/this_process.h"
#include "collections/unique_fd.h"
#include "resources/pe_reader.h"
#include "resources/rc_reader.h"

namespace {

CString JoinPath(const CString& dir, const CString& name) {
  CString path = dir;
  if (path.IsEmpty() || path[path.Length() - 1] != '/') path += '/';
  path += name;
  return path;
}

// A folder or a device of the module's name is not the module: it is passed over, as the
// search for a file would pass it over.
bool IsRegularFile(const CString& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CString FindFirst(const CString& name, const std::vector<CString>& search_dirs) {
  for (const CString& dir : search_dirs) {
    CString path = JoinPath(dir, name);
    if (IsRegularFile(path)) return path;
  }
  return CString();
}

}  // namespace

std::vector<CString> DefaultResourceSearchDirs(const char* data_dir) {
  std::vector<CString> dirs;
  if (const std::string folder = ExecutableFolder(); !folder.empty()) dirs.emplace_back(folder);
  dirs.emplace_back(".");
  // The variable stands in for the installed data folder: a site that keeps its modules
  // elsewhere, or a test that must not be served by whatever is installed on the machine.
  dirs.emplace_back(data_dir != nullptr && *data_dir != '\0' ? data_dir : TABLOOM_DATA_DIR);
  return dirs;
}

CString FindResourceModule(const CString& module_name, const std::vector<CString>& search_dirs) {
  CString path = FindFirst(module_name, search_dirs);
  if (!path.IsEmpty()) return path;
  const CString script = ResourceScriptName(module_name);
  if (script.IsEmpty()) return CString();
  return FindFirst(script, search_dirs);
}

CString ResourceScriptName(const CString& module_name) {
  constexpr std::string_view kDll = ".dll";
  const std::string_view name = module_name;
  if (name.size() <= kDll.size() || name.substr(name.size() - kDll.size()) != kDll) {
    return CString();
  }
  CString script(name.substr(0, name.size() - kDll.size()));
  script += ".rc";
  return script;
}

CResult<std::unique_ptr<CResourceSource>> ReadResourceModuleFile(const CString& path) {
  // The search passed over every name that is no regular file, but the name may lead
  // elsewhere by the time it is opened: a FIFO would hold every request until someone writes
  // to it, a device would be read until memory runs out. O_CLOEXEC (added by OpenRegularFile):
  // nothing this process starts later has any business with the module.
  struct stat st {};
  CResult<CUniqueFd> opened = OpenRegularFile(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY, 0, &st);
  if (!opened.IsOk()) {
    if (opened.Status().Code() == StatusCode::kInvalid) return opened.Status();
    return CStatus::IoError(CString("cannot be opened: ") + opened.Status().Message().view());
  }
  const CUniqueFd fd = std::move(opened).Value();
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() + 4096);  // the file may have grown
    const ssize_t got = ::read(fd.Get(), bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return CStatus::IoError(CString("cannot be read: ") + std::strerror(errno));
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return ParseResourceModule(std::move(bytes));
}

CResult<std::unique_ptr<CResourceSource>> ParseResourceModule(std::string bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    CResult<CPeStringTable> image = CPeStringTable::Read(std::move(bytes));
    if (!image.IsOk()) return image.Status();
    return std::unique_ptr<CResourceSource>(
        std::make_unique<CPeStringTable>(std::move(image).Value()));
  }
  CResult<CStringTableSource> script = ReadRcStringTable(bytes);
  if (!script.IsOk()) return script.Status();
  return std::unique_ptr<CResourceSource>(
      std::make_unique<CStringTableSource>(std::move(script).Value()));
}
