// The real process runner and the lookup of programs started by name.
#include "render/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_current_dir.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The tests' child is a shell script on purpose: it shows what the runner handed over.
const std::string kShell = "/bin/sh";

// Writes a script that exits with 0 and returns its path. The mode is set in a separate step that
// replaces the permission bits, so the umask has no part in it and 0644 surely gives a file that
// cannot be executed.
std::string WriteProgram(const CScratchDir& scratch, const std::string& name, mode_t mode) {
  const std::string path = scratch.Write(name, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, static_cast<fs::perms>(mode));
  return path;
}

// Standard output or error of this process, while it lives, goes to a file.
class CStreamCapture {
 public:
  CStreamCapture(int fd, const std::string& path) : fd_(fd) {
    // Flushed before the switch, so that text already buffered goes to the old destination and not
    // into the capture file.
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    // O_CLOEXEC covers only this descriptor, which is closed again at once. The copy that dup2
    // puts in place of `fd` does not take the flag over, so a child can still inherit the captured
    // stream.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, fd);
    ::close(file);
  }
  ~CStreamCapture() {
    // Flushed while `fd_` still leads to the file, otherwise text buffered during the capture
    // would come out on the restored stream.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_ = -1;
};

TEST(FindProgramTest, BesideTheExecutableFirstThenAbsolutePathFolders) {
  CScratchDir scratch;
  const std::string beside = WriteProgram(scratch, "app/prog", 0755);
  const std::string first = WriteProgram(scratch, "bin1/prog", 0755);
  const std::string second = WriteProgram(scratch, "bin2/prog", 0755);
  WriteProgram(scratch, "plain/prog", 0644);
  // A folder usually has its execute bits set, so a lookup that tests only for permission to
  // execute would take this for the program.
  fs::create_directories(scratch.File("dir/prog"));
  WriteProgram(scratch, "prog", 0755);  // in the working directory below
  const std::string app = scratch.File("app");
  const std::string bin1 = scratch.File("bin1");
  const std::string bin2 = scratch.File("bin2");
  const std::string plain = scratch.File("plain");
  const std::string dir = scratch.File("dir");
  // From here each entry of the list ":.:bin1:" would lead to an executable "prog" if it were
  // followed: the empty ones and "." to the copy in this folder, "bin1" to the one below it. "Not
  // found" therefore shows that such entries are skipped.
  const CScopedCurrentDir cwd(scratch.Path());

  struct Case {
    const char* name;
    std::string executable_folder;
    std::string path_list;
    std::string expected;  // empty: not found
  };
  // In the third case "none" does not exist, bin2 has the program and bin1 is never reached, so
  // the result is `second`. An empty executable folder leaves only the list to search.
  const Case kCases[] = {
      {"beside the executable wins", app, bin1 + ":" + bin2, beside},
      {"then the first folder that has it", scratch.File("none"), bin1 + ":" + bin2, first},
      {"in list order", "", scratch.File("none") + ":" + bin2 + ":" + bin1, second},
      {"not executable, or not a file: looked past", "", plain + ":" + dir + ":" + bin2, second},
      {"empty and relative entries never mean the working directory", "", ":.:bin1:", ""},
      {"not anywhere", "", plain, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CResult<std::string> found = FindProgramIn("prog", c.executable_folder, c.path_list);
    if (c.expected.empty()) {
      EXPECT_FALSE(found.IsOk());
    } else {
      ASSERT_TRUE(found.IsOk()) << found.Status().Message();
      EXPECT_EQ(found.Value(), c.expected);
    }
  }
}

TEST(FindProgramTest, TheMailerBuiltBesideTheTestsIsFoundFirst) {
  const CResult<std::string> found = FindProgram("blat", "/usr/bin:/bin");
  ASSERT_TRUE(found.IsOk()) << found.Status().Message();
  EXPECT_EQ(fs::canonical(found.Value()), fs::canonical(std::string(TABLOOM_BUILD_DIR) + "/blat"));
}

TEST(SpawnProcessRunnerTest, ArgumentsArriveExactlyWithoutAShell) {
  CScratchDir scratch;
  const std::string out = scratch.File("args.txt");
  const std::vector<std::string> kArgs = {"two words", "\"quoted\"",  "$(touch pwned)", "a;b|c", "",
                                          "-q",        "back\\slash", "caf\xC3\xA9"};
  std::vector<std::string> argv = {kShell, "-c", "printf '%s\\n' \"$@\" > \"$0\"", out};
  argv.insert(argv.end(), kArgs.begin(), kArgs.end());
  const CScopedCurrentDir cwd(scratch.Path());
  const CResult<CProcessEnd> end = CSpawnProcessRunner().RunAndWait(argv);
  ASSERT_TRUE(end.IsOk()) << end.Status().Message();
  EXPECT_EQ(end.Value().status, 0);
  std::string expected;
  for (const std::string& arg : kArgs) expected += arg + "\n";
  EXPECT_EQ(ReadWholeFile(out), expected);
  EXPECT_FALSE(fs::exists(scratch.File("pwned")));
}

TEST(SpawnProcessRunnerTest, ChildGetsOurEnvironmentAndFolderAndNoOtherDescriptors) {
  CScratchDir scratch;
  const CScopedVariable variable("TABLOOM_RUNNER_PROBE", "a value");
  // Handed down from our own parent: the child gets our id in its place.
  const CScopedVariable inherited(kParentIdVariable, "1");
  // A descriptor someone opened without O_CLOEXEC.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string script =
      "test \"$TABLOOM_RUNNER_PROBE\" = 'a value' || exit 11\n"
      "test \"$TABLOOM_PARENT_PID\" = " +
      std::to_string(::getpid()) +
      " || exit 15\n"
      "test \"$TABLOOM_PARENT_PID\" = \"$PPID\" || exit 16\n"
      "test $(env | grep -c '^TABLOOM_PARENT_PID=') = 1 || exit 17\n"
      "test \"$(pwd -P)\" = \"$(cd \"$0\" && pwd -P)\" || exit 12\n"
      "test -e /dev/fd/" +
      std::to_string(leaked) +
      " && exit 13\n"
      "read line && exit 14\n"  // standard input is at its end at once
      "exit 0\n";
  const CScopedCurrentDir cwd(scratch.Path());
  const CResult<CProcessEnd> end =
      CSpawnProcessRunner().RunAndWait({kShell, "-c", script, scratch.Path()});
  ::close(leaked);
  ASSERT_TRUE(end.IsOk()) << end.Status().Message();
  EXPECT_EQ(end.Value().status, 0);
}

// In a CGI request standard output is the page. Standard error comes back to the caller, which
// writes it where the request's log is (in a FastCGI worker that is not our descriptor 2); a
// child that writes more than is kept is read to its end all the same, never left blocked.
TEST(SpawnProcessRunnerTest, ChildOutputStaysOffOurOutputAndItsErrorsComeBack) {
  CScratchDir scratch;
  CResult<CProcessEnd> end = CProcessEnd{};
  CResult<CProcessEnd> flood = CProcessEnd{};
  {
    const CStreamCapture out(1, scratch.File("stdout.txt"));
    const CStreamCapture err(2, scratch.File("stderr.txt"));
    end = CSpawnProcessRunner().RunAndWait(
        {kShell, "-c", "echo to-the-page; echo to-the-log >&2; echo more >&2"});
    flood = CSpawnProcessRunner().RunAndWait(
        {kShell, "-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2; exit 4"});
  }
  ASSERT_TRUE(end.IsOk()) << end.Status().Message();
  EXPECT_EQ(end.Value().error_text, "to-the-log\nmore\n");
  ASSERT_TRUE(flood.IsOk()) << flood.Status().Message();
  EXPECT_EQ(flood.Value().status, 4);
  EXPECT_EQ(flood.Value().error_text, std::string(CProcessEnd::kMaxErrorTextBytes, 'e'));
  EXPECT_EQ(ReadWholeFile(scratch.File("stdout.txt")), "");
  EXPECT_EQ(ReadWholeFile(scratch.File("stderr.txt")), "");
}

TEST(SpawnProcessRunnerTest, ExitStatusSignalAndFailureToStart) {
  CSpawnProcessRunner runner;
  const CResult<CProcessEnd> exited = runner.RunAndWait({kShell, "-c", "exit 7"});
  ASSERT_TRUE(exited.IsOk());
  EXPECT_EQ(exited.Value().status, 7);
  const CResult<CProcessEnd> killed = runner.RunAndWait({kShell, "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed.IsOk());
  EXPECT_EQ(killed.Value().status, 128 + SIGTERM);
  // Started by name: looked up in PATH, since it is not beside the test program.
  const CResult<CProcessEnd> by_name = runner.RunAndWait({"sh", "-c", "exit 3"});
  ASSERT_TRUE(by_name.IsOk()) << by_name.Status().Message();
  EXPECT_EQ(by_name.Value().status, 3);
  EXPECT_FALSE(runner.RunAndWait({"tabloom-no-such-program"}).IsOk());
  EXPECT_FALSE(runner.RunAndWait({"/nonexistent/program"}).IsOk());
}

// The handler has nothing to do but must exist: the default action of SIGALRM would end the test
// process, and an ignored signal would not interrupt the wait.
void IgnoreAlarm(int) {}

// A signal that arrives while we wait (a web server's timer, say) must not end the wait early.
TEST(SpawnProcessRunnerTest, WaitGoesOnAfterASignal) {
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = IgnoreAlarm;  // no SA_RESTART: waitpid returns EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &action, &saved), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 50 * 1000;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  const CResult<CProcessEnd> end =
      CSpawnProcessRunner().RunAndWait({kShell, "-c", "sleep 0.3; exit 5"});
  ::sigaction(SIGALRM, &saved, nullptr);
  ASSERT_TRUE(end.IsOk()) << end.Status().Message();
  EXPECT_EQ(end.Value().status, 5);
}

}  // namespace

namespace {

// A runner given a request's environment: the child gets that one, not this process's, and a
// program started by name is found on that PATH. A worker's requests may each bring their own.
TEST(SpawnProcessRunnerTest, ARequestsEnvironmentIsTheChildsAndItsPathFindsThePrograms) {
  CScratchDir scratch;
  const std::string program = scratch.Write("bin-a/probe", "#!/bin/sh\ntest \"$WHO\" = a\n");
  fs::permissions(program, fs::perms::owner_all);
  const CScopedVariable ours("WHO", "this process");
  for (const char* who : {"a", "b"}) {
    SCOPED_TRACE(who);
    const std::string path = "PATH=" + scratch.File(std::string("bin-") + who) + ":/usr/bin:/bin";
    const std::string variable = std::string("WHO=") + who;
    const char* const environment[] = {path.c_str(), variable.c_str(), nullptr};
    const CResult<CProcessEnd> end = CSpawnProcessRunner(environment).RunAndWait({"probe"});
    if (std::string(who) == "a") {
      ASSERT_TRUE(end.IsOk()) << end.Status().Message();
      EXPECT_EQ(end.Value().status, 0) << end.Value().error_text;
    } else {
      // bin-b holds no probe, and the process's own PATH is not looked at.
      EXPECT_FALSE(end.IsOk());
    }
  }
}

}  // namespace
