// The mailer program as the mail tag runs it, against an SMTP sink on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"
#include "support/scripted_smtp_server.h"
#include "support/smtp_sink.h"

namespace {

// Each test has its own settings file and working directory.
class BlatProcessTest : public ::testing::Test {
 protected:
  CProcessRun Blat(const std::vector<std::string>& args, const CEnvironment& extra = {}) const {
    std::vector<std::string> argv{TABLOOM_BLAT};
    argv.insert(argv.end(), args.begin(), args.end());
    CEnvironment env{{"TABLOOM_BLAT_CONFIG", settings_path_}, {"PATH", "/usr/bin:/bin"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunProcess(argv, env, scratch_.Path());
  }
  void Install(const std::string& server) const {
    const CProcessRun run = Blat({"-install", server, "bot@example.test"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  }

  CScratchDir scratch_;
  // Must stay below scratch_: members are built in the order of declaration, and this path is
  // taken from it.
  const std::string settings_path_ = scratch_.File("settings/blat.conf");
};

TEST_F(BlatProcessTest, InstallThenSendDeliversTheFileWithItsHeaders) {
  const CSmtpSink sink;
  const CProcessRun install = Blat({"-install", sink.Server(), "Shop Bot <bot@example.test>"});
  ASSERT_EQ(install.exit_code, 0) << install.stderr_text;
  // Joining both streams checks in one go that a successful install prints nothing.
  EXPECT_EQ(install.stdout_text + install.stderr_text, "");

  // The blank line and the line beginning with a dot have to survive. The text has no final line
  // feed, and the delivered body is expected to have one.
  scratch_.Write("message.txt", "Head\n\n.hidden\nLine 1\nLine 2");
  const CProcessRun send = Blat({"message.txt", "-s", "A \"quoted\"  subject", "-i",
                                 "Shop <shop@example.test>", "-t", "owner@example.test", "-q"});
  ASSERT_EQ(send.exit_code, 0) << send.stderr_text;
  EXPECT_EQ(send.stdout_text + send.stderr_text, "");

  const std::vector<std::string> messages = sink.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << sink.Log();
  const std::string& message = messages[0];
  EXPECT_EQ(MailHeader(message, "Subject"), "A \"quoted\"  subject");
  EXPECT_EQ(MailHeader(message, "From"), "Shop <shop@example.test>");
  EXPECT_EQ(MailHeader(message, "To"), "owner@example.test");
  // The -i value goes into From alone. X-MailFrom is expected to show the stored sender, cut down
  // from name and brackets to the bare address.
  EXPECT_EQ(MailHeader(message, "X-MailFrom"), "bot@example.test");
  EXPECT_EQ(MailHeader(message, "X-RcptTo"), "owner@example.test");
  // Both values change from run to run, so only their presence can be checked.
  EXPECT_NE(MailHeader(message, "Date"), "");
  EXPECT_NE(MailHeader(message, "Message-ID"), "");
  // A line of a single dot part of the text, not the end of it.
  EXPECT_EQ(MailBody(message), "Head\n\n.hidden\nLine 1\nLine 2\n");
}

TEST_F(BlatProcessTest, FromDefaultsToTheStoredSender) {
  const CSmtpSink sink;
  Install(sink.Server());
  scratch_.Write("m.txt", "x");
  const CProcessRun send = Blat({"m.txt", "-t", "owner@example.test", "-s", "S"});
  ASSERT_EQ(send.exit_code, 0) << send.stderr_text;
  const std::vector<std::string> messages = sink.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(MailHeader(messages[0], "From"), "bot@example.test");
}

TEST_F(BlatProcessTest, FailuresExitNonZeroAndQuietStaysSilent) {
  const CSmtpSink sink;
  scratch_.Write("m.txt", "x");
  // Nothing listens there: the kernel just handed the port out and we let it go.
  const int closed_port = FreeLoopbackPort();
  ASSERT_NE(closed_port, 0);
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    const char* name;
    std::string server;  // installed first; empty: no settings
    std::vector<std::string> args;
    int exit_code;
  };
  // Code 1 goes with well-formed commands that fail on the settings, the file or the server; code
  // 2 goes with commands refused for an option or a value.
  const Case kCases[] = {
      {"no settings", "", {"m.txt", "-t", "a@example.test"}, 1},
      {"no message file", sink.Server(), {"none.txt", "-t", "a@example.test"}, 1},
      {"the server refuses the connection", closed, {"m.txt", "-t", "a@example.test"}, 1},
      {"a line break in the subject",
       sink.Server(),
       {"m.txt", "-t", "a@example.test", "-s", "x\r\nBcc: victim@example.test"},
       2},
      {"a recipient that is no address", sink.Server(), {"m.txt", "-t", "a b@example.test"}, 2},
      {"an unknown option", sink.Server(), {"m.txt", "-t", "a@example.test", "-z"}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(settings_path_.c_str());
    // Without the removal just above, a case with an empty server would run on whatever the case
    // before it had installed.
    if (!c.server.empty()) Install(c.server);
    // Each case runs twice. -q may change only what is printed, not the exit code, and it has to
    // work even after the unknown option -z, where the command itself is refused.
    for (const bool quiet : {false, true}) {
      std::vector<std::string> args = c.args;
      if (quiet) args.push_back("-q");
      const CProcessRun run = Blat(args);
      EXPECT_EQ(run.exit_code, c.exit_code) << run.stderr_text;
      EXPECT_EQ(run.stdout_text, "");
      if (quiet) {
        EXPECT_EQ(run.stderr_text, "");
      } else {
        EXPECT_NE(run.stderr_text, "");
      }
    }
  }
  // One check after all twelve runs: none of them, the subject with a Bcc line included, may have
  // handed the sink a message.
  EXPECT_TRUE(sink.Messages().empty());
}

// What reaches the server: every line ends in CRLF, so a CR or an LF alone in the file can
// neither end the data early nor start a command of the file's choosing.
TEST_F(BlatProcessTest, NoBareCarriageReturnOrLineFeedReachesTheWire) {
  const CScriptedSmtpServer server;
  Install(server.Server());
  scratch_.Write("m.txt",
                 "line1\r.\r\nMAIL FROM:<evil@example.test>\r\nRCPT TO:<x@example.test>"
                 "\rtwo\nthree\r\n.\n.\r");
  const CProcessRun send = Blat({"m.txt", "-t", "owner@example.test", "-timeout", "10"});
  ASSERT_EQ(send.exit_code, 0) << send.stderr_text;

  const std::string wire = server.Received();
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '\r') {
      ASSERT_TRUE(i + 1 < wire.size() && wire[i + 1] == '\n') << "a bare CR at " << i;
    } else if (wire[i] == '\n') {
      ASSERT_TRUE(i > 0 && wire[i - 1] == '\r') << "a bare LF at " << i;
    }
  }
  // The data ends once, at its end: the lines that look like commands are lines of the body.
  const std::string data = server.MessageData();
  EXPECT_EQ(data.find("\r\n.\r\n"), data.size() - 5) << data;
  const std::string body = data.substr(data.find("\r\n\r\n") + 4);
  EXPECT_EQ(body,
            "line1\r\n..\r\nMAIL FROM:<evil@example.test>\r\nRCPT TO:<x@example.test>\r\n"
            "two\r\nthree\r\n..\r\n..\r\n.\r\n");
}

// A server that stops answering (or reading) at any point of the dialogue is given up within
// the time limit: each stall as long as the limit, the whole send at most four times as long.
// libcurl's own wait for an answer is two minutes, whatever its other limits say.
TEST_F(BlatProcessTest, ServerThatStopsAnywhereIsGivenUpWithinTheLimit) {
  constexpr int kLimitSeconds = 1;
  // Generous: the mailer under a memory checker on a loaded machine, and still far below the
  // two minutes of a wait the limit does not reach.
  constexpr auto kBound = std::chrono::seconds(4 * kLimitSeconds + 20);
  // More than the kernel's socket buffers hold, so that a server that stops reading stops the
  // transfer.
  const std::string kBigText = [] {
    std::string text;
    const std::string line(99, 'b');
    while (text.size() < 12 * 1024 * 1024) text += line + '\n';
    return text;
  }();
  struct Case {
    const char* name;
    SmtpStall stall;
    int exit_code;  // 0: the mail was taken before the server stopped
  };
  const Case kCases[] = {
      {"no greeting", SmtpStall::kGreeting, 1},
      {"no answer to EHLO", SmtpStall::kAfterEhlo, 1},
      {"no answer to MAIL FROM", SmtpStall::kAfterMail, 1},
      {"no answer to RCPT TO", SmtpStall::kAfterRcpt, 1},
      {"no answer to DATA", SmtpStall::kAfterData, 1},
      {"stops reading inside the data", SmtpStall::kInsideData, 1},
      {"no answer to the end of the data", SmtpStall::kAfterDataEnd, 1},
      {"no answer to QUIT", SmtpStall::kAfterQuit, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CScriptedSmtpServer server(c.stall);
    Install(server.Server());
    scratch_.Write("m.txt", c.stall == SmtpStall::kInsideData ? kBigText : "x");
    const auto start = std::chrono::steady_clock::now();
    const CProcessRun run =
        Blat({"m.txt", "-t", "a@example.test", "-timeout", std::to_string(kLimitSeconds)});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(server.WaitForStall(std::chrono::milliseconds(0))) << server.Received();
    EXPECT_LT(took, kBound);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.stderr_text;
    if (c.exit_code != 0) {
      EXPECT_NE(run.stderr_text.find("mail not sent"), std::string::npos) << run.stderr_text;
    }
  }
}

// Started by tabloom, the mailer is told the request's id: it ends at once when that is not
// its parent (the request died before the mailer could ask to end with it), and its reason
// for a failure reaches tabloom, which reads its standard error, even with -q.
TEST_F(BlatProcessTest, StartedByTabloomItEndsWithTheRequestAndGivesItsReason) {
  const CScriptedSmtpServer server;
  Install(server.Server());
  scratch_.Write("m.txt", "x");
  const std::vector<std::string> kSend = {"m.txt", "-t", "a@example.test", "-q"};
  // A live process, but not the mailer's parent: the test's own parent.
  const CProcessRun orphan = Blat(kSend, {{"TABLOOM_PARENT_PID", std::to_string(::getppid())}});
  EXPECT_EQ(orphan.exit_code, 1);
  EXPECT_EQ(server.Received(), "");

  const CEnvironment kStartedByUs = {{"TABLOOM_PARENT_PID", std::to_string(::getpid())}};
  const CProcessRun sent = Blat(kSend, kStartedByUs);
  EXPECT_EQ(sent.exit_code, 0) << sent.stderr_text;
  EXPECT_EQ(sent.stderr_text, "");
  EXPECT_NE(server.MessageData(), "");

  const int closed_port = FreeLoopbackPort();
  ASSERT_NE(closed_port, 0);
  Install("127.0.0.1:" + std::to_string(closed_port));
  const CProcessRun failed = Blat(kSend, kStartedByUs);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(std::count(failed.stderr_text.begin(), failed.stderr_text.end(), '\n'), 1)
      << failed.stderr_text;
  EXPECT_EQ(failed.stderr_text.rfind("blat: mail not sent to smtp://127.0.0.1:", 0), 0)
      << failed.stderr_text;
  const CProcessRun refused =
      Blat({"m.txt", "-t", "a@example.test", "-q", "-z", "1"}, kStartedByUs);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.stderr_text, "blat: unknown option -z\n");
}

TEST_F(BlatProcessTest, InstallReplacesTheSettingsAndRefusesAServerThatIsNoHost) {
  Install("first.example.test");
  Install("second.example.test:2525");
  const std::string stored = ReadWholeFile(settings_path_);
  EXPECT_NE(stored.find("server=second.example.test:2525\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("sender=bot@example.test\n"), std::string::npos) << stored;
  // Each value breaks the host form in its own way: a path, a user part, a port above 65535, a
  // leading dash.
  for (const char* server : {"host/path", "user@host", "host:99999", "-"}) {
    SCOPED_TRACE(server);
    const CProcessRun run = Blat({"-install", server, "bot@example.test"});
    EXPECT_EQ(run.exit_code, 2);
    // A refused install must leave the file byte for byte as the second install wrote it.
    EXPECT_EQ(ReadWholeFile(settings_path_), stored);
  }
}

}  // namespace
