/*
 * Starts programs for tests and returns their exit code and output as a CProcessRun. RunTabloom
 * builds the command and environment and calls RunProcess, which either spawns a process through
 * CStartedProcess and waits for it under a time limit, or hands a CGI request to a FastCGI worker
 * from the pool. Both ways fail the running test when the limit passes. The idle workers are kept
 * between calls, and a listener empties the pool after each test.
 */
#include "support/process_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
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

  // A worker goes back to the pool only after a complete response. On the other paths it stays in
  // the local pointer and is destroyed on return, so a worker that broke off a request is not
  // given to a later one.
  CProcessRun Run(const std::string& binary, const CEnvironment& env, const std::string& cwd,
                  const std::string& body, const CRunOptions& options) {
    CFastCgiParams own;
    // Requests that differ only in their request variables get the same key and can share a
    // worker. The whole of `env` still travels with the request as its parameters.
    for (const auto& entry : env) {
      if (!IsRequestVariable(entry.first)) own.push_back(entry);
    }
    CKey key{binary, cwd, own};
    std::unique_ptr<CFastCgiWorker> worker = Take(key);
    if (!worker) worker = std::make_unique<CFastCgiWorker>(binary, own, cwd);
    CProcessRun run;
    // exit_code keeps its default of -1 here, and the reason travels as standard error text.
    if (!worker->IsListening()) {
      run.stderr_text = "the FastCGI worker did not start: " + worker->ProcessErrors();
      return run;
    }
    const CFastCgiResponse response = FastCgiRequest(
        worker->Address(), env, body, options.time_limit_ms, !options.keep_stdin_open);
    run.stdout_text = response.stdout_text;
    run.stderr_text = response.stderr_text;
    if (response.complete) {
      run.exit_code = static_cast<int>(response.app_status);
      Give(std::move(key), std::move(worker));
      return run;
    }
    // No end of the request: the worker died with it, or hangs and is stopped.
    run.timed_out = worker->IsRunning();
    // A worker still alive has to be stopped before it has a status; one that has ended only has
    // its status collected.
    const int status = run.timed_out ? worker->Stop() : worker->WaitForExit(0);
    // A worker ended by SIGKILL (9) gives 128 + 9 = 137; one that left with exit(3) gives 3.
    run.exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    run.stderr_text += worker->ProcessErrors();
    if (run.timed_out) {
      ADD_FAILURE() << binary << " as a FastCGI worker gave no response within "
                    << options.time_limit_ms << " ms; standard error so far:\n"
                    << run.stderr_text;
    }
    return run;
  }

  // The map is emptied under the lock but the workers are destroyed after it is released, so that
  // stopping processes does not hold up Take or Give in another thread.
  void StopAll() {
    std::multimap<CKey, std::unique_ptr<CFastCgiWorker>> workers;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      workers.swap(idle_);
    }
    workers.clear();  // each destructor stops its worker
  }

 private:
  // Moves ownership to the caller and erases the entry, so no second request can get the same
  // worker. Null when no worker with this key is idle.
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
  // A multimap, because requests with equal keys that ran at the same time each give back a worker
  // of their own.
  std::multimap<CKey, std::unique_ptr<CFastCgiWorker>> idle_;
};

// Each test's workers end with the test: its folders are removed then, and the next test must
// not meet a worker that served this one.
class CStopWorkersAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { CWorkerPool::Get().StopAll(); }
};

// Initialised before main runs the tests, for the sake of its side effect. Append passes ownership
// of the listener to googletest, which deletes it.
const bool kListenerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CStopWorkersAfterEachTest);
  return true;
}();

// With any argument after the program path the run counts as a command line, not a request.
// Comparing the file name alone lets a copy in another folder count too.
bool IsCgiRequestOfTabloom(const std::vector<std::string>& argv) {
  return argv.size() == 1 && std::filesystem::path(argv[0]).filename() == "tabloom";
}

