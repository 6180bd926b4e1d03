// The mail tag with a fake runner: the mailer's argument lists, the message file and its
// lifetime, and the values that stop a mail.
#include "render/mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "collections/inserted_text.h"
#include "resources/resource_strings.h"
#include "support/fake_process_runner.h"
#include "support/mail_tag.h"
#include "support/scoped_current_dir.h"
#include "support/scoped_resource_strings.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

using CArgv = std::vector<std::string>;

// MESSAGE has to stay the last entry, because MessageOf replaces the text through
// `attributes.back()`. The five other entries fill every header value, so a test that starts from
// this list sees none of the defaults.
const CMailAttributes kPlainMail = {
    {"SERVER", "mail.example.test:25"},  {"SENDER", "bot@example.test"},
    {"RECIPIENT", "owner@example.test"}, {"SUBJECT", "Order 7"},
    {"FROM", "shop@example.test"},       {"MESSAGE", "Hello"}};

// Each test works in a scratch folder as its current directory, where the message file is
// written, and records what the mailer would have seen: the argument lists, and at the second
// call the message file's text and the folder's files.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.on_run = [this](const CArgv& argv) {
      // The hook acts on the call count, and only the second call carries the message file. A test
      // that sends several mails and wants each one's text or files must clear `runner_.calls`
      // before each Send. Without that, the third call and later ones are passed over and the
      // values of the first mail stay.
      if (runner_.calls.size() != 2) return;
      // The file has to be read here, during the call, because it is gone by the time Send
      // returns.
      message_ = ReadWholeFile(argv.at(1));
      files_at_send_ = FileNamesIn(".");
    };
  }
  void Send(const CMailAttributes& attributes) {
    SendNotificationMail(MailTag(attributes), runner_);
  }
  // The message file of a mail with `text` and, when not empty, the head file `head`.
  std::string MessageOf(const std::string& text, const std::string& head_name = "") {
    CMailAttributes attributes = kPlainMail;
    // The text is set before HEADFILE is appended. The other way round, `back()` would be the head
    // file entry and its name would be overwritten with the text.
    attributes.back().second = text;
    if (!head_name.empty()) attributes.push_back({"HEADFILE", head_name});
    runner_.calls.clear();
    // Cleared so that a mail which never reaches the second call returns an empty string and not
    // the text of the mail before it.
    message_.clear();
    Send(attributes);
    // An EXPECT, since gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_EQ(runner_.calls.size(), 2u);
    return message_;
  }

  CScratchDir scratch_;
  // Declared after `scratch_` because it is built from that folder's path. Members are destroyed
  // in reverse order, so this one goes before the folder object does.
  const CScopedCurrentDir cwd_{scratch_.Path()};
  const CScopedResourceStrings strings_{kMailResourceStrings, CScopedResourceStrings::kNone};
  CFakeProcessRunner runner_;
  std::string message_;
  std::vector<std::string> files_at_send_;
};

TEST_F(MailTest, MailerIsRunTwiceWithTheArgumentListsInOrder) {
  Send(kPlainMail);
  ASSERT_EQ(runner_.calls.size(), 2u);
  EXPECT_EQ(runner_.calls[0],
            (CArgv{"blat", "-install", "mail.example.test:25", "bot@example.test"}));
  // The file name differs from mail to mail, so it is taken from the call itself and its form is
  // checked separately below.
  const std::string file = runner_.calls[1].at(1);
  EXPECT_EQ(runner_.calls[1], (CArgv{"blat", file, "-s", "Order 7", "-i", "shop@example.test", "-t",
                                     "owner@example.test", "-q"}));
  // A name of this request's own in the working directory, not a shared one.
  EXPECT_TRUE(std::regex_match(
      file, std::regex("notify-" + std::to_string(::getpid()) + "-[0-9a-f]{16}\\.txt")))
      << file;
  // The argument equals the bare name found in the working directory, so the mailer gets a
  // relative name and must run in the same folder. No second file, such as a temporary one, may
  // lie beside it.
  EXPECT_EQ(files_at_send_, (std::vector<std::string>{file}));
  EXPECT_EQ(message_, "Hello");
  EXPECT_TRUE(FileNamesIn(".").empty());
}

