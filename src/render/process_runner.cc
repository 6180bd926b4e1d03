// The posix_spawn runner and the lookup of programs started by name.
#include "render/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "collections/this_process.h"
#include "collections/unique_fd.h"

extern char** environ;

namespace {

CStatus SpawnFailure(const std::string& what, int error) {
  return CStatus::IoError(CString(what + ": " + std::strerror(error)));
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string DefaultSearchPath() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

// Owns the spawn attribute objects for the length of one start.
class CSpawnSettings {
 public:
  CSpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~CSpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  CSpawnSettings(const CSpawnSettings&) = delete;
  CSpawnSettings& operator=(const CSpawnSettings&) = delete;

  // 0 or the error number of the step that failed. `error_fd` becomes the child's standard
  // error.
  int Prepare(int error_fd) {
    // Standard output is the page in a CGI request: not one byte of the child's may reach it.
    // Standard error goes to us: what the caller makes of it belongs in the request's log,
    // which in a FastCGI worker is a stream of the request, not our descriptor 2.
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, error_fd, 2)) return rc;
    // No descriptor of ours beyond the three: one a library opened without O_CLOEXEC (a lock
    // file, a database socket) would otherwise stay open as long as the child runs.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    // Signal dispositions we ignore (SIGPIPE, say) and our signal mask would be inherited.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// `environment` with kParentIdVariable set to our id, for the child.
class CSpawnEnvironment {
 public:
  explicit CSpawnEnvironment(const char* const* environment) {
    const std::string prefix = std::string(kParentIdVariable) + "=";
    own_ = prefix + std::to_string(::getpid());
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
      // Ours replaces one handed down to us.
      if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
        entries_.push_back(const_cast<char*>(*entry));
      }
    }
    entries_.push_back(own_.data());
    entries_.push_back(nullptr);
  }
  CSpawnEnvironment(const CSpawnEnvironment&) = delete;
  CSpawnEnvironment& operator=(const CSpawnEnvironment&) = delete;

  char* const* Entries() const { return entries_.data(); }

 private:
  std::string own_;
  std::vector<char*> entries_;
};

// Reads `fd` to its end, keeping the first CProcessEnd::kMaxErrorTextBytes bytes: the child
// must never block on a full pipe, whatever it writes.
std::string ReadErrorText(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    const std::size_t room = CProcessEnd::kMaxErrorTextBytes - text.size();
    text.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
}

// The value of `name` in `environment`; null when it is not set.
const char* FindVariable(const char* const* environment, std::string_view name) {
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return *entry + name.size() + 1;
    }
  }
  return nullptr;
}

}  // namespace

CResult<std::string> FindProgramIn(std::string_view name, std::string_view executable_folder,
                                   std::string_view path_list) {
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    if (!executable_folder.empty()) {
      const std::string beside = std::string(executable_folder) + "/" + std::string(name);
      if (IsExecutableFile(beside)) return beside;
    }
    while (true) {
      const std::size_t colon = path_list.find(':');
      const std::string_view folder = path_list.substr(0, colon);
      if (!folder.empty() && folder.front() == '/') {
        const std::string candidate = std::string(folder) + "/" + std::string(name);
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      path_list.remove_prefix(colon + 1);
    }
  }
  return CStatus::NotFound(CString("program not found: " + std::string(name)));
}

CResult<std::string> FindProgram(std::string_view name, const char* path) {
  // The installed helpers' folder comes before PATH: an installed tabloom finds its own mailer
  // there, never another program of the same name.
  const std::string folders =
      std::string(TABLOOM_HELPER_DIR) + ":" + (path ? std::string(path) : DefaultSearchPath());
  return FindProgramIn(name, ExecutableFolder(), folders);
}

CResult<CProcessEnd> CSpawnProcessRunner::RunAndWait(const std::vector<std::string>& argv) {
  assert(!argv.empty());
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    CResult<std::string> found = FindProgram(program, FindVariable(Environment(), "PATH"));
    if (!found.IsOk()) return found.Status();
    program = std::move(found).Value();
  }

  int error_pipe[2] = {-1, -1};
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    return SpawnFailure("cannot make a pipe for " + argv[0], errno);
  }
  CUniqueFd error_read(error_pipe[0]);
  CUniqueFd error_write(error_pipe[1]);
  CSpawnSettings settings;
  if (const int rc = settings.Prepare(error_write.Get())) {
    return SpawnFailure("cannot prepare " + argv[0], rc);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const CSpawnEnvironment environment(Environment());

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), settings.Actions(), settings.Attributes(),
                               args.data(), environment.Entries());
  if (rc != 0) return SpawnFailure("cannot start " + program, rc);
  // The child's copy alone keeps the pipe open: its end is the end of the text.
  error_write.Reset();

  CProcessEnd end;
  end.error_text = ReadErrorText(error_read.Get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // ECHILD: SIGCHLD is ignored (a parent may hand that on), so the kernel reaped the child
    // itself and its status is gone. It has ended all the same.
    if (errno != EINTR) return SpawnFailure("cannot wait for " + program, errno);
  }
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return end;
}

const char* const* CSpawnProcessRunner::Environment() const {
  return environment_ != nullptr ? environment_ : environ;
}

CProcessRunner& SystemProcessRunner() {
  static CSpawnProcessRunner runner;
  return runner;
}
