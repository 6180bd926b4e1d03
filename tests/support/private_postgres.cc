/*
 * Runs a throwaway PostgreSQL cluster by driving the server's own tools as child processes. The
 * constructor finds the binaries, makes the folder and runs initdb; the first step that fails
 * leaves its reason in missing_reason_, and Start then refuses to run. Whether the server is up is
 * not remembered but read anew from postmaster.pid and /proc, so Start, Stop, Kill and the
 * destructor judge by the same evidence. Sql needs a successful Start first, since that settles
 * the port.
 */
#include "support/private_postgres.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

using std::chrono::milliseconds;
// Longer than the 20 seconds pg_ctl gets through -t, so pg_ctl can report its own timeout before
// this limit ends the wait.
constexpr milliseconds kStepLimit{60000};

std::string FindServerBinaries() {
  std::vector<std::string> found;
  std::error_code ignored;
  // With the error_code overload a missing folder gives an empty loop instead of an exception, and
  // the result is an empty string.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
    if (std::filesystem::exists(entry.path() / "bin" / "initdb")) {
      found.push_back((entry.path() / "bin").string());
    }
  }
  // The order is that of text: of .../15/bin and .../16/bin the last, .../16/bin, is taken.
  std::sort(found.begin(), found.end());
  return found.empty() ? "" : found.back();
}

// Two digits per byte, so 12 bytes give 24 characters; 0xAF becomes "af".
std::string RandomHex(int bytes) {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < bytes; ++i) {
    const unsigned value = device() & 0xFF;
    text += kHex[value >> 4];
    text += kHex[value & 0xF];
  }
  return text;
}

// The postmaster is not our child: once killed it may stay a zombie until whoever adopted it
// reaps it, and a zombie answers kill(pid, 0) too.
bool IsAlive(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. Zero and negative numbers
  // are turned away first because kill would take them as process groups.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces or ')', so the search runs from the end. In
  // "123 (postgres) Z 1" the state letter stands two places after the last ')'. If the line cannot
  // be read, the answer from kill stands and the process counts as alive.
  const std::size_t end_of_name = line.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ||
         line[end_of_name + 2] != 'Z';
}

const CEnvironment& ToolEnvironment() {
  static const CEnvironment env{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
  return env;
}

}  // namespace

