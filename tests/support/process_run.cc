#include "support/process_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace {

void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

std::vector<std::string> WrappedCommand(const std::vector<std::string>& argv) {
  const char* wrapper = std::getenv(kTestWrapperVariable);
  const std::size_t slash = argv[0].rfind('/');
  const std::string name = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
  if (wrapper == nullptr || (name != "tabloom" && name != "blat")) return argv;
  std::vector<std::string> command;
  const std::string_view words(wrapper);
  for (std::size_t start = 0; start < words.size();) {
    const std::size_t end = std::min(words.find(' ', start), words.size());
    if (end > start) command.emplace_back(words.substr(start, end - start));
    start = end + 1;
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

CProcessRun RunProcess(const std::vector<std::string>& argv, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text) {
  int in[2], out[2], err[2];
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  const std::vector<std::string> command = WrappedCommand(argv);
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  // A sanitizer build's child reads its options from its own environment: without the suite's,
  // it would unwind leaks too briefly to match them to the driver libraries' suppressions.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    bool given = false;
    for (const auto& entry : env) given = given || entry.first == name;
    if (const char* value = std::getenv(name); value != nullptr && !given) {
      env_lines.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<char*> envp;
  for (std::string& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp: the wrapper may be named by its name alone (a path is run as it stands).
  const int rc =
      posix_spawnp(&pid, command[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("posix_spawn failed: " + argv[0]);
  }

  // Feed stdin and drain both outputs together, so that neither side can block the other.
  signal(SIGPIPE, SIG_IGN);
  CProcessRun run;
  std::size_t written = 0;
  int in_fd = in[1];
  if (stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out[0] ? run.stdout_text : run.stderr_text;
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

CProcessRun RunTabloom(const std::vector<std::string>& args, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text) {
  std::vector<std::string> argv{TABLOOM_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env, cwd, stdin_text);
}
