// CProcessRunner: starts an outside program with an argument list and waits for it to end. The
// mail tag is its only user; tests put a fake in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collections/cstring.h"
#include "collections/status.h"

class CProcessRunner {
 public:
  virtual ~CProcessRunner() = default;
  // Runs argv[0] with the arguments argv[1...] and waits until it has ended. The result is its
  // exit status (128 + the signal number when a signal ended it); an error when it could not be
  // started or its end could not be learnt.
  // REQUIRES: argv is not empty.
  virtual CResult<int> RunAndWait(const std::vector<std::string>& argv) = 0;
};

// The real runner, over posix_spawn. A name without "/" is looked up with FindProgram; a path
// is run as it stands. The child gets this process's environment and working directory,
// standard input from /dev/null, standard output to /dev/null and our standard error as its
// own, and no other descriptor.
class CSpawnProcessRunner final : public CProcessRunner {
 public:
  CResult<int> RunAndWait(const std::vector<std::string>& argv) override;
};

// The process-wide real runner.
CProcessRunner& SystemProcessRunner();

// Where a program started by `name` is found: in `executable_folder` (the folder of the running
// program) first, then in each folder of `path_list` (a PATH value) in order. Only absolute
// folders of the list count: an empty or relative entry would mean the working directory,
// which holds request files, not programs. The file must be a regular file this process may
// execute. Not found: an error naming the program.
CResult<std::string> FindProgramIn(std::string_view name, std::string_view executable_folder,
                                   std::string_view path_list);
// FindProgramIn with the folder of /proc/self/exe, then the installed helpers' folder
// (<prefix>/libexec/tabloom, where the mailer is installed), then $PATH (the platform's default
// search path when PATH is not set).
CResult<std::string> FindProgram(std::string_view name);
