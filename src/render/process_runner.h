// CProcessRunner: starts an outside program with an argument list and waits for it to end. The
// mail tag is its only user; tests put a fake in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collections/cstring.h"
#include "collections/status.h"

// How a program that ran ended.
struct CProcessEnd {
  int status = 0;  // its exit status, or 128 + the signal number when a signal ended it
  // What it wrote on its standard error, the first kMaxErrorTextBytes bytes of it.
  std::string error_text;
  static constexpr std::size_t kMaxErrorTextBytes = 4096;
};

class CProcessRunner {
 public:
  virtual ~CProcessRunner() = default;
  // Runs argv[0] with the arguments argv[1...] and waits until it has ended. An error when it
  // could not be started or its end could not be learnt.
  // REQUIRES: argv is not empty.
  virtual CResult<CProcessEnd> RunAndWait(const std::vector<std::string>& argv) = 0;
};

// The variable in which a started program finds the id of the process that waits for it, so
// that it can end when that process does (a request killed while its mailer waits on a mail
// server would otherwise leave the mailer running on its own).
constexpr char kParentIdVariable[] = "TABLOOM_PARENT_PID";

// The real runner, over posix_spawn. A name without "/" is looked up with FindProgram; a path
// is run as it stands. The child gets the runner's environment with kParentIdVariable set to
// our id, our working directory, standard input from /dev/null, standard output to /dev/null,
// standard error to a pipe that the runner reads to its end (the error text), and no other
// descriptor.
class CSpawnProcessRunner final : public CProcessRunner {
 public:
  // `environment` (NAME=value entries ending in a null pointer, borrowed) is the request's: the
  // child's environment, and the PATH its program is looked up in. Null: this process's own.
  explicit CSpawnProcessRunner(const char* const* environment = nullptr)
      : environment_(environment) {}
  CResult<CProcessEnd> RunAndWait(const std::vector<std::string>& argv) override;

 private:
  const char* const* Environment() const;

  const char* const* environment_;
};

// The real runner over this process's own environment (a request's driver makes one over the
// request's).
CProcessRunner& SystemProcessRunner();

// Where a program started by `name` is found: in `executable_folder` (the folder of the running
// program) first, then in each folder of `path_list` (a PATH value) in order. Only absolute
// folders of the list count: an empty or relative entry would mean the working directory,
// which holds request files, not programs. The file must be a regular file this process may
// execute. Not found: an error naming the program.
CResult<std::string> FindProgramIn(std::string_view name, std::string_view executable_folder,
                                   std::string_view path_list);
// FindProgramIn with the folder of /proc/self/exe, then the installed helpers' folder
// (<prefix>/libexec/tabloom, where the mailer is installed), then `path` (a PATH value; the
// platform's default search path when it is null).
CResult<std::string> FindProgram(std::string_view name, const char* path);
