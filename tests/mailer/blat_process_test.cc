// The mailer program as the mail tag runs it, against an SMTP sink on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"
#include "support/smtp_sink.h"

namespace {

// Each test has its own settings file and working directory.
class BlatProcessTest : public ::testing::Test {
 protected:
  // The child gets the two variables below and runs in the scratch directory, which is why the
  // tests can name message files without a folder. The program path has to come first in argv,
  // before the arguments of the test.
  CProcessRun Blat(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{TABLOOM_BLAT};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"TABLOOM_BLAT_CONFIG", settings_path_}, {"PATH", "/usr/bin:/bin"}},
                      scratch_.Path());
  }
  // ASSERT_EQ works only in a function that returns void, and a failure leaves Install alone: the
  // calling test goes on with its next line.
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

TEST_F(BlatProcessTest, ServerThatNeverAnswersIsGivenUp) {
  // Listening, so the connection stands, but nothing ever reads or greets.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still zero, so the kernel picks a free one; getsockname below writes it
  // back for the install.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept is needed, since the kernel completes connections on its own while the queue has
  // room.
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  Install("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  scratch_.Write("m.txt", "x");
  // One second keeps the test short; the wait for a greeting that never comes has to run out.
  const CProcessRun run = Blat({"m.txt", "-t", "a@example.test", "-timeout", "1"});
  ::close(listener);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.stderr_text.find("mail not sent"), std::string::npos) << run.stderr_text;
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
