// LoadResourceStrings: fills the numbered strings (resource_strings.h) from the resource module
// of a resource mode, once per request, all or nothing.
#pragma once

#include <vector>

#include "collections/cstring.h"
#include "resources/resource_source.h"
#include "resources/resource_strings.h"

// The module file a mode opens: "kelres.dll" for "-default", "kelsub_res.dll" for
// "-substitute" (compared exactly); empty for every other mode, which opens nothing.
CString ResourceModuleName(const CString& mode);

// Loads the 71 strings of the mode's module, found as resource_module.h describes. Returns 1
// when every string was read and is non-empty, 0 otherwise (no module for the mode, module
// missing or malformed, a string missing or empty). Strings read before a failure keep their
// new texts; the caller must not use them.
// On 0, `failure` (when given) receives why, in one line for the site's operator (no line
// feed, no control characters): the module's name, the folders searched in order and, for a
// file that was found but refused, the file and the reason (a resource script's with its line).
// The folders searched for the module, in order, are the request's (its settings) or a test's.
int LoadResourceStrings(const CString& mode, const std::vector<CString>& search_dirs,
                        CString* failure = nullptr);
// The same into `table`, which is not made current.
int LoadResourceStrings(const CString& mode, const std::vector<CString>& search_dirs,
                        CResourceStringTable& table, CString* failure = nullptr);
// Reads the 71 strings from an open module, in the fixed order, stopping at the first missing
// or empty one. 1 or 0 as above. These two fill the process's own table and make it current.
int LoadResourceStrings(const CResourceSource& source);
// The same into `table`, which is not made current (a worker's cache keeps one per module).
int LoadResourceStrings(const CResourceSource& source, CResourceStringTable& table);
