#include "support/process_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "cgi/request_environment.h"
#include "support/fastcgi_client.h"

namespace {

// The workers of FastCGI test runs, by binary, folder and worker environment; a worker is
// taken out while it serves, so that requests made at the same time get workers of their own.
class CWorkerPool {
 public:
  using CKey = std::tuple<std::string, std::string, CFastCgiParams>;

  static CWorkerPool& Get() {
    static CWorkerPool pool;
    return pool;
  }

  CProcessRun Run(const std::string& binary, const CEnvironment& env, const std::string& cwd,
                  const std::string& body) {
    CFastCgiParams own;
    for (const auto& entry : env) {
      if (!IsRequestVariable(entry.first)) own.push_back(entry);
    }
    CKey key{binary, cwd, own};
    std::unique_ptr<CFastCgiWorker> worker = Take(key);
    if (!worker) worker = std::make_unique<CFastCgiWorker>(binary, own, cwd);
    CProcessRun run;
    if (!worker->IsListening()) {
      run.stderr_text = "the FastCGI worker did not start: " + worker->ProcessErrors();
      return run;
    }
    const CFastCgiResponse response = worker->Request(env, body);
    run.stdout_text = response.stdout_text;
    run.stderr_text = response.stderr_text;
    if (response.complete) {
      run.exit_code = static_cast<int>(response.app_status);
      Give(std::move(key), std::move(worker));
      return run;
    }
    // No end of the request: the worker died with it (or hangs, and is stopped).
    const int status = worker->IsRunning() ? worker->Stop() : worker->WaitForExit(0);
    run.exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    run.stderr_text += worker->ProcessErrors();
    return run;
  }

  void StopAll() {
    std::multimap<CKey, std::unique_ptr<CFastCgiWorker>> workers;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      workers.swap(idle_);
    }
    workers.clear();  // each destructor stops its worker
  }

 private:
  std::unique_ptr<CFastCgiWorker> Take(const CKey& key) {
    const std::lock_guard<std::mutex> hold(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    std::unique_ptr<CFastCgiWorker> worker = std::move(it->second);
    idle_.erase(it);
    return worker;
  }
  void Give(CKey key, std::unique_ptr<CFastCgiWorker> worker) {
    const std::lock_guard<std::mutex> hold(mutex_);
    idle_.emplace(std::move(key), std::move(worker));
  }

  std::mutex mutex_;
  std::multimap<CKey, std::unique_ptr<CFastCgiWorker>> idle_;
};

// Each test's workers end with the test: its folders are removed then, and the next test must
// not meet a worker that served this one.
class CStopWorkersAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { CWorkerPool::Get().StopAll(); }
};

const bool kListenerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CStopWorkersAfterEachTest);
  return true;
}();

bool IsCgiRequestOfTabloom(const std::vector<std::string>& argv) {
  return argv.size() == 1 && std::filesystem::path(argv[0]).filename() == "tabloom";
}

void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

bool IsFastCgiTestRun() {
  const char* value = std::getenv("TABLOOM_TEST_FASTCGI");
  return value != nullptr && std::string(value) == "1";
}

CProcessRun RunProcess(const std::vector<std::string>& argv, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text) {
  (void)kListenerInstalled;
  if (IsFastCgiTestRun() && IsCgiRequestOfTabloom(argv)) {
    return CWorkerPool::Get().Run(argv[0], env, cwd, stdin_text);
  }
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

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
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
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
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
