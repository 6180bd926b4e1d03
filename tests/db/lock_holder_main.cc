// lock_holder: the other process of the cross-process lock tests. It takes commands on standard
// input, one per line, and answers each with one line on standard output:
//   acquire <hex name>   SystemNamedLock().Acquire exclusive: "acquired" or "error <message>"
//   share <hex name>     the same, shared
//   release <hex name>   SystemNamedLock().Release of an exclusive hold: "released"
//   unshare <hex name>   the same for a shared hold
//   probe <hex name>     whether an exclusive flock of the name's lock file could be had now
//                        (nobody holds it): "free" or "busy"
//   probe-shared <hex name>  whether a shared one could (nobody holds it exclusively)
//   self-fds             "fds <n>": descriptors of this process open on the lock folder
//   spawn-fds            the same count, as seen by a child started with posix_spawn
// Names travel as hex so that any byte (NUL, newline) can be sent. SIGUSR1 is caught without
// SA_RESTART and announced with the line "signal", so that a test can interrupt a waiting flock.
// The lock folder is $TABLOOM_LOCK_DIR as the test sets it (DefaultLockFolder).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "db/named_lock.h"

extern char** environ;

namespace {

CString LockFolder() { return DefaultLockFolder(std::getenv(kLockFolderVariable)); }

void OnSignal(int) {
  static const char kLine[] = "signal\n";
  [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, kLine, sizeof kLine - 1);
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

int CountFolderDescriptors(const std::string& folder) {
  const std::string root = RealPath(folder);
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* entry = readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<std::size_t>(n));
    if (path == root || path.rfind(root + "/", 0) == 0) ++count;
  }
  closedir(fds);
  return count;
}

std::string SpawnedChildCount(const std::string& folder) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "error pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string self = RealPath("/proc/self/exe");
  std::string flag = "--list-fds";
  std::string folder_arg = folder;
  char* argv[] = {self.data(), flag.data(), folder_arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return rc == 0 ? text : "error spawn";
}

std::string Probe(const std::string& name, int operation) {
  const std::string path = LockFolder().str() + "/" + LockFileName(name).str();
  CUniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.IsValid()) return errno == ENOENT ? "free" : "error open";
  if (flock(file.Get(), operation | LOCK_NB) == 0) return "free";
  return errno == EWOULDBLOCK ? "busy" : "error flock";
}

}  // namespace

int main(int argc, char** argv) {
  SystemFileNamedLock().UseFolder(LockFolder());
  if (argc == 3 && std::string(argv[1]) == "--list-fds") {
    std::printf("fds %d\n", CountFolderDescriptors(argv[2]));
    return 0;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting flock returns EINTR
  sigaction(SIGUSR1, &action, nullptr);

  std::string line;
  while (std::getline(std::cin, line)) {
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string name = space == std::string::npos ? "" : FromHex(line.substr(space + 1));
    std::string reply;
    const CString lock_name(name.data(), name.size());
    if (command == "acquire" || command == "share") {
      const CStatus status = SystemNamedLock().Acquire(
          lock_name, command == "share" ? LockMode::kShared : LockMode::kExclusive);
      reply = status.IsOk() ? "acquired" : "error " + status.Message().str();
    } else if (command == "release" || command == "unshare") {
      SystemNamedLock().Release(lock_name,
                                command == "unshare" ? LockMode::kShared : LockMode::kExclusive);
      reply = "released";
    } else if (command == "probe" || command == "probe-shared") {
      reply = Probe(name, command == "probe" ? LOCK_EX : LOCK_SH);
    } else if (command == "self-fds") {
      reply = "fds " + std::to_string(CountFolderDescriptors(LockFolder().str()));
    } else if (command == "spawn-fds") {
      reply = SpawnedChildCount(LockFolder().str());
    } else {
      reply = "error unknown command";
    }
    std::cout << reply << std::endl;
  }
  return 0;
}
