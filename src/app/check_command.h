// tabloom --check: the template check as a command, its findings one line each in the form
// editors and CI read, or as JSON lines.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

// `args`: the program's arguments, "--check" first. Options before the templates:
// -default or -substitute (the resource module, default -default), --database,
// --format=text or --format=json. A command line without templates, or with an unknown
// option, is refused: one line on `errors` and kExitRefused (1).
int RunCheckCommand(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* errors);
