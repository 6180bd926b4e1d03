// tests/app: the mail tag in a request of the built binary, with the real mailer beside it and
// an SMTP server of the test's on loopback: what the web server's log gets when a mail fails,
// and what a request killed while its mailer waits leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cgi/request_environment.h"
#include "render/mail.h"
#include "support/fastcgi_client.h"
#include "support/loopback.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"
#include "support/scripted_smtp_server.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kHeader = "Content-type: text/html\n\n";
// Until a request's mailer has connected, and until a mailer has gone after its request.
constexpr milliseconds kStallLimit{60000};
constexpr milliseconds kGoneLimit{10000};

// The process `pid` as /proc/<pid>/stat tells it: its parent, its state and its name; false
// when there is no such process.
bool ReadProcess(pid_t pid, pid_t& parent, char& state, std::string& name) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) {
    return false;
  }
  name = text.substr(open + 1, close - open - 1);
  state = text[close + 2];
  parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return true;
}

// The mailer `parent` has started, or -1.
pid_t MailerOf(pid_t parent) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    pid_t its_parent = 0;
    char state = 0;
    std::string command;
    if (ReadProcess(pid, its_parent, state, command) && its_parent == parent && command == "blat") {
      return pid;
    }
  }
  return -1;
}

// Whether the mailer `pid` is still running (a zombie has ended; another program that took
// its id since is not it).
bool MailerRuns(pid_t pid) {
  pid_t parent = 0;
  char state = 0;
  std::string name;
  return ReadProcess(pid, parent, state, name) && name == "blat" && state != 'Z' && state != 'X';
}

std::vector<std::string> MessageFilesIn(const std::string& folder) {
  std::vector<std::string> files;
  for (const std::string& name : FileNamesIn(folder)) {
    if (name.starts_with(kMailFilePrefix)) files.push_back(name);
  }
  return files;
}

// The binary and the mailer in a folder of their own with the default module, a working
// folder, and a settings file of the mailer's own.
class MailProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = CopyProgram(scratch_);
    fs::copy_file(TABLOOM_BLAT, scratch_.File("bin/blat"));
  }

  // A page that mails through `server` and then says "mailed".
  std::string MailingPage(const std::string& server) const {
    return scratch_.Write("www/page.html",
                          "<NOTIFY SERVER=" + server +
                              " SENDER=bot@example.test RECIPIENT=owner@example.test "
                              "MESSAGE=\"An order\"><p>mailed</p>");
  }
  // `extra` adds variables or replaces those of the same name.
  CEnvironment RequestEnvironment(const std::string& page, const CEnvironment& extra = {}) const {
    CEnvironment env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                     {"REQUEST_METHOD", "GET"},
                     {"QUERY_STRING", ""},
                     {"PATH_INFO", "/page.html"},
                     {"PATH_TRANSLATED", page},
                     {"TABLOOM_BLAT_CONFIG", scratch_.File("settings/blat.conf")}};
    for (const auto& added : extra) {
      std::erase_if(env, [&added](const auto& entry) { return entry.first == added.first; });
      env.push_back(added);
    }
    return TabloomEnvironment(env, scratch_.File("data"));
  }
  CProcessRun Get(const std::string& server, const CEnvironment& extra = {}) const {
    return RunProcess({binary_}, RequestEnvironment(MailingPage(server), extra),
                      scratch_.File("work"));
  }

  CScratchDir scratch_;
  std::string binary_;
};

