// Runs a program as a web server or a shell would, with exactly the given environment, and
// captures what it writes.
#pragma once

#include <map>
#include <string>
#include <vector>

struct CProcessRun {
  int exit_code = -1;  // 128 + signal when the process was killed
  std::string stdout_text;
  std::string stderr_text;
};

using CEnvironment = std::vector<std::pair<std::string, std::string>>;

// The environment variable naming a program (and its options, separated by spaces) that every
// run of our own programs goes through: "valgrind --error-exitcode=99 ..." runs the process
// tests under a memory checker (scripts/memcheck.sh). A run is one of ours when its program's
// file name is "tabloom" or "blat", the built binary or a test's copy; other programs, and ours
// started through another program (a shell that sets limits first), are run as they are.
constexpr const char* kTestWrapperVariable = "TABLOOM_TEST_WRAPPER";

// argv[0] is the program path. `stdin_text` is written to its standard input, then closed.
CProcessRun RunProcess(const std::vector<std::string>& argv, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text = "");

// `argv` behind the words of TABLOOM_TEST_WRAPPER when it is set and argv[0] is one of ours.
std::vector<std::string> WrappedCommand(const std::vector<std::string>& argv);

// The built tabloom binary with `args` after its name.
CProcessRun RunTabloom(const std::vector<std::string>& args, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text = "");

// A CGI request: no arguments.
inline CProcessRun RunCgi(const CEnvironment& env, const std::string& cwd,
                          const std::string& stdin_text = "") {
  return RunTabloom({}, env, cwd, stdin_text);
}
