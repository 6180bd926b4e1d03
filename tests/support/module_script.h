// Resource scripts for tests that run whole requests, and the fixed pages of a module that does
// not load.
#pragma once

#include <string>

// A complete resource script (all 71 strings) whose every text carries `mark`, so that a
// response shows which module was loaded. String 1 is "<BR>", 26 is "MARK: no template named.",
// 27 and 28 are "MARK: cannot open [" and "].", 37 is "code %d"; every other string n is
// "MARK string n".
std::string ModuleScript(const std::string& mark);

// The fixed pages, byte for byte, of a request whose default module (kelres) or substitute
// module (kelsub_res) does not load.
inline constexpr const char* kDefaultFailure =
    "<HTML><BODY><H1>Tabloom Error</H1><P>Unable to load resource file kelres.dll. The file "
    "either does not exist, or \n is an incorrect version.</BODY></HTML>";
inline constexpr const char* kSubstituteFailure =
    "<HTML><BODY><H1>Tabloom Error</H1><P>Unable to load resource file kelsub_res.dll. The file "
    "either does not exist, or \n is an incorrect version.</BODY></HTML>";
