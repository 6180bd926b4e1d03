// The mail tag end to end: the real runner starts the mailer built beside the tests, which
// delivers to an SMTP sink on loopback.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "collections/inserted_text.h"
#include "render/mail.h"
#include "resources/resource_strings.h"
#include "support/mail_tag.h"
#include "support/scoped_current_dir.h"
#include "support/scoped_resource_strings.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"
#include "support/smtp_sink.h"

namespace {

namespace fs = std::filesystem;

bool HoldsMessageFile(const std::string& folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(kMailFilePrefix)) return true;
  }
  return false;
}

// A request's working directory, a settings file of its own for the mailer, and the sink.
class MailDeliveryTest : public ::testing::Test {
 protected:
  CMailAttributes Mail(const std::string& to, const std::string& text) const {
    return {{"SERVER", sink_.Server()},
            {"SENDER", "bot@example.test"},
            {"RECIPIENT", to},
            {"MESSAGE", text}};
  }
  // The one message the sink received, or "" (with a failure) when it is not exactly one.
  std::string OnlyMessage() const {
    const std::vector<std::string> messages = sink_.WaitForMessages(1);
    EXPECT_EQ(messages.size(), 1u) << sink_.Log();
    return messages.size() == 1 ? messages[0] : "";
  }

  CScratchDir scratch_;
  CScratchDir settings_;
  const CScopedVariable settings_path_{"TABLOOM_BLAT_CONFIG",
                                       (settings_.Path() + "/blat.conf").c_str()};
  CSmtpSink sink_;
  const CScopedCurrentDir cwd_{scratch_.Path()};
  const CScopedResourceStrings strings_{kMailResourceStrings, CScopedResourceStrings::kNone};
};

TEST_F(MailDeliveryTest, HeadFileTwoLinesAndAQuotedSubjectArrive) {
  scratch_.Write("head.txt", "Order form\nShop");
  CMailAttributes mail = Mail("owner@example.test", "Line 1\\nLine 2");
  mail.push_back({"SUBJECT", "New \"order\"  from " + MarkInsertedValue("Jo Ann").str()});
  mail.push_back({"FROM", "\"Shop\" <shop@example.test>"});
  mail.push_back({"HEADFILE", "head.txt"});
  SendNotificationMail(CurrentResourceStrings(), MailTag(mail));

  const std::string message = OnlyMessage();
  EXPECT_EQ(MailHeader(message, "Subject"), "New \"order\"  from Jo Ann");
  EXPECT_EQ(MailHeader(message, "From"), "\"Shop\" <shop@example.test>");
  EXPECT_EQ(MailHeader(message, "To"), "owner@example.test");
  EXPECT_EQ(MailHeader(message, "X-MailFrom"), "bot@example.test");
  EXPECT_EQ(MailHeader(message, "X-RcptTo"), "owner@example.test");
  EXPECT_TRUE(std::regex_match(MailHeader(message, "Date"),
                               std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                          "\\d{2}:\\d{2}:\\d{2} [+-]\\d{4}")))
      << message;
  EXPECT_TRUE(std::regex_match(MailHeader(message, "Message-ID"),
                               std::regex("<[0-9a-f]{32}@example\\.test>")))
      << message;
  // SMTP ends every line, the last one too.
  EXPECT_EQ(MailBody(message), "Order form\nShop\n\nLine 1\nLine 2\n");
  EXPECT_FALSE(HoldsMessageFile("."));
}

TEST_F(MailDeliveryTest, DefaultSubjectAndFromAddress) {
  SendNotificationMail(CurrentResourceStrings(), MailTag(Mail("owner@example.test", "Hi")));
  const std::string message = OnlyMessage();
  EXPECT_EQ(MailHeader(message, "Subject"), "No Subject");
  EXPECT_EQ(MailHeader(message, "From"), "bot@example.test");
  EXPECT_EQ(MailBody(message), "Hi\n");
}

TEST_F(MailDeliveryTest, NoRecipientNoMailNoFile) {
  SendNotificationMail(CurrentResourceStrings(), MailTag(Mail("", "Hi")));
  // The call waits for the mailer; had it sent, the message would be there now.
  EXPECT_TRUE(sink_.Messages().empty());
  EXPECT_FALSE(HoldsMessageFile("."));
  // Not even the settings were stored: no mailer was started.
  EXPECT_FALSE(fs::exists(settings_.File("blat.conf")));
}

TEST_F(MailDeliveryTest, InjectedRecipientHeaderSendsNothing) {
  SendNotificationMail(
      CurrentResourceStrings(),
      MailTag(
          Mail(MarkInsertedValue("owner@example.test\r\nBcc: victim@example.test").str(), "Hi")));
  EXPECT_TRUE(sink_.Messages().empty());
  EXPECT_FALSE(HoldsMessageFile("."));
}

// Two requests in one working directory, their message files there at the same time: each
// mail carries its own text (one shared file name would have sent one text twice).
TEST_F(MailDeliveryTest, TwoProcessesMailingAtOnceEachDeliverTheirOwn) {
  CScratchDir meeting;
  std::vector<pid_t> pids;
  for (const std::string name : {"first", "second"}) {
    std::vector<std::string> argv = {TABLOOM_MAIL_SENDER, sink_.Server(),
                                     "bot@example.test",  name + "@example.test",
                                     "Mail of " + name,   "Text of " + name + "\\nbye",
                                     meeting.Path(),      name};
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(ReadWholeFile(meeting.File("seen-first")), "2");
  EXPECT_EQ(ReadWholeFile(meeting.File("seen-second")), "2");

  std::vector<std::string> received;
  for (const std::string& message : sink_.WaitForMessages(2)) {
    received.push_back(MailHeader(message, "To") + " | " + MailHeader(message, "Subject") + " | " +
                       MailBody(message));
  }
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{
                          "first@example.test | Mail of first | Text of first\nbye\n",
                          "second@example.test | Mail of second | Text of second\nbye\n"}));
  EXPECT_FALSE(HoldsMessageFile("."));
}

}  // namespace
