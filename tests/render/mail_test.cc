// The mail tag with a fake runner: the mailer's argument lists, the message file and its
// lifetime, and the values that stop a mail.
#include "render/mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "support/stream_capture.h"

namespace {

namespace fs = std::filesystem;

using CArgv = std::vector<std::string>;

// MESSAGE has to stay last, because MessageOf() replaces the text through back(). The five header
// values are all present, so the line break test can spoil each in turn.
const CMailAttributes kPlainMail = {
    {"SERVER", "mail.example.test:25"},  {"SENDER", "bot@example.test"},
    {"RECIPIENT", "owner@example.test"}, {"SUBJECT", "Order 7"},
    {"FROM", "shop@example.test"},       {"MESSAGE", "Hello"}};

// What `run` writes on standard error.
template <class F>
std::string CaptureErrors(F&& run) {
  CStreamCapture capture;
  // Swapping the stdio pointer catches what is written through `stderr` in this process; output
  // sent straight to descriptor 2 would bypass it.
  std::FILE* const saved = stderr;
  stderr = capture.Get();
  run();
  // Put back before the text is read, so that later messages of the test program go to the real
  // stream again.
  stderr = saved;
  return capture.Text();
}

// Each test works in a scratch folder as its current directory, where the message file is
// written, and records what the mailer would have seen: the argument lists, and at the second
// call the message file's text and the folder's files.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook runs inside the fake call, after that call was added to `calls`, so a size of 2
    // means the send. A test that mails several times has to clear `calls` first, or the count
    // passes 2 and nothing is recorded.
    runner_.on_run = [this](const CArgv& argv) {
      if (runner_.calls.size() != 2) return;
      // The file must be read now: it is removed before Send() returns. In the second call argv[1]
      // is its name, while in the first it is "-install".
      message_ = ReadWholeFile(argv.at(1));
      files_at_send_ = FileNamesIn(".");
    };
  }
  void Send(const CMailAttributes& attributes) {
    SendNotificationMail(CurrentResourceStrings(), MailTag(attributes), runner_);
  }
  // The message file of a mail with `text` and, when not empty, the head file `head`.
  std::string MessageOf(const std::string& text, const std::string& head_name = "") {
    CMailAttributes attributes = kPlainMail;
    // Replaces the MESSAGE value, the last entry of the copied list.
    attributes.back().second = text;
    if (!head_name.empty()) attributes.push_back({"HEADFILE", head_name});
    // Both are cleared so that the hook sees this mail's send as call 2, and so that text from an
    // earlier mail cannot pass for this one's.
    runner_.calls.clear();
    message_.clear();
    Send(attributes);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_EQ(runner_.calls.size(), 2u);
    return message_;
  }

  // The order of these members matters: `cwd_` takes the path of `scratch_`, so the folder must be
  // constructed first, and it is destroyed after `cwd_`.
  CScratchDir scratch_;
  const CScopedCurrentDir cwd_{scratch_.Path()};
  const CScopedResourceStrings strings_{kMailResourceStrings, CScopedResourceStrings::kNone};
  CFakeProcessRunner runner_;
  std::string message_;
  std::vector<std::string> files_at_send_;
};

TEST_F(MailTest, MailerIsRunTwiceWithTheArgumentListsInOrder) {
  Send(kPlainMail);
  ASSERT_EQ(runner_.calls.size(), 2u);
  // The first call hands over the server and the sender, the second sends the file. The sender is
  // not repeated in the second list.
  EXPECT_EQ(runner_.calls[0],
            (CArgv{"blat", "-install", "mail.example.test:25", "bot@example.test"}));
  // The name has a random part, so it is taken from the call itself and then checked against its
  // pattern.
  const std::string file = runner_.calls[1].at(1);
  EXPECT_EQ(runner_.calls[1], (CArgv{"blat", file, "-s", "Order 7", "-i", "shop@example.test", "-t",
                                     "owner@example.test", "-q"}));
  // A name of this request's own in the working directory, not a shared one.
  EXPECT_TRUE(std::regex_match(
      file, std::regex("notify-" + std::to_string(::getpid()) + "-[0-9a-f]{16}\\.txt")))
      << file;
  // The folder holds the message file and nothing else while the mailer runs, and is empty once
  // the call has returned.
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
  // Without a FROM, or with an empty one, the sender takes its place after -i. A value keeps its
  // position in the list whatever it looks like: a subject "-t" still follows -s, and shell
  // characters such as $(id) arrive unchanged.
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
    // The hook and the indexes below count from the start of one mail, so the calls of the
    // previous row have to go.
    runner_.calls.clear();
    Send(c.attributes);
    ASSERT_EQ(runner_.calls.size(), 2u);
    EXPECT_EQ(runner_.calls[0], c.install);
    const CArgv& send = runner_.calls[1];
    // The random file name is compared with itself; what this line checks is the number, order and
    // values of the other arguments.
    EXPECT_EQ(send, (CArgv{"blat", send.at(1), "-s", c.send_values[0], "-i", c.send_values[1], "-t",
                           c.send_values[2], "-q"}));
  }
}

