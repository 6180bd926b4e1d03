// Resource scripts for tests that run whole requests.
#pragma once

#include <string>

// A complete resource script (all 71 strings) whose every text carries `mark`, so that a
// response shows which module was loaded. String 1 is "<BR>", 26 is "MARK: no template named.",
// 27 and 28 are "MARK: cannot open [" and "].", 37 is "code %d"; every other string n is
// "MARK string n".
std::string ModuleScript(const std::string& mark);
