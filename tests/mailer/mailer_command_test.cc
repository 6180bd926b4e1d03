// The mailer's command line.
#include "mailer/mailer_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using CArgs = std::vector<std::string>;

TEST(MailerCommandTest, ReadsTheInstallAndSendForms) {
  // The list does not hold the program name. The sender keeps its display name here; parsing does
  // not cut it down to the address.
  const CResult<CMailerCommand> install =
      ParseMailerCommand({"-install", "smtp.test:2525", "Bot <bot@test>"});
  ASSERT_TRUE(install.IsOk()) << install.Status().Message();
  EXPECT_EQ(install.Value().kind, CMailerCommand::Kind::kInstall);
  EXPECT_EQ(install.Value().server, "smtp.test:2525");
  EXPECT_EQ(install.Value().sender, "Bot <bot@test>");

  // Each option takes the next word whatever it is, so a value can never become an option.
  const CResult<CMailerCommand> send = ParseMailerCommand(
      {"notify-1-ab.txt", "-s", "-q", "-i", "-t", "-t", "a@test", "-timeout", "5", "-q"});
  ASSERT_TRUE(send.IsOk()) << send.Status().Message();
  const CMailerCommand& c = send.Value();
  EXPECT_EQ(c.kind, CMailerCommand::Kind::kSend);
  EXPECT_EQ(c.file, "notify-1-ab.txt");
  // -s swallows the first -q and -i the first -t. The second -t is then read as the option, and
  // only the last -q switches quiet on.
  EXPECT_EQ(c.subject, "-q");
  EXPECT_EQ(c.from, "-t");
  EXPECT_EQ(c.recipient, "a@test");
  EXPECT_EQ(c.timeout_seconds, 5);
  EXPECT_TRUE(c.quiet);

  const CResult<CMailerCommand> plain = ParseMailerCommand({"m.txt", "-t", "a@test"});
  ASSERT_TRUE(plain.IsOk());
  EXPECT_FALSE(plain.Value().quiet);
  // Zero means that no -timeout was given. The option itself refuses 0, so the two cannot be mixed
  // up.
  EXPECT_EQ(plain.Value().timeout_seconds, 0);
}

TEST(MailerCommandTest, RefusesWhatItCannotSendAsMeant) {
  struct Case {
    const char* name;
    CArgs args;
  };
  // Options may not repeat a recipient, lack their value or come before the file name. Timeouts of
  // 0 and 3601 seconds are both refused. A CR or an LF alone is enough to refuse a value, be it
  // server, sender, subject, from or recipient: in a mail header, what follows the break would
  // stand as a header of its own, as Bcc does here.
  const Case kCases[] = {
      {"nothing", {}},
      {"install without a sender", {"-install", "smtp.test"}},
      {"install with an empty server", {"-install", "", "bot@test"}},
      {"install with an option of sending", {"-install", "smtp.test", "bot@test", "-s", "x"}},
      {"an option first", {"-s", "x", "-t", "a@test"}},
      {"no recipient", {"m.txt", "-s", "x"}},
      {"an option without its value", {"m.txt", "-t"}},
      {"an unknown option", {"m.txt", "-t", "a@test", "-x", "y"}},
      {"a recipient twice", {"m.txt", "-t", "a@test", "-t", "b@test"}},
      {"a timeout that is no number", {"m.txt", "-t", "a@test", "-timeout", "5s"}},
      {"a timeout of nothing", {"m.txt", "-t", "a@test", "-timeout", "0"}},
      {"a timeout too long", {"m.txt", "-t", "a@test", "-timeout", "3601"}},
      {"a line feed in the subject", {"m.txt", "-t", "a@test", "-s", "x\nBcc: v@test"}},
      {"a carriage return in the from", {"m.txt", "-t", "a@test", "-i", "x\rBcc: v@test"}},
      {"a line break in the recipient", {"m.txt", "-t", "a@test\r\nBcc: v@test"}},
      {"a line break in the server", {"-install", "smtp.test\n", "bot@test"}},
      {"a line break in the sender", {"-install", "smtp.test", "bot@test\nX: y"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseMailerCommand(c.args).IsOk());
  }
}

}  // namespace