// The page is the page; the log says why no mail left, in one line.
TEST_F(MailProcessTest, AFailedMailIsOneLineInTheLogAndThePageStays) {
  const int closed_port = FreeLoopbackPort();
  ASSERT_NE(closed_port, 0);
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
  const CProcessRun refused = Get(closed);
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(refused.stdout_text, std::string(kHeader) + "<p>mailed</p>");
  EXPECT_EQ(refused.stderr_text.rfind(
                "tabloom: mail not sent: blat: mail not sent to smtp://" + closed + ": ", 0),
            0)
      << refused.stderr_text;
  EXPECT_EQ(refused.stderr_text.find('\n'), refused.stderr_text.size() - 1) << refused.stderr_text;

  // No settings file can be made (a web server's user whose home it may not write): the
  // cause, and where to set another.
  const std::string not_a_folder = scratch_.Write("home-is-a-file", "");
  const CScriptedSmtpServer server;
  const CProcessRun unset =
      Get(server.Server(),
          {{"TABLOOM_BLAT_CONFIG", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", not_a_folder}});
  EXPECT_EQ(unset.stdout_text, std::string(kHeader) + "<p>mailed</p>");
  EXPECT_EQ(unset.stderr_text.find('\n'), unset.stderr_text.size() - 1) << unset.stderr_text;
  EXPECT_EQ(unset.stderr_text.rfind("tabloom: mail not sent: ", 0), 0) << unset.stderr_text;
  EXPECT_NE(unset.stderr_text.find("TABLOOM_BLAT_CONFIG"), std::string::npos) << unset.stderr_text;
  EXPECT_EQ(server.Received(), "");

  // Sent: nothing in the log, no file left.
  const CProcessRun sent = Get(server.Server());
  EXPECT_EQ(sent.stdout_text, std::string(kHeader) + "<p>mailed</p>");
  EXPECT_EQ(sent.stderr_text, "");
  EXPECT_NE(server.MessageData().find("An order"), std::string::npos) << server.Received();
  EXPECT_EQ(MessageFilesIn(scratch_.File("work")), std::vector<std::string>{});
}

// A request killed (kill -9) while its mailer waits on a mail server that never greets: the
// mailer ends with it. Its message file stays until the next request that writes one, which
// removes it once it is an hour old, and leaves a fresh one of another request.
TEST_F(MailProcessTest, AKilledRequestLeavesNoMailerAndItsFileGoesLater) {
  const CScriptedSmtpServer stalled(SmtpStall::kGreeting);
  // The mailer's own limit is not what ends it here.
  const CEnvironment env =
      RequestEnvironment(MailingPage(stalled.Server()), {{"TABLOOM_BLAT_TIMEOUT", "600"}});
  pid_t mailer = -1;
  if (IsFastCgiTestRun()) {
    CFastCgiParams own;
    CFastCgiParams params;
    for (const auto& entry : env) (IsRequestVariable(entry.first) ? params : own).push_back(entry);
    CFastCgiWorker worker(binary_, own, scratch_.File("work"));
    ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();
    CUniqueFd connection = ConnectFastCgi(worker.Address());
    ASSERT_TRUE(connection.IsValid());
    ASSERT_TRUE(WriteAll(connection.Get(), FastCgiRequestBytes(1, params, "")));
    ASSERT_TRUE(stalled.WaitForStall(kStallLimit));
    mailer = MailerOf(worker.Pid());
    ASSERT_GT(mailer, 0);
    ::kill(worker.Pid(), SIGKILL);
    const int status = worker.WaitForExit(static_cast<int>(kGoneLimit.count()));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    connection.Reset();
  } else {
    CStartedProcess request({binary_}, env, scratch_.File("work"));
    ASSERT_TRUE(stalled.WaitForStall(kStallLimit));
    mailer = MailerOf(request.Pid());
    ASSERT_GT(mailer, 0);
    ::kill(request.Pid(), SIGKILL);
    EXPECT_EQ(request.Wait(kGoneLimit).exit_code, 128 + SIGKILL);
  }
  const auto deadline = std::chrono::steady_clock::now() + kGoneLimit;
  while (MailerRuns(mailer) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(MailerRuns(mailer)) << "the mailer " << mailer << " outlived its request";

  const std::vector<std::string> left = MessageFilesIn(scratch_.File("work"));
  ASSERT_EQ(left.size(), 1u);
  const std::string stale = scratch_.File("work/" + left[0]);
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  // Another request's, written a moment ago.
  const std::string fresh =
      "notify-" + std::to_string(::getpid()) + "-00000000000000ff" + kMailFileSuffix;
  scratch_.Write("work/" + fresh, "another request's mail");

  const CScriptedSmtpServer server;
  const CProcessRun next = Get(server.Server());
  EXPECT_EQ(next.stdout_text, std::string(kHeader) + "<p>mailed</p>");
  EXPECT_EQ(next.stderr_text, "");
  EXPECT_EQ(MessageFilesIn(scratch_.File("work")), std::vector<std::string>{fresh});
}

}  // namespace