CPrivatePostgres::CPrivatePostgres() {
  bin_ = FindServerBinaries();
  if (bin_.empty()) {
    missing_reason_ = "no PostgreSQL server binaries under /usr/lib/postgresql";
    return;
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tabloom-pgfault.XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards pattern is the real path. folder_ is set only
  // after it succeeds, which keeps the destructor from removing a folder that was not created
  // here.
  if (mkdtemp(pattern.data()) == nullptr) {
    missing_reason_ = "cannot create the cluster folder";
    return;
  }
  folder_ = pattern;
  data_ = folder_ + "/data";
  log_path_ = folder_ + "/server.log";
  password_ = RandomHex(12);
  as_postgres_ = geteuid() == 0;
  if (as_postgres_) {
    const passwd* account = getpwnam("postgres");
    if (account == nullptr) {
      missing_reason_ = "running as root, and there is no user postgres to run the server";
      return;
    }
    // mkdtemp opens the folder to its owner alone, so postgres could not enter it without owning
    // it.
    if (chown(folder_.c_str(), account->pw_uid, account->pw_gid) != 0) {
      missing_reason_ = "cannot give the cluster folder to the user postgres";
      return;
    }
  }
  const std::string password_file = folder_ + "/pw";
  // The unnamed stream closes at the end of this statement, so the password is written out before
  // initdb reads it.
  std::ofstream(password_file) << password_ << "\n";
  if (as_postgres_) {
    const passwd* account = getpwnam("postgres");
    if (chown(password_file.c_str(), account->pw_uid, account->pw_gid) != 0) {
      missing_reason_ = "cannot give the password file to the user postgres";
      return;
    }
  }
  std::vector<std::string> initdb{bin_ + "/initdb",
                                  "-D",
                                  data_,
                                  "-U",
                                  user_,
                                  "--pwfile=" + password_file,
                                  "-A",
                                  "scram-sha-256",
                                  "-E",
                                  "UTF8",
                                  "--locale=C.UTF-8",
                                  "-N"};
  // The "--" ends runuser's own options, so that -D and the rest reach initdb.
  if (as_postgres_) initdb.insert(initdb.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  const CProcessRun run = CStartedProcess(initdb, ToolEnvironment(), "/").Wait(kStepLimit);
  // Removed before the exit code is looked at, so the file goes whether initdb worked or not.
  std::filesystem::remove(password_file);
  if (run.exit_code != 0) {
    missing_reason_ = "initdb failed: " + run.stdout_text + run.stderr_text;
  }
}

CPrivatePostgres::~CPrivatePostgres() {
  // Without data_ the PID would be looked up in /postmaster.pid, which is not ours. The kill comes
  // before the removal so that the postmaster is gone when its folder is deleted.
  if (!data_.empty() && IsRunning()) Kill();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

pid_t CPrivatePostgres::PostmasterPid() const {
  std::ifstream pid_file(data_ + "/postmaster.pid");
  long pid = 0;
  // A missing file or a first word that is no positive number gives -1, which IsAlive and Kill
  // both take as no server.
  if (!(pid_file >> pid) || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

// postmaster.pid outlives a SIGKILL, so the number in it proves nothing until the process is
// checked.
bool CPrivatePostgres::IsRunning() const { return IsAlive(PostmasterPid()); }

bool CPrivatePostgres::Start() {
  if (!missing_reason_.empty()) return false;
  if (IsRunning()) return true;
  // A killed server's backends and helpers hold its shared memory until they notice and end;
  // until then a new postmaster refuses to start. Another program may also take the port.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline is tested only between attempts; one begun just before it still runs to its end.
  for (int attempt = 0; std::chrono::steady_clock::now() < give_up; ++attempt) {
    // The port is kept once the server has had it: data sources name it.
    if (!started_once_ && (port_.empty() || attempt % 5 == 4)) {
      // Attempt 0 picks a port because port_ is empty; until a start succeeds, attempts 4, 9, 14
      // and so on pick another. A result of 0 empties port_, so the next attempt asks again.
      const int port = FreeLoopbackPort();
      port_ = port != 0 ? std::to_string(port) : "";
    }
    // Everything after -o is a single argument that pg_ctl hands to the server. -k puts the Unix
    // socket in our folder, apart from those of other servers.
    std::vector<std::string> start{bin_ + "/pg_ctl",
                                   "-D",
                                   data_,
                                   "-l",
                                   log_path_,
                                   "-w",
                                   "-t",
                                   "20",
                                   "-o",
                                   "-c listen_addresses=127.0.0.1 -p " + port_ + " -k " + folder_ +
                                       " -c fsync=off -c full_page_writes=off",
                                   "start"};
    if (as_postgres_) start.insert(start.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    const CProcessRun run = CStartedProcess(start, ToolEnvironment(), "/").Wait(kStepLimit);
    if (run.exit_code == 0 && IsRunning()) {
      started_once_ = true;
      return true;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  return false;
}

bool CPrivatePostgres::Stop() {
  std::vector<std::string> stop{
      bin_ + "/pg_ctl", "-D", data_, "-m", "fast", "-w", "-t", "20", "stop"};
  if (as_postgres_) stop.insert(stop.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  const CProcessRun run = CStartedProcess(stop, ToolEnvironment(), "/").Wait(kStepLimit);
  // The PID check backs up the exit code: true means that the postmaster is really gone.
  return run.exit_code == 0 && !IsRunning();
}

bool CPrivatePostgres::Kill() {
  // The PID is read once, so the loop below follows the very process that was signalled, whatever
  // happens to the file.
  const pid_t pid = PostmasterPid();
  if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    if (!IsAlive(pid)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

std::string CPrivatePostgres::Sql(const std::string& sql) const {
  // A copy, so the password stays out of the environment the other tools share.
  CEnvironment env = ToolEnvironment();
  env.emplace_back("PGPASSWORD", password_);
  env.emplace_back("PGCONNECT_TIMEOUT", "10");
  // -X skips any psqlrc, and -q, -A and -t leave bare values: SELECT 1, 2 gives "1|2".
  const CProcessRun run =
      CStartedProcess({bin_ + "/psql", "-X", "-q", "-A", "-t", "-h", "127.0.0.1", "-p", port_, "-U",
                       user_, "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-c", sql},
                      env, "/")
          .Wait(kStepLimit);
  if (run.exit_code != 0) return "error: " + run.stderr_text;
  std::string out = run.stdout_text;
  // Only one line end is dropped: "1\n2\n" becomes "1\n2", and no output stays an empty string.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
