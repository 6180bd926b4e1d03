// What the mailer inherits from the request that starts it: standard input, output and error
// and nothing else, while the request holds what it holds when the mail tag runs: the lock of
// a transaction block's data source, that data source's ODBC connection with rows pending, and
// the page's temporary output file. A descriptor the mailer kept would stay open as long as it
// runs (up to its timeout): a lock file keeps the data source locked for every other request.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db/data_source.h"
#include "db/named_lock.h"
#include "db/odbc_environment.h"
#include "db/statement.h"
#include "render/mail.h"
#include "render/process_runner.h"
#include "resources/resource_strings.h"
#include "support/mail_tag.h"
#include "support/odbc_fixture.h"
#include "support/scoped_current_dir.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"
#include "template/output_file.h"

namespace {

namespace fs = std::filesystem;

// This process's descriptors and what each leads to.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> open;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return open;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[4096];
    const ssize_t length = ::readlinkat(own, entry->d_name, target, sizeof target - 1);
    open[std::atoi(entry->d_name)] =
        length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?";
  }
  ::closedir(folder);
  return open;
}

std::string Describe(const std::map<int, std::string>& descriptors) {
  std::string text;
  for (const auto& [fd, target] : descriptors) text += std::to_string(fd) + ":" + target + " ";
  return text;
}

// The descriptor numbers of one line the lister wrote ("0:/dev/null 1:/dev/null 2:pipe:[7]").
std::vector<int> ListedNumbers(const std::string& line) {
  std::vector<int> numbers;
  std::istringstream words(line);
  for (std::string word; words >> word;) numbers.push_back(std::atoi(word.c_str()));
  return numbers;
}

// The real runner, with the lister started in the mailer's place.
class CListerRunner final : public CProcessRunner {
 public:
  CResult<CProcessEnd> RunAndWait(const std::vector<std::string>& argv) override {
    std::vector<std::string> lister = argv;
    lister[0] = TABLOOM_FD_LISTER;
    return runner_.RunAndWait(lister);
  }

 private:
  CSpawnProcessRunner runner_;
};

class MailerDescriptorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OdbcTestConfig();  // before the first ODBC call of the process
    SetMailResourceNames();
  }
  void TearDown() override { ClearResourceStrings(); }

  // Runs `while_held` with everything a rendering request holds open, and one descriptor
  // opened without O_CLOEXEC as a library might; `held` receives what this process then had
  // open beyond `before`.
  void WithRequestHoldings(const std::function<void()>& while_held,
                           std::map<int, std::string>& held) {
    const std::map<int, std::string> before = OpenDescriptors();
    CFileNamedLock locks(CString(scratch_.File("locks")));
    COdbcEnvironment environment;
    CDataSource block(COdbcTestConfig::kSqliteDsn, "", "", environment, CDataSource::kLockForLife,
                      locks);
    CStatement rows(block, "select 1 union all select 2");
    ASSERT_TRUE(rows.GetErrorText().IsEmpty()) << rows.GetErrorText().str();
    const int careless = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(careless, 3);
    const CStatus written = WriteOutputFile(CString("page.html"), [&](std::FILE* stream) {
      for (const auto& [fd, target] : OpenDescriptors()) {
        if (before.count(fd) == 0 && fd != careless) held[fd] = target;
      }
      while_held();
      return std::fputs("<p>page</p>", stream) < 0 ? EIO : 0;
    });
    ::close(careless);
    ASSERT_TRUE(written.IsOk()) << written.Message().str();
  }

  // The holdings are real: the lock file of the data source's name, the SQLite database file
  // and the page's temporary file beside page.html.
  static void ExpectRealHoldings(const std::map<int, std::string>& held) {
    bool lock = false, database = false, temporary = false;
    const std::string database_path = fs::canonical(OdbcTestConfig().SqliteDatabase()).string();
    const std::string folder = fs::canonical(fs::current_path()).string();
    for (const auto& [fd, target] : held) {
      lock = lock || target.find("/locks/") != std::string::npos;
      database = database || target == database_path;
      temporary =
          temporary || (target.starts_with(folder + "/") && target != folder + "/page.html");
    }
    EXPECT_TRUE(lock && database && temporary) << Describe(held);
  }

  CScratchDir scratch_;
  const std::string list_ = scratch_.File("descriptors.txt");
  const CScopedVariable list_variable_{"TABLOOM_FD_LIST", list_.c_str()};
  const CScopedCurrentDir cwd_{scratch_.Path()};
};

TEST_F(MailerDescriptorsTest, BothMailerRunsGetOnlyTheStandardDescriptors) {
  std::map<int, std::string> held;
  WithRequestHoldings(
      [] {
        CListerRunner runner;
        SendNotificationMail(CurrentResourceStrings(),
                             MailTag({{"SERVER", "127.0.0.1:25"},
                                      {"SENDER", "bot@example.test"},
                                      {"RECIPIENT", "owner@example.test"},
                                      {"MESSAGE", "text"}}),
                             runner);
      },
      held);
  ExpectRealHoldings(held);

  std::istringstream lines(ReadWholeFile(list_));
  std::vector<std::string> runs;
  for (std::string line; std::getline(lines, line);) runs.push_back(line);
  ASSERT_EQ(runs.size(), 2u) << "the settings run and the send run";
  for (const std::string& run : runs) {
    EXPECT_EQ(ListedNumbers(run), (std::vector<int>{0, 1, 2})) << run;
  }
}

// Not only the runner's closing: each descriptor a request opens is closed at any program
// start, so that no other way of starting one (a driver's own helper) inherits it either.
TEST_F(MailerDescriptorsTest, EveryDescriptorTheRequestHoldsIsClosedOnExec) {
  std::map<int, std::string> held;
  std::map<int, std::string> inherited;
  WithRequestHoldings(
      [&] {
        for (const auto& [fd, target] : held) {
          const int flags = ::fcntl(fd, F_GETFD);
          if (flags < 0 || (flags & FD_CLOEXEC) == 0) inherited[fd] = target;
        }
      },
      held);
  ExpectRealHoldings(held);
  EXPECT_TRUE(inherited.empty()) << Describe(inherited);
}

}  // namespace
