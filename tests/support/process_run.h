// Runs a program as a web server or a shell would, with exactly the given environment, and
// captures what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

struct CProcessRun {
  int exit_code = -1;  // 128 + signal when the process was killed
  bool timed_out = false;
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

// The environment block of a child process: `env` as name=value lines, and the sanitizer
// settings of the test run (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS) where `env` has none. A
// sanitizer build's child reads its options from its own environment: without the suite's, it
// would unwind leaks too briefly to match them to the driver libraries' suppressions.
class CChildEnvironment {
 public:
  explicit CChildEnvironment(const CEnvironment& env);
  CChildEnvironment(const CChildEnvironment&) = delete;
  CChildEnvironment& operator=(const CChildEnvironment&) = delete;

  // Null-terminated, for posix_spawn; valid while this object lives.
  char* const* Envp() const { return envp_.data(); }

 private:
  std::vector<std::string> lines_;
  std::vector<char*> envp_;
};

// A process started without waiting for it, so that a test can act while it runs: kill it, or
// the server it talks to. argv[0] is the program path (behind the wrapper above when it is one
// of ours); its environment is `env` and the sanitizer settings of the test run (ASAN_OPTIONS,
// LSAN_OPTIONS, UBSAN_OPTIONS) where `env` has none. `stdin_text` is written to its standard
// input while Wait runs, then the input is closed (or, with `keep_stdin_open`, kept open until
// the process ends). A process still running when the object goes is killed (SIGKILL) and
// reaped.
class CStartedProcess {
 public:
  CStartedProcess(const std::vector<std::string>& argv, const CEnvironment& env,
                  const std::string& cwd, const std::string& stdin_text = "",
                  bool keep_stdin_open = false);
  ~CStartedProcess();
  CStartedProcess(const CStartedProcess&) = delete;
  CStartedProcess& operator=(const CStartedProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Collects the output until the process ends. Once `limit` has passed it is killed with
  // SIGKILL (also when it has closed its outputs but goes on running), and the run says
  // timed_out. Call once.
  CProcessRun Wait(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string stdin_text_;
  bool keep_stdin_open_ = false;
};

// Long enough for any request under the sanitizers on a slow machine; well inside ctest's
// bound, so that a hanging program fails its own test with a clear message.
constexpr int kDefaultRunLimitMs = 120'000;

// `argv` behind the words of TABLOOM_TEST_WRAPPER when it is set and argv[0] is one of ours.
std::vector<std::string> WrappedCommand(const std::vector<std::string>& argv);

struct CRunOptions {
  // The program is killed after this, and the running test fails.
  int time_limit_ms = kDefaultRunLimitMs;
  // Standard input stays open after `stdin_text` until the program ends, as with a web server
  // that keeps the request's connection open: a program that reads past the bytes it was
  // promised then hangs (and is killed) instead of meeting the end of the input.
  bool keep_stdin_open = false;
};

// argv[0] is the program path. `stdin_text` is written to its standard input, then closed
// (unless `options` keeps it open).
//
// With TABLOOM_TEST_FASTCGI=1 in the test's environment, a CGI request (argv is a tabloom
// binary alone) goes to a `tabloom --fastcgi` worker of that binary instead, as a web server
// would send it: `env` as the FastCGI parameters, `stdin_text` as the body (its stream left
// open when `options` keeps standard input open); the exit code is the worker's status for the
// request. Workers are kept for later requests with the same binary, folder and non-request
// variables (those become the worker's own environment), so a test's requests follow each
// other on one worker; they are stopped when the test ends.
CProcessRun RunProcess(const std::vector<std::string>& argv, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text = "",
                       const CRunOptions& options = {});

// True when TABLOOM_TEST_FASTCGI=1 sends CGI requests through FastCGI workers.
bool IsFastCgiTestRun();

// The environment of a tabloom run: `env`, and TABLOOM_DATA_DIR (unless `env` sets it) naming
// `data_dir`, so that the modules installed on this machine are never found.
CEnvironment TabloomEnvironment(const CEnvironment& env, const std::string& data_dir);

// The built tabloom binary with `args` after its name; TabloomEnvironment with a data folder
// that does not exist.
CProcessRun RunTabloom(const std::vector<std::string>& args, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text = "",
                       const CRunOptions& options = {});

// A CGI request: no arguments.
inline CProcessRun RunCgi(const CEnvironment& env, const std::string& cwd,
                          const std::string& stdin_text = "", const CRunOptions& options = {}) {
  return RunTabloom({}, env, cwd, stdin_text, options);
}