TEST_F(MailTest, ValuesReachTheMailerAsSingleArgumentsWithDefaults) {
  struct Case {
    const char* name;
    CMailAttributes attributes;
    CArgv install;
    CArgv send_values;  // -s, -i and -t values
  };
  // Two defaults are at work here: a missing or empty SUBJECT becomes "No Subject", and a missing
  // or empty FROM takes the SENDER. In the inserted values case, "Order " followed by a marked "7"
  // must arrive as the plain "Order 7", and FROM, which is absent, gives "bot@test" after -i.
  const Case kCases[] = {
      {"no subject and no from: the defaults",
       {{"SERVER", "smtp.test"}, {"SENDER", "bot@test"}, {"RECIPIENT", "a@test"}},
       {"blat", "-install", "smtp.test", "bot@test"},
       {"No Subject", "bot@test", "a@test"}},
      {"empty subject and from: the defaults",
       {{"SERVER", "smtp.test"},
        {"SENDER", "bot@test"},
        {"RECIPIENT", "a@test"},
        {"SUBJECT", ""},
        {"FROM", ""}},
       {"blat", "-install", "smtp.test", "bot@test"},
       {"No Subject", "bot@test", "a@test"}},
      {"quotes and spaces stay inside one argument",
       {{"SERVER", "smtp.test"},
        {"SENDER", "Shop Bot <bot@test>"},
        {"RECIPIENT", "a@test"},
        {"SUBJECT", "He said \"hi\"  twice; $(id) `x` \\"},
        {"FROM", "\"Shop\" <shop@test>"}},
       {"blat", "-install", "smtp.test", "Shop Bot <bot@test>"},
       {"He said \"hi\"  twice; $(id) `x` \\", "\"Shop\" <shop@test>", "a@test"}},
      {"names ignore case and the first of a name counts",
       {{"server", "first.test"},
        {"Server", "second.test"},
        {"sender", "bot@test"},
        {"recipient", "a@test"},
        {"Recipient", "b@test"},
        {"subject", "S"}},
       {"blat", "-install", "first.test", "bot@test"},
       {"S", "bot@test", "a@test"}},
      {"inserted values lose their marks",
       {{"SERVER", "smtp.test"},
        {"SENDER", "bot@test"},
        {"RECIPIENT", MarkInsertedValue("{who}@test").str()},
        {"SUBJECT", "Order " + MarkInsertedValue("7").str()}},
       {"blat", "-install", "smtp.test", "bot@test"},
       {"Order 7", "bot@test", "{who}@test"}},
      {"values that look like options are values",
       {{"SERVER", "-q"}, {"SENDER", "-s"}, {"RECIPIENT", "-install"}, {"SUBJECT", "-t"}},
       {"blat", "-install", "-q", "-s"},
       {"-t", "-s", "-install"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_.calls.clear();
    Send(c.attributes);
    // An ASSERT, because the lines below index both calls and would read past the end of the
    // vector if one were absent.
    ASSERT_EQ(runner_.calls.size(), 2u);
    EXPECT_EQ(runner_.calls[0], c.install);
    const CArgv& send = runner_.calls[1];
    // The file name is compared with itself through `send.at(1)`, as it cannot be known
    // beforehand. What this checks is the number of arguments, their order and the other values.
    EXPECT_EQ(send, (CArgv{"blat", send.at(1), "-s", c.send_values[0], "-i", c.send_values[1], "-t",
                           c.send_values[2], "-q"}));
  }
}

TEST_F(MailTest, NoMailAndNoFileWithoutServerSenderOrRecipient) {
  // The marks make this string longer than zero, so whether a value is empty must be judged after
  // the marks are taken off.
  const std::string kMarkedEmpty = MarkInsertedValue("").str();
  const CMailAttributes kCases[] = {
      {{"SENDER", "bot@test"}, {"RECIPIENT", "a@test"}},
      {{"SERVER", "smtp.test"}, {"RECIPIENT", "a@test"}},
      {{"SERVER", "smtp.test"}, {"SENDER", "bot@test"}},
      {{"SERVER", "smtp.test"}, {"SENDER", "bot@test"}, {"RECIPIENT", ""}, {"MESSAGE", "x"}},
      // A form field that was empty: marks around nothing.
      {{"SERVER", "smtp.test"}, {"SENDER", "bot@test"}, {"RECIPIENT", kMarkedEmpty}},
      // The first attribute counts, also when it is empty.
      {{"SERVER", "smtp.test"}, {"SENDER", "bot@test"}, {"RECIPIENT", ""}, {"RECIPIENT", "a@test"}},
  };
  for (const CMailAttributes& attributes : kCases) {
    SCOPED_TRACE(attributes.size());
    runner_.calls.clear();
    Send(attributes);
    // No call at all, which includes the -install run: the values are checked before the mailer is
    // touched, not between the two calls.
    EXPECT_TRUE(runner_.calls.empty());
    EXPECT_TRUE(FileNamesIn(".").empty());
  }
}

TEST_F(MailTest, LineBreakInAHeaderValueSendsNothing) {
  const char* kHeaderValues[] = {"SERVER", "SENDER", "RECIPIENT", "SUBJECT", "FROM"};
  // The zero byte needs the count constructor, since the literal "\0" would convert to an empty
  // string and test nothing. It belongs with the line breaks because a program argument ends at
  // its first zero byte, so the rest of the value would be lost on the way.
  const std::string kBreaks[] = {"\n", "\r", "\r\n", std::string(1, '\0')};
  for (const char* name : kHeaderValues) {
    for (const std::string& line_break : kBreaks) {
      // Only the first byte is shown, as a number: 10 for "\n", 13 for both "\r" and "\r\n", and 0
      // for the zero byte.
      SCOPED_TRACE(std::string(name) + " with byte " + std::to_string(line_break[0]));
      CMailAttributes attributes = kPlainMail;
      for (auto& [attribute, value] : attributes) {
        // Arriving the way an attack would: inside a form value.
        if (attribute == name) {
          value = MarkInsertedValue("x@test" + line_break + "Bcc: victim@test").str();
        }
      }
      runner_.calls.clear();
      Send(attributes);
      EXPECT_TRUE(runner_.calls.empty());
      EXPECT_TRUE(FileNamesIn(".").empty());
    }
  }
  // The message text is the body, where line breaks belong.
  EXPECT_EQ(MessageOf("one\ntwo\r\nthree"), "one\ntwo\r\nthree");
}

TEST_F(MailTest, MessageTextTurnsBackslashNIntoLineEnds) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // In these literals "\\n" is two characters, a backslash and an n, and "\n" is a real line end.
  // The third case is a, backslash, backslash, n, b: the first backslash is followed by another,
  // so both are kept and reading goes on at the n, which is then an ordinary letter. Reading the
  // second backslash again would wrongly turn it and the n into a line end.
  const Case kCases[] = {
      {"two lines, the second without a line end", "Line 1\\nLine 2", "Line 1\nLine 2"},
      {"backslash before another letter keeps both", "C:\\temp\\x", "C:\\temp\\x"},
      {"the character after a kept backslash is not read again", "a\\\\nb", "a\\\\nb"},
      {"a last lone backslash is kept", "end\\", "end\\"},
      {"line end last", "x\\n", "x\n"},
      {"only line ends", "\\n\\n", "\n\n"},
      {"no text", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageOf(c.text), c.expected);
  }
}

TEST_F(MailTest, HeadFileIsCopiedWholeBeforeAnEmptyLine) {
  const std::string kLongLine(5000, 'L');
  // The length is given because the text holds a zero byte: a, zero, b, carriage return and line
  // feed make 5. Without it the string would end after the "a". Together with the long line it
  // shows up a copy made through C strings or a short line buffer.
  const std::string kBinary("a\0b\r\n", 5);
  scratch_.Write("no_end.txt", "Head 1\nHead 2");
  scratch_.Write("with_end.txt", "Head 1\nHead 2\n");
  scratch_.Write("empty.txt", "");
  scratch_.Write("long.txt", kLongLine + "\n" + kBinary);
  // A folder can be opened for reading on Linux although reading from it fails, so it is a
  // different case from a missing file.
  fs::create_directory(scratch_.File("folder"));
  struct Case {
    std::string head;
    std::string expected;
  };
  // Two line ends follow the head whatever it ends with: "Head 2" gives "Head 2\n\nBody", while
  // "Head 2\n" gives three line ends before the body. When the head yields no bytes (empty,
  // missing or a folder), the separator is left out too and the mail is still sent.
  const Case kCases[] = {
      {"no_end.txt", "Head 1\nHead 2\n\nBody"},
      {"with_end.txt", "Head 1\nHead 2\n\n\nBody"},
      {scratch_.File("with_end.txt"), "Head 1\nHead 2\n\n\nBody"},
      {"empty.txt", "Body"},
      {"long.txt", kLongLine + "\n" + kBinary + "\n\nBody"},
      {"missing.txt", "Body"},
      {"folder", "Body"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(MessageOf("Body", c.head), c.expected);
  }
}

// A name the request chose would let it mail any file we can read to an address it chose.
TEST_F(MailTest, HeadFileNamedByOutsideInputIsNotOpened) {
  scratch_.Write("secret.txt", "password=hunter2\n");
  // The last name is marked only in its middle, "ret" inside "secret.txt": one inserted piece is
  // enough to refuse the whole name. The mail itself still goes out, without a head.
  const std::string kNames[] = {
      MarkInsertedValue("secret.txt").str(),
      MarkInsertedValue(scratch_.File("secret.txt")).str(),
      "sec" + MarkInsertedValue("ret").str() + ".txt",
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(UnmarkInsertedValues(name).str());
    EXPECT_EQ(MessageOf("Body", name), "Body");
  }
  // The template's own name is opened.
  EXPECT_EQ(MessageOf("Body", "secret.txt"), "password=hunter2\n\n\nBody");
}

TEST_F(MailTest, MessageFileIsRemovedWhateverTheMailerDoes) {
  struct Case {
    const char* name;
    std::set<int> failing_calls;
    int exit_code;
  };
  // The sets hold call numbers counted from zero: 0 is the -install run and 1 is the send. In the
  // cases with 1 the fake must still run the hook for a call that fails to start, or the file list
  // checked below would be empty.
  const Case kCases[] = {
      {"both calls succeed", {}, 0},           {"the mailer fails", {}, 1},
      {"the first call cannot start", {0}, 0}, {"the second call cannot start", {1}, 0},
      {"no call can start", {0, 1}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_.calls.clear();
    runner_.calls_failing_to_start = c.failing_calls;
    runner_.exit_code = c.exit_code;
    // Cleared so that the list checked below comes from this case and not from the one before.
    files_at_send_.clear();
    Send(kPlainMail);
    // The second call is made whatever became of the first, with the file still there.
    ASSERT_EQ(runner_.calls.size(), 2u);
    EXPECT_EQ(files_at_send_, (std::vector<std::string>{runner_.calls[1].at(1)}));
    EXPECT_TRUE(FileNamesIn(".").empty());
  }
}

TEST_F(MailTest, EachMailWritesAFileOfItsOwn) {
  Send(kPlainMail);
  Send(kPlainMail);
  ASSERT_EQ(runner_.calls.size(), 4u);
  // Calls 0 and 2 are the -install runs, so 1 and 3 are the two sends. Both names carry the same
  // process id, which leaves the 16 hex digits to tell them apart.
  EXPECT_NE(runner_.calls[1].at(1), runner_.calls[3].at(1));
}

TEST_F(MailTest, MessageFileIsReadableByOurUserOnly) {
  // Zero is not a regular file, so the test fails if the hook never finds the message file.
  mode_t mode = 0;
  // This replaces the hook from SetUp, so `message_` and `files_at_send_` stay empty in this test.
  runner_.on_run = [&mode](const CArgv& argv) {
    struct stat info {};
    if (argv.at(1) != "-install" && ::stat(argv.at(1).c_str(), &info) == 0) mode = info.st_mode;
  };
  Send(kPlainMail);
  EXPECT_TRUE(S_ISREG(mode));
  EXPECT_EQ(mode & 0777, 0600u);
}

TEST_F(MailTest, NoMailerRunWhenTheMessageFileCannotBeWritten) {
  // A working directory that has been removed: nothing can be created in it.
  fs::create_directory("gone");
  fs::current_path("gone");
  // Removed by its full path, because the relative name "gone" would now be looked up inside the
  // folder itself.
  fs::remove(scratch_.File("gone"));
  Send(kPlainMail);
  // Not even the -install run may happen, which holds only if the message file is written before
  // the first mailer call.
  EXPECT_TRUE(runner_.calls.empty());
}

}  // namespace
