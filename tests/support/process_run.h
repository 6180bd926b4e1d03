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

// argv[0] is the program path. `stdin_text` is written to its standard input, then closed.
//
// With TABLOOM_TEST_FASTCGI=1 in the test's environment, a CGI request (argv is a tabloom
// binary alone) goes to a `tabloom --fastcgi` worker of that binary instead, as a web server
// would send it: `env` as the FastCGI parameters, `stdin_text` as the body; the exit code is
// the worker's status for the request. Workers are kept for later requests with the same
// binary, folder and non-request variables (those become the worker's own environment), so
// a test's requests follow each other on one worker; they are stopped when the test ends.
CProcessRun RunProcess(const std::vector<std::string>& argv, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text = "");

// True when TABLOOM_TEST_FASTCGI=1 sends CGI requests through FastCGI workers.
bool IsFastCgiTestRun();

// The built tabloom binary with `args` after its name.
CProcessRun RunTabloom(const std::vector<std::string>& args, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text = "");

// A CGI request: no arguments.
inline CProcessRun RunCgi(const CEnvironment& env, const std::string& cwd,
                          const std::string& stdin_text = "") {
  return RunTabloom({}, env, cwd, stdin_text);
}