TEST_F(MailTest, NoMailAndNoFileWithoutServerSenderOrRecipient) {
  const std::string kMarkedEmpty = MarkInsertedValue("").str();
  // The first three rows each lack one of the required attributes, the others have an empty
  // recipient. In the last row a usable second RECIPIENT does not make up for the empty first one.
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
    // Not even the -install call may happen, so a refused mail does not touch the mailer's stored
    // settings.
    EXPECT_TRUE(runner_.calls.empty());
    EXPECT_TRUE(FileNamesIn(".").empty());
  }
}

TEST_F(MailTest, LineBreakInAHeaderValueSendsNothing) {
  const char* kHeaderValues[] = {"SERVER", "SENDER", "RECIPIENT", "SUBJECT", "FROM"};
  // The NUL is built with a count because the literal "\0" would convert to an empty string. It
  // belongs with the line breaks here since a program argument ends at its first NUL.
  const std::string kBreaks[] = {"\n", "\r", "\r\n", std::string(1, '\0')};
  for (const char* name : kHeaderValues) {
    for (const std::string& line_break : kBreaks) {
      SCOPED_TRACE(std::string(name) + " with byte " + std::to_string(line_break[0]));
      CMailAttributes attributes = kPlainMail;
      // Bound by reference, so that the assignment changes this round's copy; kPlainMail stays as
      // it was for the next one.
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
  // In these literals "\\n" is two characters, a backslash and an n. In "a\\\\nb" the first
  // backslash is followed by another, so both are kept and reading goes on at the n, which is then
  // an ordinary letter. Other pairs, such as the \t in C:\temp, are not escapes.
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
  // A line of 5000 bytes, and a NUL followed by more text, would expose a copy made through a
  // short line buffer or with C string functions.
  const std::string kLongLine(5000, 'L');
  const std::string kBinary("a\0b\r\n", 5);
  scratch_.Write("no_end.txt", "Head 1\nHead 2");
  scratch_.Write("with_end.txt", "Head 1\nHead 2\n");
  scratch_.Write("empty.txt", "");
  scratch_.Write("long.txt", kLongLine + "\n" + kBinary);
  fs::create_directory(scratch_.File("folder"));
  struct Case {
    std::string head;
    std::string expected;
  };
  // Two line ends follow the head file whether or not it ends with one: "Head 2" is followed by
  // one empty line, "Head 2\n" by two. A file that is empty, missing or a folder adds nothing, not
  // even those line ends, and the mail is still sent.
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
  // The whole name, an absolute path, and a name with just its middle from outside: one inserted
  // part is enough to keep the file closed.
  const std::string kNames[] = {
      MarkInsertedValue("secret.txt").str(),
      MarkInsertedValue(scratch_.File("secret.txt")).str(),
      "sec" + MarkInsertedValue("ret").str() + ".txt",
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(UnmarkInsertedValues(name).str());
    // The mail itself still goes out, without the head; MessageOf() also checks that both calls
    // were made.
    EXPECT_EQ(MessageOf("Body", name), "Body");
  }
  // The template's own name is opened.
  EXPECT_EQ(MessageOf("Body", "secret.txt"), "password=hunter2\n\n\nBody");
}

// The text's escapes are turned after the head file, whose bytes stay as they are; a value the
// request put into the text leaves it unmarked, its own backslashes read as the text's.
TEST_F(MailTest, OnlyTheMessageTextsEscapesAreTurned) {
  // The file holds C:\new\n as typed, then one real line end. Turning escapes in the joined text
  // would break the path at its \n, so the order of the two steps shows in the result.
  scratch_.Write("head.txt", "C:\\new\\n\n");
  EXPECT_EQ(MessageOf("a\\nb", "head.txt"), "C:\\new\\n\n\n\na\nb");
  // The value's own backslash and n become a line end as the template's do, while the braces and
  // the escape byte 0x1B come through unchanged.
  EXPECT_EQ(MessageOf("x " + MarkInsertedValue("{v}\\n\x1B").str() + " \\n"), "x {v}\n\x1B \n");
}

TEST_F(MailTest, MessageFileIsRemovedWhateverTheMailerDoes) {
  struct Case {
    const char* name;
    // Indexes of the calls that cannot start: 0 is -install, 1 is the send.
    std::set<int> failing_calls;
    int exit_code;
  };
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
    // Cleared so that the file list of an earlier row cannot stand in for this one.
    files_at_send_.clear();
    (void)CaptureErrors([&] { Send(kPlainMail); });
    // The second call is made whatever became of the first, with the file still there.
    ASSERT_EQ(runner_.calls.size(), 2u);
    // The hook records the files also when the call then fails to start, which is why the rows
    // with index 1 expect the file here as well.
    EXPECT_EQ(files_at_send_, (std::vector<std::string>{runner_.calls[1].at(1)}));
    EXPECT_TRUE(FileNamesIn(".").empty());
  }
}

TEST_F(MailTest, EachMailWritesAFileOfItsOwn) {
  Send(kPlainMail);
  Send(kPlainMail);
  ASSERT_EQ(runner_.calls.size(), 4u);
  // Of the four calls, 1 and 3 are the sends. Both names carry the same process id, so the random
  // part alone has to tell them apart.
  EXPECT_NE(runner_.calls[1].at(1), runner_.calls[3].at(1));
}

TEST_F(MailTest, MessageFileIsReadableByOurUserOnly) {
  mode_t mode = 0;
  // Replaces the hook from SetUp(). The mode is taken during the send because the file is gone
  // afterwards; if the hook never found it, `mode` stays 0 and the regular file check fails.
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
  // On Linux a process may stay in a directory that has been removed, and creating a file there
  // fails with ENOENT. The folder is removed through its path under `scratch_`, since "gone" would
  // now be looked up inside itself.
  fs::current_path("gone");
  fs::remove(scratch_.File("gone"));
  const std::string log = CaptureErrors([&] { Send(kPlainMail); });
  // The -install call is missing too, which shows that the file is written before the mailer is
  // first started.
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_EQ(log, "tabloom: mail not sent: its message file cannot be written: " +
                     std::string(std::strerror(ENOENT)) + "\n");
}

// The page says nothing of the mail; the request's log (standard error) gets one line when a
// mailer call failed, with the mailer's own reason where it gave one.
TEST_F(MailTest, AFailedMailerCallIsOneLineOnStandardError) {
  const std::string kRefused = "blat: mail not sent to smtp://mail.example.test:25: refused\n";
  const std::string kNoSettings = "blat: cannot create /var/www/.config: Permission denied\n";
  const std::string kNotStored = " (the mail server and sender were not stored before: ";
  struct Case {
    const char* name;
    // The keys in these three members are call indexes, 0 for -install and 1 for the send. A call
    // without an entry starts, exits with 0 and prints nothing.
    std::set<int> failing_to_start;
    std::map<int, int> exit_codes;
    std::map<int, std::string> error_texts;
    std::string expected;
  };
  const Case kCases[] = {
      {"both calls succeed: nothing", {}, {}, {}, ""},
      {"the send fails: its reason",
       {},
       {{1, 1}},
       {{1, kRefused}},
       "tabloom: mail not sent: blat: mail not sent to smtp://mail.example.test:25: refused\n"},
      {"the settings call fails too: the cause is named",
       {},
       {{0, 1}, {1, 1}},
       {{0, kNoSettings}, {1, "blat: no file /var/www/.config/tabloom/blat.conf\n"}},
       "tabloom: mail not sent: blat: no file /var/www/.config/tabloom/blat.conf" + kNotStored +
           "blat: cannot create /var/www/.config: Permission denied)\n"},
      {"only the settings call fails: sent by what was stored before",
       {},
       {{0, 1}},
       {{0, kNoSettings}},
       "tabloom: mail sent by the mail server and sender stored before, as these were not "
       "stored: blat: cannot create /var/www/.config: Permission denied\n"},
      {"the mailer cannot start", {0, 1}, {}, {}, "tabloom: mail not sent: cannot start blat\n"},
      {"no reason given: the status says it, or the signal",
       {},
       {{0, 137}, {1, 3}},
       {},
       "tabloom: mail not sent: blat ended with status 3" + kNotStored +
           "blat was ended by signal 9)\n"},
      {"the reason's first line, its control characters shown",
       {},
       {{1, 1}},
       {{1, "blat: \x1b[31mred\r\tx\nsecond line\n"}},
       "tabloom: mail not sent: blat: ?[31mred??x\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_.calls.clear();
    runner_.calls_failing_to_start = c.failing_to_start;
    runner_.exit_codes = c.exit_codes;
    runner_.error_texts = c.error_texts;
    EXPECT_EQ(CaptureErrors([&] { Send(kPlainMail); }), c.expected);
    // Two calls in every row: a failed -install does not keep the send from being tried.
    EXPECT_EQ(runner_.calls.size(), 2u);
  }
}

// Requests killed while their mailer ran leave their message files; the next request that
// writes one removes those older than an hour, and no other file.
TEST_F(MailTest, StaleMessageFilesAreRemovedByTheNextMail) {
  const auto age = [](const std::string& name, std::chrono::seconds back) {
    const std::string path = name;
    // The unnamed stream is closed at the end of this statement. That has to happen before the
    // time is set, as writing the text out later would make the file look new again.
    std::ofstream(path) << "old mail";
    fs::last_write_time(path, fs::file_time_type::clock::now() - back);
  };
  const std::chrono::seconds kHour(3600);
  // The margins around the hour leave room for a slow run: the file to be kept would need two more
  // minutes to become stale.
  age("notify-4242-0123456789abcdef.txt", kHour + std::chrono::seconds(60));   // stale
  age("notify-7-fedcba9876543210.txt", 30 * kHour);                            // stale
  age("notify-4343-0123456789abcdef.txt", kHour - std::chrono::seconds(120));  // running
  // This and the next rows each miss the pattern in one respect: upper-case digits, a process id
  // that is no number, 15 digits instead of 16, no id at all, another name. Their age alone must
  // not get them removed.
  age("notify-4242-0123456789ABCDEF.txt", 2 * kHour);                          // not a name we make
  age("notify-x-0123456789abcdef.txt", 2 * kHour);
  age("notify-1-0123456789abcde.txt", 2 * kHour);
  age("notify.txt", 2 * kHour);
  age("other.txt", 2 * kHour);
  // The name fits and the age is set to two hours, but it is a folder, and only regular files may
  // be removed.
  fs::create_directory("notify-5-0123456789abcdef.txt");
  fs::last_write_time("notify-5-0123456789abcdef.txt",
                      fs::file_time_type::clock::now() - 2 * kHour);
  // The link's name fits and its target is two hours old, so a check that followed links would
  // take it for a stale file. Both the link and other.txt have to remain.
  fs::create_symlink("other.txt", "notify-6-0123456789abcdef.txt");

  std::vector<std::string> during;
  // Runs at both calls and overwrites the list, so what remains is the folder as the send saw it.
  runner_.on_run = [&during](const CArgv&) { during = FileNamesIn("."); };
  Send(kPlainMail);
  const std::string own = runner_.calls.at(1).at(1);
  // Written in sorted order because it is compared directly with what FileNamesIn() returns.
  const std::vector<std::string> kKept = {"notify-1-0123456789abcde.txt",
                                          "notify-4242-0123456789ABCDEF.txt",
                                          "notify-4343-0123456789abcdef.txt",
                                          "notify-5-0123456789abcdef.txt",
                                          "notify-6-0123456789abcdef.txt",
                                          "notify-x-0123456789abcdef.txt",
                                          "notify.txt",
                                          "other.txt"};
  std::vector<std::string> expected_during = kKept;
  expected_during.push_back(own);
  // Where this mail's own file belongs depends on the process id in its name, so the list is
  // sorted after it was added.
  std::sort(expected_during.begin(), expected_during.end());
  // The stale files are gone while the mailer runs, so the clean-up happens before the send and
  // not after it.
  EXPECT_EQ(during, expected_during);
  EXPECT_EQ(FileNamesIn("."), kKept);
}

}  // namespace
