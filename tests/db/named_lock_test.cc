// The cross-process lock: file naming in-process, and exclusion, waiting, re-entrance and
// release at death between real processes (lock_holder, see lock_holder_main.cc).
#include "db/named_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_child.h"
#include "support/scratch_dir.h"
#include "support/special_files.h"

namespace {

namespace fs = std::filesystem;

// Upper bound for any answer of a helper. Only a hang (a deadlock, a lock never released) ever
// reaches it; it is not a measure of speed.
constexpr int kReplyLimitMs = 20000;

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

// Whether the kernel lists `pid` as waiting for a flock now (the "->" lines of /proc/locks).
bool IsWaitingInFlock(pid_t pid) {
  // Appended, not `" " + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict) on a
  // short literal joined to a temporary string.
  std::string needle(" ");
  needle.append(std::to_string(pid)).append(" ");
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether this process could have the file at `path` in `operation` now, on a descriptor of its
// own: "free", "busy", or "missing" when there is no file there.
std::string ProbeFile(const std::string& path, int operation = LOCK_EX) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "missing" : "error open";
  const bool got = flock(fd, operation | LOCK_NB) == 0;
  const int error = errno;
  close(fd);  // also drops what it got
  if (got) return "free";
  return error == EWOULDBLOCK ? "busy" : "error flock";
}

// One lock_holder process. Its environment holds only TABLOOM_LOCK_DIR (when not empty).
class CLockHolder {
 public:
  explicit CLockHolder(const std::string& lock_folder) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = TABLOOM_LOCK_HOLDER;
    std::string variable = "TABLOOM_LOCK_DIR=" + lock_folder;
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {variable.data(), nullptr};
    char* no_env[] = {nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv,
                    lock_folder.empty() ? no_env : envp) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~CLockHolder() {
    if (to_ >= 0) close(to_);  // end of input: the helper exits, and its locks go with it
    if (pid_ > 0) {
      // Bounded: a helper that does not see its end of input in time is killed.
      if (!WaitForEof(kReplyLimitMs)) kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  CLockHolder(const CLockHolder&) = delete;
  CLockHolder& operator=(const CLockHolder&) = delete;

  pid_t Pid() const { return pid_; }
  bool IsRunning() const { return pid_ > 0; }

  void Send(const std::string& command, const std::string& name = "") {
    const std::string line = command + " " + Hex(name) + "\n";
    ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next answer line, or nothing when none came within `limit_ms`.
  std::optional<std::string> Reply(int limit_ms = kReplyLimitMs) {
    while (true) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, limit_ms) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string Ask(const std::string& command, const std::string& name = "") {
    Send(command, name);
    return Reply().value_or("no answer");
  }
  // Whether an answer line has come, without taking it.
  bool HasPendingReply() {
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char chunk[256];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return buffer_.find('\n') != std::string::npos;
  }

  // True once the kernel lists this helper as waiting for a flock, so a test knows it has
  // really reached the wait; false when it answers first or never gets there.
  bool WaitsInFlock() {
    for (int waited_ms = 0; waited_ms < kReplyLimitMs && !HasPendingReply(); waited_ms += 5) {
      if (IsWaitingInFlock(pid_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool WaitForEof(int limit_ms) {
    char chunk[256];
    pollfd p{from_, POLLIN, 0};
    while (poll(&p, 1, limit_ms) > 0) {
      if (read(from_, chunk, sizeof chunk) <= 0) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

TEST(LockFileNameTest, KeepsSafeBytesAndEscapesEveryOther) {
  struct Case {
    const char* label;
    std::string name;
    const char* file;
  };
  const Case kCases[] = {
      {"letters, digits, _ and - stay", "my_dsn-2", "n-my_dsn-2"},
      // The driver manager finds a data source by its name in any case: one file per database.
      {"case is folded", "Default", "n-default"},
      {"every case alike", "dEfAuLT", "n-default"},
      {"only ASCII letters fold", "\xC4@[`{", "n-%C4%40%5B%60%7B"},
      {"empty name", "", "n-"},
      {"slash", "a/b", "n-a%2Fb"},
      {"dot-dot", "..", "n-%2E%2E"},
      {"climbing out", "../x", "n-%2E%2E%2Fx"},
      {"the escape byte is escaped too", "a%2Fb", "n-a%252fb"},
      {"NUL", std::string("a\0b", 3), "n-a%00b"},
      {"space and high bytes", " \x01\xFF", "n-%20%01%FF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(LockFileName(c.name), CString(c.file));
  }
}

TEST(LockFileNameTest, LongNamesAreNamedByTheirSha256) {
  struct Case {
    const char* label;
    std::string name;
    std::string file;
  };
  // Digests from sha256sum; the lengths cross the padding cases of the last block.
  const Case kCases[] = {
      {"escaped form just fits", std::string(198, 'a'), "n-" + std::string(198, 'a')},
      {"one byte more", std::string(199, 'a'),
       "h-60048478ae47edd7ef18f1235afd254a72ffaf32c4bc5726e8d250c3be51e3cb"},
      {"the digest is of the folded name", std::string(199, 'A'),
       "h-60048478ae47edd7ef18f1235afd254a72ffaf32c4bc5726e8d250c3be51e3cb"},
      {"escapes make it long", std::string(67, '/'),
       "h-3eb1349aab9dc074e2028d6801ffe27e5de46b30e87a4e66e5fbb0b764f514e1"},
      {"55 bytes in the last block", std::string(119, '/'),
       "h-2023db8e0ed114a3fff0e5f4ae7a8561ede88bc7eb1f1e18b868e543e5f76bef"},
      {"56 bytes in the last block", std::string(120, '/'),
       "h-8ed77534ce09c80d52e9b4e2fd73bc6bb4518c192dbc7febabbfde4e3929eef2"},
      {"whole blocks", std::string(128, '/'),
       "h-a85b73755224ef42365ed693f4ba95be8454da2642cd4759e3f1882d3ff7ddeb"},
      {"many blocks", std::string(1000, 'x'),
       "h-44f8354494a5ba03ba1792a8d3e9c534c47a9181980fde7a3f44b06ef2ae7c7f"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(LockFileName(c.name), CString(c.file));
  }
}

TEST(LockFileNameTest, NamesThatFoldApartGetDistinctFileNamesThatStayInTheFolder) {
  std::set<std::string> names = {"", "..", "../x", "a/b", "a%2Fb", "n-x", "h-x", "%", "%%"};
  for (int c = 0; c < 256; ++c) {
    names.insert(std::string(1, static_cast<char>(c)));
    names.insert(std::string{'x', static_cast<char>(c), 'y'});
  }
  for (const std::size_t length : {66u, 67u, 198u, 199u, 200u, 5000u}) {
    names.insert(std::string(length, 'a'));
    names.insert(std::string(length - 1, 'a') + "b");
    names.insert(std::string(length, '/'));
  }
  std::set<std::string> folded;
  for (const std::string& name : names) folded.insert(FoldLockName(name));
  std::set<std::string> files;
  for (const std::string& name : folded) {
    SCOPED_TRACE(Hex(name));
    const std::string file = LockFileName(name).str();
    EXPECT_TRUE(files.insert(file).second) << "shared file " << file;
    EXPECT_EQ(file.find_first_of(std::string("/\0", 2)), std::string::npos);
    EXPECT_NE(file, ".");
    EXPECT_NE(file, "..");
    EXPECT_LE(file.size(), 255u);
  }
}

class NamedLockProcessTest : public ::testing::Test {
 protected:
  std::string Folder() const { return scratch_.File("locks"); }
  CScratchDir scratch_;
};

TEST_F(NamedLockProcessTest, ExcludesOtherProcessesByTheNameInAnyCase) {
  CLockHolder holder(Folder());
  CLockHolder prober(Folder());
  const std::string long_name(300, 'q');
  for (const std::string& name : {std::string("Orders"), std::string("a/b"), long_name}) {
    ASSERT_EQ(holder.Ask("acquire", name), "acquired");
  }
  struct Case {
    std::string name;
    const char* state;
  };
  const Case kCases[] = {
      {"Orders", "busy"},
      {"orders", "busy"},
      {"ORDERS", "busy"},
      {"Orders ", "free"},
      {"a/b", "busy"},
      {"a%2Fb", "free"},
      {"A/B", "busy"},
      {long_name, "busy"},
      {std::string(299, 'q') + "Q", "busy"},
      {std::string(299, 'q') + "r", "free"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(prober.Ask("probe", c.name), c.state);
  }
  ASSERT_EQ(holder.Ask("release", "Orders"), "released");
  EXPECT_EQ(prober.Ask("probe", "Orders"), "free");
  EXPECT_EQ(prober.Ask("probe", "a/b"), "busy");
}

TEST_F(NamedLockProcessTest, WaiterProceedsOnlyWhenTheHolderReleases) {
  CLockHolder holder(Folder());
  CLockHolder waiter(Folder());
  ASSERT_EQ(holder.Ask("acquire", "W"), "acquired");
  waiter.Send("acquire", "W");
  ASSERT_TRUE(waiter.WaitsInFlock());
  EXPECT_FALSE(waiter.HasPendingReply());

  ASSERT_EQ(holder.Ask("release", "W"), "released");
  EXPECT_EQ(waiter.Reply(), "acquired");
  // And the other way round: the first holder now waits for the second.
  holder.Send("acquire", "W");
  ASSERT_TRUE(holder.WaitsInFlock());
  EXPECT_FALSE(holder.HasPendingReply());
  ASSERT_EQ(waiter.Ask("release", "W"), "released");
  EXPECT_EQ(holder.Reply(), "acquired");
}

TEST_F(NamedLockProcessTest, ReacquiringInOneProcessDoesNotWaitAndEachAcquisitionCounts) {
  CLockHolder holder(Folder());
  CLockHolder prober(Folder());
  ASSERT_EQ(holder.Ask("acquire", "R"), "acquired");
  ASSERT_EQ(holder.Ask("acquire", "R"), "acquired");  // would wait for itself without the count
  ASSERT_EQ(holder.Ask("acquire", "R"), "acquired");
  for (int remaining = 2; remaining >= 0; --remaining) {
    ASSERT_EQ(holder.Ask("release", "R"), "released");
    EXPECT_EQ(prober.Ask("probe", "R"), remaining > 0 ? "busy" : "free") << remaining;
  }
  // Fully released, the name can be taken again from zero.
  ASSERT_EQ(holder.Ask("acquire", "R"), "acquired");
  EXPECT_EQ(prober.Ask("probe", "R"), "busy");
}

// Statements hold the name shared, blocks exclusively: statements go together, a block waits
// for every statement and every statement for the block.
TEST_F(NamedLockProcessTest, SharedHoldsGoTogetherAndAnExclusiveHoldWaitsForAllOfThem) {
  CLockHolder first(Folder());
  CLockHolder second(Folder());
  CLockHolder block(Folder());
  ASSERT_EQ(first.Ask("share", "S"), "acquired");
  ASSERT_EQ(second.Ask("share", "S"), "acquired");  // would wait if shared holds excluded
  block.Send("acquire", "S");
  ASSERT_TRUE(block.WaitsInFlock());
  ASSERT_EQ(first.Ask("unshare", "S"), "released");
  EXPECT_EQ(second.Ask("probe-shared", "S"), "free");  // not yet the block's
  EXPECT_FALSE(block.HasPendingReply());               // one statement still runs
  ASSERT_EQ(second.Ask("unshare", "S"), "released");
  EXPECT_EQ(block.Reply(), "acquired");

  // Now a statement waits for the block.
  first.Send("share", "S");
  ASSERT_TRUE(first.WaitsInFlock());
  EXPECT_FALSE(first.HasPendingReply());
  ASSERT_EQ(block.Ask("release", "S"), "released");
  EXPECT_EQ(first.Reply(), "acquired");
}

// flock itself lets a shared hold past an exclusive one that waits: the gate keeps a block that
// waits from being overtaken by statements that come after it.
TEST_F(NamedLockProcessTest, AWaitingBlockIsNotOvertakenByLaterStatements) {
  CLockHolder running(Folder());
  CLockHolder block(Folder());
  CLockHolder later(Folder());
  ASSERT_EQ(running.Ask("share", "G"), "acquired");
  block.Send("acquire", "G");
  ASSERT_TRUE(block.WaitsInFlock());
  later.Send("share", "G");
  ASSERT_TRUE(later.WaitsInFlock());
  EXPECT_FALSE(later.HasPendingReply());
  ASSERT_EQ(running.Ask("unshare", "G"), "released");
  EXPECT_EQ(block.Reply(), "acquired");
  EXPECT_FALSE(later.HasPendingReply());
  ASSERT_EQ(block.Ask("release", "G"), "released");
  EXPECT_EQ(later.Reply(), "acquired");
}

// Every mix of holds within one process: none waits for the process itself, the real lock is
// as strong as the strongest hold still counted, and it goes only with the last release. An
// exclusive hold asked for under a shared one is refused without giving up the shared one.
TEST_F(NamedLockProcessTest, HoldsOfOneProcessMixInAnyOrder) {
  struct Step {
    const char* command;
    const char* reply;
    const char* exclusive_probe;  // what another process finds for an exclusive hold...
    const char* shared_probe;     // ...and for a shared one
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const std::string refused =
      "error the lock of data source M is held shared by this request and cannot be made "
      "exclusive while it is";
  const std::vector<Case> kCases = {
      {"block, then a statement in it",
       {{"acquire", "acquired", "busy", "busy"},
        {"share", "acquired", "busy", "busy"},
        {"unshare", "released", "busy", "busy"},
        {"release", "released", "free", "free"}}},
      {"the block ends before its statement",
       {{"acquire", "acquired", "busy", "busy"},
        {"share", "acquired", "busy", "busy"},
        {"release", "released", "busy", "busy"},  // stays exclusive: nothing slips in
        {"acquire", "acquired", "busy", "busy"},  // so a block may come back at once
        {"release", "released", "busy", "busy"},
        {"unshare", "released", "free", "free"}}},
      {"statement, then a block after it",
       {{"share", "acquired", "busy", "free"},
        {"unshare", "released", "free", "free"},
        {"acquire", "acquired", "busy", "busy"},
        {"release", "released", "free", "free"}}},
      {"two statements",
       {{"share", "acquired", "busy", "free"},
        {"share", "acquired", "busy", "free"},
        {"unshare", "released", "busy", "free"},
        {"unshare", "released", "free", "free"}}},
      {"a block asked for under a statement",
       {{"share", "acquired", "busy", "free"},
        {"acquire", refused.c_str(), "busy", "free"},
        {"unshare", "released", "free", "free"}}},
      {"a block in a block",
       {{"acquire", "acquired", "busy", "busy"},
        {"acquire", "acquired", "busy", "busy"},
        {"release", "released", "busy", "busy"},
        {"release", "released", "free", "free"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    CLockHolder holder(Folder());
    CLockHolder prober(Folder());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.command);
      ASSERT_EQ(holder.Ask(step.command, "M"), step.reply);
      EXPECT_EQ(prober.Ask("probe", "M"), step.exclusive_probe);
      EXPECT_EQ(prober.Ask("probe-shared", "M"), step.shared_probe);
    }
  }
}

// `Pg` and `PG` reach one database through the driver manager, so they are one lock: between
// processes they exclude each other, and within one process they are the same re-entrant hold
// (two flocks on one file would wait for each other).
TEST_F(NamedLockProcessTest, NamesThatDifferOnlyInCaseAreOneLock) {
  CLockHolder first(Folder());
  CLockHolder second(Folder());
  ASSERT_EQ(first.Ask("acquire", "Pg"), "acquired");
  ASSERT_EQ(first.Ask("share", "pg"), "acquired");
  second.Send("acquire", "PG");
  ASSERT_TRUE(second.WaitsInFlock());
  ASSERT_EQ(first.Ask("release", "pG"), "released");
  ASSERT_EQ(first.Ask("unshare", "PG"), "released");
  EXPECT_EQ(second.Reply(), "acquired");
  first.Send("share", "pg");
  ASSERT_TRUE(first.WaitsInFlock());
  ASSERT_EQ(second.Ask("release", "Pg"), "released");
  EXPECT_EQ(first.Reply(), "acquired");
}

TEST_F(NamedLockProcessTest, KilledHolderReleasesItsLockToTheWaiter) {
  CLockHolder holder(Folder());
  CLockHolder waiter(Folder());
  ASSERT_EQ(holder.Ask("acquire", "K"), "acquired");
  ASSERT_EQ(holder.Ask("acquire", "K"), "acquired");
  waiter.Send("acquire", "K");
  ASSERT_TRUE(waiter.WaitsInFlock());
  holder.Kill();
  EXPECT_EQ(waiter.Reply(), "acquired");
}

TEST_F(NamedLockProcessTest, WaitGoesOnAfterASignalInterruptsIt) {
  CLockHolder holder(Folder());
  CLockHolder waiter(Folder());
  ASSERT_EQ(holder.Ask("acquire", "S"), "acquired");
  waiter.Send("acquire", "S");
  ASSERT_TRUE(waiter.WaitsInFlock());
  ASSERT_EQ(kill(waiter.Pid(), SIGUSR1), 0);
  ASSERT_EQ(waiter.Reply(), "signal");  // the handler ran, so flock has returned EINTR
  ASSERT_TRUE(waiter.WaitsInFlock());
  EXPECT_FALSE(waiter.HasPendingReply());
  ASSERT_EQ(holder.Ask("release", "S"), "released");
  EXPECT_EQ(waiter.Reply(), "acquired");
}

TEST_F(NamedLockProcessTest, HostileNamesLockFilesInsideTheFolderOnly) {
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  const std::vector<std::string> kNames = {"../x",
                                           "a/b",
                                           "/etc/passwd",
                                           ".",
                                           "..",
                                           "",
                                           std::string(300, 'x'),
                                           every_byte,
                                           std::string("nul\0inside", 10),
                                           std::string("nul"),
                                           "line\nbreak"};
  CLockHolder holder(Folder());
  CLockHolder prober(Folder());
  for (const std::string& name : kNames) {
    SCOPED_TRACE(Hex(name));
    ASSERT_EQ(holder.Ask("acquire", name), "acquired");
    EXPECT_EQ(prober.Ask("probe", name), "busy");
  }
  // Nothing beside the folder, and inside it two plain files per name.
  EXPECT_EQ(FileNamesIn(scratch_.Path()), std::vector<std::string>{"locks"});
  int files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Folder())) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 2 * static_cast<int>(kNames.size()));  // a lock file and its gate
  for (const std::string& name : kNames) {
    ASSERT_EQ(holder.Ask("release", name), "released");
    EXPECT_EQ(prober.Ask("probe", name), "free") << Hex(name);
  }
}

TEST_F(NamedLockProcessTest, ChildStartedByTheHolderDoesNotInheritTheLock) {
  CLockHolder holder(Folder());
  ASSERT_EQ(holder.Ask("acquire", "C"), "acquired");
  // The folder, the lock file and its gate are open in the holder, so the count can see them...
  EXPECT_EQ(holder.Ask("self-fds"), "fds 3");
  // ...and a child it starts has none of them.
  EXPECT_EQ(holder.Ask("spawn-fds"), "fds 0");
  // Released, the files stay open for the next hold, and a child still gets none.
  ASSERT_EQ(holder.Ask("release", "C"), "released");
  EXPECT_EQ(holder.Ask("self-fds"), "fds 3");
  EXPECT_EQ(holder.Ask("spawn-fds"), "fds 0");
}

// A process keeps a name's files open between holds; an operator may clear the lock folder in
// the meantime, and another process then makes and locks new files there. The lock is the file
// at the path: a process that locked the file it kept open would exclude nobody.
TEST_F(NamedLockProcessTest, FilesRemovedOrReplacedBetweenHoldsAreFoundAgain) {
  struct Case {
    const char* label;
    std::function<void(const std::string& folder)> change;
  };
  const auto replace = [](const std::string& path) {
    const std::string other = path + ".new";
    std::ofstream(other) << "another file";
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  };
  const std::vector<Case> kCases = {
      {"lock file removed", [](const std::string& f) { fs::remove(f + "/n-x"); }},
      {"lock file replaced", [&](const std::string& f) { replace(f + "/n-x"); }},
      {"both files removed",
       [](const std::string& f) {
         fs::remove(f + "/n-x");
         fs::remove(f + "/g-n-x");
       }},
      {"folder removed", [](const std::string& f) { fs::remove_all(f); }},
      {"folder made again",
       [](const std::string& f) {
         fs::remove_all(f);
         ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string folder = Folder();
    fs::remove_all(folder);
    CLockHolder kept(folder);  // keeps the files of "X" open
    ASSERT_EQ(kept.Ask("acquire", "X"), "acquired");
    ASSERT_EQ(kept.Ask("release", "X"), "released");

    // It comes back first: what it holds is what a process that comes after it finds.
    c.change(folder);
    ASSERT_EQ(kept.Ask("acquire", "X"), "acquired");
    EXPECT_EQ(ProbeFile(folder + "/n-x"), "busy");
    ASSERT_EQ(kept.Ask("release", "X"), "released");

    // Another process comes first and makes the files anew: it waits for that one.
    c.change(folder);
    CLockHolder fresh(folder);
    ASSERT_EQ(fresh.Ask("acquire", "X"), "acquired");
    kept.Send("acquire", "X");
    ASSERT_TRUE(kept.WaitsInFlock());
    ASSERT_EQ(fresh.Ask("release", "X"), "released");
    EXPECT_EQ(kept.Reply(), "acquired");
    EXPECT_EQ(fresh.Ask("probe", "X"), "busy");
    ASSERT_EQ(kept.Ask("release", "X"), "released");
  }
}

// The gate is one of the files kept open too: a block that waited behind a gate no longer at
// its path would let later statements overtake it.
TEST_F(NamedLockProcessTest, AReplacedGateStillHoldsBackLaterStatements) {
  CLockHolder running(Folder());
  CLockHolder block(Folder());
  CLockHolder later(Folder());
  ASSERT_EQ(block.Ask("acquire", "G"), "acquired");
  ASSERT_EQ(block.Ask("release", "G"), "released");
  const std::string gate = Folder() + "/g-n-g";
  std::ofstream(gate + ".new") << "another file";
  ASSERT_EQ(rename((gate + ".new").c_str(), gate.c_str()), 0);

  ASSERT_EQ(running.Ask("share", "G"), "acquired");
  block.Send("acquire", "G");
  ASSERT_TRUE(block.WaitsInFlock());
  later.Send("share", "G");
  ASSERT_TRUE(later.WaitsInFlock());
  ASSERT_EQ(running.Ask("unshare", "G"), "released");
  EXPECT_EQ(block.Reply(), "acquired");
  EXPECT_FALSE(later.HasPendingReply());
  ASSERT_EQ(block.Ask("release", "G"), "released");
  EXPECT_EQ(later.Reply(), "acquired");
}

// The files kept open are bounded, whatever names a worker's requests bring; a name whose files
// were closed to stay within the bound locks as before, and names held at once are all kept.
TEST_F(NamedLockProcessTest, KeepsTheFilesOfABoundedNumberOfNames) {
  // Built by appending: g++ 12 at -O3 gives a -Wrestrict false alarm for "n" + std::string.
  const auto name_of = [](char letter, std::size_t i) {
    std::string name(1, letter);
    name += std::to_string(i);
    return name;
  };
  CLockHolder holder(Folder());
  CLockHolder prober(Folder());
  const auto open_files = [&holder] {
    const std::string reply = holder.Ask("self-fds");
    return reply.rfind("fds ", 0) == 0 ? std::stoi(reply.substr(4)) : -1;
  };
  const int most = 2 * static_cast<int>(kMaxOpenLockNames) + 1;  // and the folder
  for (std::size_t i = 0; i < 3 * kMaxOpenLockNames; ++i) {
    const std::string name = name_of('n', i);
    ASSERT_EQ(holder.Ask("share", name), "acquired");
    ASSERT_EQ(holder.Ask("unshare", name), "released");
  }
  EXPECT_LE(open_files(), most);
  ASSERT_EQ(holder.Ask("acquire", "n0"), "acquired");  // closed long ago
  EXPECT_EQ(prober.Ask("probe", "n0"), "busy");
  ASSERT_EQ(holder.Ask("release", "n0"), "released");

  const std::size_t at_once = kMaxOpenLockNames + 4;
  for (std::size_t i = 0; i < at_once; ++i) {
    ASSERT_EQ(holder.Ask("acquire", name_of('h', i)), "acquired");
  }
  for (std::size_t i = 0; i < at_once; ++i) {
    EXPECT_EQ(prober.Ask("probe", name_of('h', i)), "busy") << i;
  }
  for (std::size_t i = 0; i < at_once; ++i) {
    ASSERT_EQ(holder.Ask("release", name_of('h', i)), "released");
    EXPECT_EQ(prober.Ask("probe", name_of('h', i)), "free") << i;
  }
  EXPECT_LE(open_files(), most);
}

// flock belongs to the open file, which a child forked without exec shares with its parent: a
// child that locked the files it inherited would never wait for its parent.
TEST(NamedLockForkTest, AForkedChildWaitsForItsParent) {
  CScratchDir scratch;
  CFileNamedLock lock((CString(scratch.File("locks"))));
  ASSERT_TRUE(lock.Acquire("F", LockMode::kExclusive).IsOk());
  lock.Release("F", LockMode::kExclusive);  // its files stay open

  int go[2], answer[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(answer, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(static_cast<unsigned>(kReplyLimitMs / 1000));  // a lost parent ends the child
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(1);
    const bool acquired = lock.Acquire("F", LockMode::kExclusive).IsOk();
    byte = acquired ? 'a' : 'e';
    if (write(answer[1], &byte, 1) != 1) _exit(1);
    if (acquired) lock.Release("F", LockMode::kExclusive);
    _exit(0);
  }
  close(go[0]);
  close(answer[1]);
  ASSERT_TRUE(lock.Acquire("F", LockMode::kExclusive).IsOk());
  ASSERT_EQ(write(go[1], "g", 1), 1);
  bool waited = false;
  pollfd p{answer[0], POLLIN, 0};
  for (int waited_ms = 0; waited_ms < kReplyLimitMs && !waited; waited_ms += 5) {
    if (poll(&p, 1, 0) > 0) break;  // it answered while the parent holds the lock
    waited = IsWaitingInFlock(child);
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waited);
  lock.Release("F", LockMode::kExclusive);
  char byte = 0;
  p.revents = 0;
  EXPECT_EQ(poll(&p, 1, kReplyLimitMs), 1);
  EXPECT_EQ(read(answer[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'a');
  close(go[1]);
  close(answer[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(NamedLockDefaultFolderTest, IsAPrivateFolderOfTheUserUnderTmp) {
  const std::string folder = "/tmp/tabloom-locks-" + std::to_string(geteuid());
  const std::string name = "tabloom-lock-test-" + std::to_string(getpid());
  {
    CLockHolder holder("");  // no TABLOOM_LOCK_DIR at all
    ASSERT_EQ(holder.Ask("acquire", name), "acquired");
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 077, 0u);
    EXPECT_EQ(lstat((folder + "/n-" + name).c_str(), &info), 0);
  }
  unlink((folder + "/n-" + name).c_str());  // nobody holds it any more
  unlink((folder + "/g-n-" + name).c_str());
}

TEST(NamedLockFolderTest, UnsafeFoldersAreRefused) {
  CScratchDir scratch;
  const std::string good = scratch.File("good");
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(symlink(good.c_str(), scratch.File("link").c_str()), 0);
  scratch.Write("plain", "");
  for (const auto& [folder, mode] :
       {std::pair{"open", 0777}, std::pair{"group", 0770}, std::pair{"others", 0702}}) {
    ASSERT_EQ(mkdir(scratch.File(folder).c_str(), 0700), 0);
    ASSERT_EQ(chmod(scratch.File(folder).c_str(), static_cast<mode_t>(mode)), 0);
  }
  const bool can_give_away = geteuid() == 0;
  if (can_give_away) {
    ASSERT_EQ(mkdir(scratch.File("theirs").c_str(), 0700), 0);
    ASSERT_EQ(chown(scratch.File("theirs").c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string folder;
    const char* reason;
  };
  std::vector<Case> cases = {
      {scratch.File("link"), "is a symbolic link"},
      {scratch.File("link") + "/", "is a symbolic link"},
      {scratch.File("plain"), "is not a folder"},
      {scratch.File("open"), "writable by group or others (mode 0777)"},
      {scratch.File("group"), "writable by group or others (mode 0770)"},
      {scratch.File("others"), "writable by group or others (mode 0702)"},
      {scratch.File("missing/locks"), "cannot create"},
  };
  // The owner by number and name, and who tabloom runs as: the operator sees whose folder it is.
  const std::string me = "user " + std::to_string(geteuid());
  const std::string theirs = "belongs to user 65534 (nobody), not to " + me;
  if (can_give_away) cases.push_back({scratch.File("theirs"), theirs.c_str()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    CFileNamedLock lock((CString(c.folder)));
    const CStatus status = lock.Acquire("Default", LockMode::kExclusive);
    ASSERT_FALSE(status.IsOk());
    EXPECT_NE(status.Message().str().find(c.reason), std::string::npos) << status.Message();
    // Every refusal says how to point tabloom at a folder of its own.
    EXPECT_NE(status.Message().str().find("; set TABLOOM_LOCK_DIR to a folder that " + me),
              std::string::npos)
        << status.Message();
    EXPECT_NE(status.Message().str().find(c.folder.substr(0, c.folder.find_last_not_of('/') + 1)),
              std::string::npos)
        << status.Message();
  }
  EXPECT_TRUE(fs::is_empty(good)) << "a lock file was made through the link";
}

// Whatever the lock file's name leads to, the lock is refused at once unless it is a regular
// file: opening a FIFO for reading waits for a writer for ever. Run in a child with a time
// limit, so a blocking open fails the test instead of hanging it.
TEST(NamedLockFolderTest, ALockFileThatIsNoRegularFileFailsTheLock) {
  CScratchDir scratch;
  int n = 0;
  for (const std::string& kind : SpecialFileKinds()) {
    SCOPED_TRACE(kind);
    const std::string folder = scratch.File(std::string("locks").append(std::to_string(n++)));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(MakeSpecialFile(kind, folder + "/n-default"));
    EXPECT_EQ(RunInBoundedChild([&folder] {
                CFileNamedLock lock((CString(folder)));
                const CStatus status = lock.Acquire("Default", LockMode::kExclusive);
                const std::string message = status.Message().str();
                return !status.IsOk() &&
                       message == "lock file n-default in lock folder " + folder +
                                      " is not a regular file" &&
                       lock.Acquire("Other", LockMode::kExclusive)
                           .IsOk();  // other names are not affected
              }),
              "ok");
  }
}

TEST(NamedLockFolderTest, MissingFolderIsCreatedPrivate) {
  CScratchDir scratch;
  const std::string folder = scratch.File("fresh");
  CFileNamedLock lock((CString(folder)));
  ASSERT_TRUE(lock.Acquire("Default", LockMode::kExclusive).IsOk());
  struct stat info {};
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 077, 0u);
  EXPECT_TRUE(fs::is_regular_file(folder + "/n-default"));
  lock.Release("Default", LockMode::kExclusive);
}

// One lock object serves a worker's requests one after another, each with its own folder: the
// folder opened for one request is not the next one's, the files kept open for one folder are
// not another's (a folder comes back after others, as a worker's sites take turns), and a
// folder refused for one request fails that request alone.
TEST(NamedLockFolderTest, EachRequestsFolderIsTheOneItsLocksGoTo) {
  CScratchDir scratch;
  const std::string unsafe = scratch.File("unsafe");
  fs::create_directories(unsafe);
  fs::permissions(unsafe, fs::perms::all);
  const std::vector<std::string> kFolders = {"first", "second", "unsafe", "first",
                                             "third", "second", "first"};
  CFileNamedLock lock;
  for (const LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
    for (const std::string& folder : kFolders) {
      SCOPED_TRACE(folder);
      lock.UseFolder(CString(scratch.File(folder)));
      const CStatus acquired = lock.Acquire("Default", mode);
      EXPECT_EQ(acquired.IsOk(), folder != "unsafe") << acquired.Message();
      EXPECT_EQ(fs::exists(scratch.File(folder) + "/n-default"), folder != "unsafe");
      for (const char* other : {"first", "second", "third"}) {
        const std::string path = scratch.File(other) + "/n-default";
        if (other == folder) {
          EXPECT_EQ(ProbeFile(path), "busy") << other;
        } else if (fs::exists(path)) {
          EXPECT_EQ(ProbeFile(path), "free") << other;
        }
      }
      if (acquired.IsOk()) lock.Release("Default", mode);
      EXPECT_EQ(lock.HeldCount(), 0u);
      if (folder != "unsafe") {
        EXPECT_EQ(ProbeFile(scratch.File(folder) + "/n-default"), "free");
      }
    }
  }
}

}  // namespace
