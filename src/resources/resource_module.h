// Finding and opening a resource module file: the part of LoadLibraryA this program needs.
#pragma once

#include <memory>
#include <vector>

#include "collections/cstring.h"
#include "collections/status.h"
#include "resources/resource_source.h"

// Names the folder searched in place of the installed data directory, when set and not empty.
constexpr const char* kDataDirVariable = "TABLOOM_DATA_DIR";

// The folders searched for a module, in order: the folder of the running executable, the
// current directory, then the installed data directory, or `data_dir` (the value of
// kDataDirVariable in the request's environment) when it is not null or empty.
std::vector<CString> DefaultResourceSearchDirs(const char* data_dir);

// The path of the module file to use for `module_name` (such as "kelres.dll"): the first
// regular file of that name in `search_dirs`; where there is none, the first file of the same
// name with ".rc" in place of ".dll". Empty when neither exists. A site's compiled module thus
// wins over the resource script we ship, wherever each lies.
CString FindResourceModule(const CString& module_name, const std::vector<CString>& search_dirs);
// The resource script that stands for `module_name`: ".rc" in place of ".dll"; empty for a
// name that does not end in ".dll".
CString ResourceScriptName(const CString& module_name);

// Reads a module file whole and parses it: a file that starts as a Windows image ("MZ") is read
// as one, any other as a resource script. A malformed file does not open; nor does anything
// but a regular file, and opening never waits (a FIFO, a device). The message says why,
// without the path.
CResult<std::unique_ptr<CResourceSource>> ReadResourceModuleFile(const CString& path);

// The module's bytes already in memory; the same rule as ReadResourceModuleFile.
CResult<std::unique_ptr<CResourceSource>> ParseResourceModule(std::string bytes);
