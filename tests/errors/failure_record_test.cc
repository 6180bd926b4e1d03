/*
 * Checks how a render failure is turned into a log line and how its place in the template is found
 * again. The log line is built from its arguments alone, with the time passed in, so the expected
 * text is exact. The record is stateful: Reset names the template and settings, Note ties a
 * message to an element's position, and later lookups search by message text. Settings come from
 * two strings that may be null.
 */
#include "errors/failure_record.h"

#include <gtest/gtest.h>

#include <string>

#include "collections/inserted_text.h"

namespace {

// 2027-01-02T09:30:00Z
constexpr std::time_t kWhen = 1798882200;

TEST(FailureRecordTest, TheLogLineIsOneLineOfPlainText) {
  struct Case {
    const char* name;
    std::string template_path;
    CSourcePosition position;
    std::string error_text;
    std::string expected;  // after "tabloom: 2027-01-02T09:30:00Z "
  };
  // The column is left out of the line: {12, 3} gives ":12:". A backslash is itself written as
  // \x5C, so a literal one cannot be mistaken for the start of an escape.
  const Case kCases[] = {
      {"place, code and message",
       "/site/a.html",
       {12, 3},
       "No row.",
       "/site/a.html:12: code 100: No row."},
      {"no template, no line", "", {}, "No template.", "-: code 100: No template."},
      {"the first message only", "t", {1, 1}, "one<BR>two", "t:1: code 100: one"},
      {"empty parts before it are skipped", "t", {1, 1}, "<BR><BR>three", "t:1: code 100: three"},
      {"escaping read back",
       "t",
       {1, 1},
       "x &lt;Q A=&quot;&amp;&quot; &gt;",
       "t:1: code 100: x <Q A=\"&\" >"},
      {"control characters and backslashes shown",
       "t",
       {1, 1},
       "a\nb\r\x1b\\c\x7f",
       "t:1: code 100: a\\x0Ab\\x0D\\x1B\\x5Cc\\x7F"},
      {"a line feed in the path", "a\nb", {2, 1}, "m", "a\\x0Ab:2: code 100: m"},
      {"bytes above 127 kept", "t", {1, 1}, "caf\xC3\xA9", "t:1: code 100: caf\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        FormatFailureLine(kWhen, c.template_path, c.position, 100, c.error_text, "<BR>").str(),
        "tabloom: 2027-01-02T09:30:00Z " + c.expected + "\n");
  }
  // The marks put around an inserted value must not reach the log: only "{v}" is left after the
  // "x".
  const std::string marked = MarkInsertedValue("{v}").str();
  const std::string line = FormatFailureLine(kWhen, "t", {}, 0, "x" + marked, "<BR>").str();
  EXPECT_EQ(line, "tabloom: 2027-01-02T09:30:00Z t: code 0: x{v}\n");
  // Each line feed becomes the four bytes \x0A, so 10000 of them would need 40000. The limit
  // therefore has to hold for the escaped text, and the cut must still leave the closing line
  // feed.
  const std::string long_line =
      FormatFailureLine(kWhen, "t", {}, 0, std::string(10000, '\n'), "<BR>").str();
  EXPECT_LT(long_line.size(), kMaxLoggedTextBytes + 100);
  EXPECT_EQ(long_line.find('\n'), long_line.size() - 1);
}

TEST(FailureRecordTest, TheFirstMessageShownNamesThePlace) {
  CFailureRecord record;
  record.Reset("/site/a.html", CFailureSettings{});
  CTemplateElement early(CString("x"));
  early.SetPosition({3, 1});
  CTemplateElement later(CString("y"));
  later.SetPosition({7, 5});
  record.Note(later, "second message");
  record.Note(early, "first message");
  EXPECT_EQ(record.FirstPositionIn("first message<BR>second message").line, 3u);
  EXPECT_EQ(record.FirstPositionIn("second message").line, 7u);
  EXPECT_FALSE(record.FirstPositionIn("another").IsKnown());
  // An element the renderer made has no place: the element it is at stands in.
  record.SetCurrentPosition({9, 2});
  record.SetCurrentPosition({});
  record.Note(CTemplateElement(CString("z")), "made");
  EXPECT_EQ(record.FirstPositionIn("made").line, 9u);
  EXPECT_EQ(record.LocationPrefix(early).str(), "");
  record.Reset("/site/<b>.html", CFailureSettings{.show_locations = true});
  // The prefix escapes the path for HTML, unlike the log line, which reads escapes back.
  EXPECT_EQ(record.LocationPrefix(early).str(), "/site/&lt;b&gt;.html:3: ");
  EXPECT_EQ(record.LocationPrefix(CTemplateElement(CString("z"))).str(), "");
  EXPECT_FALSE(record.FirstPositionIn("first message").IsKnown()) << "a reset forgets the notes";
}

// Matching is case-sensitive, null means off, and "yes" does not switch on appending.
TEST(FailureRecordTest, SettingsAreOnForTheirExactWordsOnly) {
  EXPECT_TRUE(ReadFailureSettings("yes", nullptr).show_locations);
  EXPECT_FALSE(ReadFailureSettings("YES", nullptr).show_locations);
  EXPECT_FALSE(ReadFailureSettings(nullptr, nullptr).show_locations);
  EXPECT_TRUE(ReadFailureSettings(nullptr, "append").append_log);
  EXPECT_FALSE(ReadFailureSettings(nullptr, "yes").append_log);
}

}  // namespace
