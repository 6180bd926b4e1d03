#include "resources/load_resource_strings.h"

#include <string>
#include <string_view>

#include "resources/resource_module.h"
#include "resources/resource_strings.h"

namespace {

// A request's mode may come from a form field: what of it reaches the log is cut short and
// cannot start a line of its own.
constexpr std::size_t kMaxShownModeBytes = 64;

// One line, whatever the texts hold: a folder or a message with a control character in it
// must not forge a second line in the web server's log.
CString OneLine(std::string text) {
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return CString(std::move(text));
}

std::string Joined(const std::vector<CString>& dirs) {
  std::string text;
  for (const CString& dir : dirs) {
    if (!text.empty()) text += ", ";
    text += dir.str();
  }
  return text.empty() ? "no folder" : text;
}

// The number of the first string, in reading order, that reads as missing or empty; 0 when
// every one was read.
int FirstMissingString(const CResourceSource& source, CResourceStringTable& table) {
  int count = 0;
  const int* order = ResourceReadOrder(&count);
  for (int i = 0; i < count; ++i) {
    const int id = order[i];
    table.Set(id, source.LoadString(id));
    // Judged on the stored text, as a read into a C buffer would be: a text that starts with a
    // NUL copies no character, and so fails like a missing one.
    if (table.Get(id).IsEmpty()) return id;
  }
  // The names added later: the module's own where it has one, else the built-in one, so that
  // every module written before them still loads and no name of a previous request remains.
  for (const COptionalResourceString& entry : OptionalResourceStrings()) {
    const CString text = source.LoadString(entry.id);
    table.Set(entry.id, text.IsEmpty() ? std::string_view(entry.built_in) : text.str());
    if (table.Get(entry.id).IsEmpty()) {
      table.Set(entry.id, entry.built_in);  // a text that starts with a NUL
    }
  }
  return 0;
}

int Fail(CString* failure, std::string why) {
  if (failure != nullptr) *failure = OneLine(std::move(why));
  return 0;
}

}  // namespace

CString ResourceModuleName(const CString& mode) {
  if (mode == "-default") return "kelres.dll";
  if (mode == "-substitute") return "kelsub_res.dll";
  return CString();
}

namespace {

// Fills `table` from the mode's module; makes it current, when told to, once the module is
// read and its strings are about to be filled.
int LoadInto(const CString& mode, const std::vector<CString>& search_dirs,
             CResourceStringTable& table, bool make_current, CString* failure) {
  const CString module_name = ResourceModuleName(mode);
  if (module_name.IsEmpty()) {
    std::string shown = mode.str().substr(0, kMaxShownModeBytes);
    if (mode.Length() > kMaxShownModeBytes) shown += "...";
    return Fail(failure, "resource mode \"" + shown +
                             "\" names no resource module (only -default and -substitute do)");
  }
  const std::string head =
      "resource module " + module_name.str() + " not loaded (searched " + Joined(search_dirs) + ")";
  const CString path = FindResourceModule(module_name, search_dirs);
  if (path.IsEmpty()) {
    return Fail(failure, head + ": no " + module_name.str() + " or " +
                             ResourceScriptName(module_name).str() + " found");
  }
  const CResult<std::unique_ptr<CResourceSource>> module = ReadResourceModuleFile(path);
  if (!module.IsOk()) {
    return Fail(failure, head + ": " + path.str() + ": " + module.Status().Message().str());
  }
  if (make_current) UseResourceStrings(table);
  if (const int missing = FirstMissingString(*module.Value(), table); missing != 0) {
    return Fail(failure, head + ": " + path.str() + ": string " + std::to_string(missing) +
                             " is missing or empty");
  }
  return 1;
}

}  // namespace

int LoadResourceStrings(const CString& mode, const std::vector<CString>& search_dirs,
                        CString* failure) {
  return LoadInto(mode, search_dirs, ProcessResourceStrings(), /*make_current=*/true, failure);
}

int LoadResourceStrings(const CString& mode, const std::vector<CString>& search_dirs,
                        CResourceStringTable& table, CString* failure) {
  return LoadInto(mode, search_dirs, table, /*make_current=*/false, failure);
}

int LoadResourceStrings(const CResourceSource& source) {
  CResourceStringTable& table = ProcessResourceStrings();
  UseResourceStrings(table);
  return FirstMissingString(source, table) == 0 ? 1 : 0;
}

int LoadResourceStrings(const CResourceSource& source, CResourceStringTable& table) {
  return FirstMissingString(source, table) == 0 ? 1 : 0;
}
