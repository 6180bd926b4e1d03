#include "resources/load_resource_strings.h"

#include "resources/resource_module.h"
#include "resources/resource_strings.h"

CString ResourceModuleName(const CString& mode) {
  if (mode == "-default") return "kelres.dll";
  if (mode == "-substitute") return "kelsub_res.dll";
  return CString();
}

int LoadResourceStrings(const CString& mode) {
  // Every request comes here: a mode that names no module costs no look at the file system.
  if (ResourceModuleName(mode).IsEmpty()) return 0;
  return LoadResourceStrings(mode, DefaultResourceSearchDirs());
}

int LoadResourceStrings(const CString& mode, const std::vector<CString>& search_dirs) {
  const CString module_name = ResourceModuleName(mode);
  if (module_name.IsEmpty()) return 0;
  const CResult<std::unique_ptr<CResourceSource>> module =
      OpenResourceModule(module_name, search_dirs);
  if (!module.IsOk()) return 0;
  return LoadResourceStrings(*module.Value());
}

int LoadResourceStrings(const CResourceSource& source) {
  int count = 0;
  const int* order = ResourceReadOrder(&count);
  for (int i = 0; i < count; ++i) {
    const int id = order[i];
    SetResourceString(id, source.LoadString(id));
    // Judged on the stored text, as a read into a C buffer would be: a text that starts with a
    // NUL copies no character, and so fails like a missing one.
    if (GetResourceString(id).IsEmpty()) return 0;
  }
  return 1;
}