// Close-on-exec on both ends: a child keeps only the copies made with dup2. A write end inherited
// by some other child would hide the end of the output from the reader.
void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Setting -1 makes a second call harmless and lets the callers test `>= 0` for "still open".
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Once the process is killed, Wait gives up after this long without any event on the pipes.
constexpr int kDrainAfterKillMs = 5000;

}  // namespace

std::vector<std::string> WrappedCommand(const std::vector<std::string>& argv) {
  const char* wrapper = std::getenv(kTestWrapperVariable);
  // `argv` must not be empty. "/tmp/x/blat" gives the name "blat".
  const std::size_t slash = argv[0].rfind('/');
  const std::string name = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
  if (wrapper == nullptr || (name != "tabloom" && name != "blat")) return argv;
  std::vector<std::string> command;
  const std::string_view words(wrapper);
  // Empty words are skipped, so "a  b" with two spaces gives "a" and "b". After the last space
  // find returns npos, which min turns into the end of the text. Quotes have no special meaning.
  for (std::size_t start = 0; start < words.size();) {
    const std::size_t end = std::min(words.find(' ', start), words.size());
    if (end > start) command.emplace_back(words.substr(start, end - start));
    start = end + 1;
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

CChildEnvironment::CChildEnvironment(const CEnvironment& env) {
  for (const auto& [name, value] : env) lines_.push_back(name + "=" + value);
  // An entry in `env` wins even when its value is empty, since only the name is compared.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    bool given = false;
    for (const auto& entry : env) given = given || entry.first == name;
    if (const char* value = std::getenv(name); value != nullptr && !given) {
      lines_.push_back(std::string(name) + "=" + value);
    }
  }
  // The pointers are taken only when lines_ is complete: a later push_back could move the strings
  // and leave envp_ dangling.
  for (std::string& line : lines_) envp_.push_back(line.data());
  envp_.push_back(nullptr);
}

CStartedProcess::CStartedProcess(const std::vector<std::string>& argv, const CEnvironment& env,
                                 const std::string& cwd, const std::string& stdin_text,
                                 bool keep_stdin_open)
    : stdin_text_(stdin_text), keep_stdin_open_(keep_stdin_open) {
  int in[2], out[2], err[2];
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The change of folder happens in the child alone; with an empty `cwd` it starts in the test's
  // current folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  const std::vector<std::string> command = WrappedCommand(argv);
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const CChildEnvironment child_env(env);

  // posix_spawnp: the wrapper may be named by its name alone (a path is run as it stands).
  const int rc =
      posix_spawnp(&pid_, command[0].c_str(), &actions, nullptr, args.data(), child_env.Envp());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here. While this process held a write end itself, reading
  // would never report the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The descriptors are closed by hand because the destructor does not run for an object whose
  // constructor throws.
  if (rc != 0) {
    pid_ = -1;
    CloseFd(in_fd_);
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    throw std::runtime_error("posix_spawn failed: " + argv[0]);
  }
  // A child that ends before reading its input must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // With nothing to write, the child can meet the end of its input before Wait is called.
  if (stdin_text_.empty() && !keep_stdin_open_) CloseFd(in_fd_);
}

// Wait sets pid_ to -1 after reaping, so the kill cannot reach another process that has been given
// the same number since.
CStartedProcess::~CStartedProcess() {
  CloseFd(in_fd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

CProcessRun CStartedProcess::Wait(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // The largest duration stands for "no limit" and is kept out of the sum, which would overflow.
  const bool bounded = limit != std::chrono::milliseconds::max();
  const Clock::time_point deadline = bounded ? Clock::now() + limit : Clock::time_point::max();
  CProcessRun run;
  // A second call ends here, with empty output and exit_code -1.
  if (pid_ <= 0) return run;

  // Feed stdin and drain both outputs together, so that neither side can block the other.
  std::size_t written = 0;
  bool feeding = in_fd_ >= 0 && !stdin_text_.empty();
  char buffer[65536];
  while (out_fd_ >= 0 || err_fd_ >= 0 || feeding) {
    int timeout_ms = -1;
    if (bounded && !run.timed_out) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        // Killed, then drained to the end: its pipes close when it is gone.
        run.timed_out = true;
        kill(pid_, SIGKILL);
        feeding = false;
        CloseFd(in_fd_);
        continue;
      }
      // The cap keeps the value within poll's int. When a slice runs out before the limit does,
      // the loop just computes the rest again.
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1'000'000));
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (feeding) fds[n++] = {in_fd_, POLLOUT, 0};
    // After the kill, a process it started that still holds the pipes is not waited for.
    if (run.timed_out) timeout_ms = kDrainAfterKillMs;
    const int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // No event after the kill ends the draining; no event before it only means that the slice has
    // passed.
    if (ready < 0 || (ready == 0 && run.timed_out)) break;
    for (int i = 0; i < n; ++i) {
      // Any event leads to a read, also a hang-up without data: read then returns 0 and the
      // descriptor is closed.
      if (fds[i].revents == 0) continue;
      if (feeding && fds[i].fd == in_fd_) {
        const ssize_t w = write(in_fd_, stdin_text_.data() + written, stdin_text_.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A failed write, such as EPIPE from a child that closed its input, ends the feeding
        // without failing the run.
        if (w < 0 || written == stdin_text_.size()) {
          feeding = false;
          if (w < 0 || !keep_stdin_open_) CloseFd(in_fd_);
        }
        continue;
      }
      const bool is_out = fds[i].fd == out_fd_;
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        (is_out ? run.stdout_text : run.stderr_text).append(buffer, static_cast<std::size_t>(r));
      } else {
        CloseFd(is_out ? out_fd_ : err_fd_);
      }
    }
  }
  // An input kept open on request is closed here, once both outputs have ended.
  CloseFd(in_fd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  // A program may close its outputs and go on running: the bound holds for its end too.
  int status = 0;
  for (;;) {
    // Polls only while there is a limit to watch. Without one, or after the kill, a blocking wait
    // is enough.
    const pid_t done = waitpid(pid_, &status, bounded && !run.timed_out ? WNOHANG : 0);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (done == 0) {
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        run.timed_out = true;
      } else {
        usleep(1000);
      }
    }
  }
  pid_ = -1;
  // exit(2) gives 2; a crash with SIGSEGV (11) gives 128 + 11 = 139.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

bool IsFastCgiTestRun() {
  const char* value = std::getenv("TABLOOM_TEST_FASTCGI");
  return value != nullptr && std::string(value) == "1";
}

CProcessRun RunProcess(const std::vector<std::string>& argv, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text,
                       const CRunOptions& options) {
  (void)kListenerInstalled;
  if (IsFastCgiTestRun() && IsCgiRequestOfTabloom(argv)) {
    return CWorkerPool::Get().Run(argv[0], env, cwd, stdin_text, options);
  }
  CStartedProcess process(argv, env, cwd, stdin_text, options.keep_stdin_open);
  CProcessRun run = process.Wait(std::chrono::milliseconds(options.time_limit_ms));
  if (run.timed_out) {
    ADD_FAILURE() << argv[0] << " was killed after " << options.time_limit_ms
                  << " ms without ending; standard error so far:\n"
                  << run.stderr_text;
  }
  return run;
}

CEnvironment TabloomEnvironment(const CEnvironment& env, const std::string& data_dir) {
  CEnvironment full = env;
  const bool named = std::any_of(
      env.begin(), env.end(), [](const auto& entry) { return entry.first == "TABLOOM_DATA_DIR"; });
  // Added only when absent, so that the name does not appear twice and a test's own folder stands.
  if (!named) full.emplace_back("TABLOOM_DATA_DIR", data_dir);
  return full;
}

CProcessRun RunTabloom(const std::vector<std::string>& args, const CEnvironment& env,
                       const std::string& cwd, const std::string& stdin_text,
                       const CRunOptions& options) {
  std::vector<std::string> argv{TABLOOM_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, TabloomEnvironment(env, TABLOOM_BUILD_DIR "/no-installed-data"), cwd,
                    stdin_text, options);
}
