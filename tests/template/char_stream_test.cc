/*
 * Checks the reading position and the failed state of a character stream over text in memory. The
 * tests take bytes in different ways, then compare what was taken since a mark, what is left, and
 * whether the stream failed. The point to keep in mind is that a method's result and the failed
 * state are separate: a chunk cut short succeeds on a stream that has failed, and a lenient run
 * returns false on one that has not.
 */
#include "template/char_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(CharStreamTest, LookingAtTheEndFailsTheStreamForGood) {
  CCharStream stream("ab");
  char c = '?';
  ASSERT_TRUE(stream.Peek(1, c));
  EXPECT_EQ(c, 'b');
  // Offset 2 is just past the two bytes. The takes that follow show that this left the stream
  // usable and the position where it was.
  EXPECT_FALSE(stream.Peek(2, c));
  ASSERT_TRUE(stream.Take(c));
  ASSERT_TRUE(stream.Take(c));
  EXPECT_EQ(c, 'b');
  // Taking the last byte does not fail the stream: it can still be put back.
  stream.PutBack();
  ASSERT_TRUE(stream.Look(c));
  EXPECT_EQ(c, 'b');
  ASSERT_TRUE(stream.Take(c));
  EXPECT_FALSE(stream.IsFailed());
  // Peeking at the end does not fail it either.
  EXPECT_FALSE(stream.Peek(0, c));
  EXPECT_FALSE(stream.IsFailed());

  // Both bytes are taken here, so Look finds the end. Unlike Peek it fails the stream, and from
  // then on PutBack cannot bring it back.
  EXPECT_FALSE(stream.Look(c));
  EXPECT_TRUE(stream.IsFailed());
  stream.PutBack();  // does nothing on a failed stream
  EXPECT_FALSE(stream.Take(c));
  EXPECT_FALSE(stream.Peek(0, c));
  // A mark can still be set after the failure; the empty text at the end shows that none of the
  // three calls moved the position.
  const char* mark = stream.Mark();
  EXPECT_FALSE(stream.TakeRun('x', false));
  EXPECT_FALSE(stream.TakeRunOrRest('x'));
  EXPECT_FALSE(stream.TakeChunk(4, 'x'));
  EXPECT_EQ(stream.TakenSince(mark), "");
}

TEST(CharStreamTest, ChunkStopsAtTheLimitTheDelimiterOrTheEnd) {
  struct Case {
    const char* name;
    const char* input;
    bool result;
    const char* taken;
    bool failed;
  };
  // With a limit of 4, "<!--x" gives four bytes and leaves the 'x'. "<!-" gives its three bytes
  // and true, yet the stream has failed, so a caller must check both; false comes when the end is
  // met before a byte was taken.
  const Case kCases[] = {
      {"limit", "<!--x", true, "<!--", false},
      {"delimiter", "<!\n--", true, "<!", false},
      {"empty before the delimiter", "\nx", true, "", false},
      {"cut short by the end", "<!-", true, "<!-", true},
      {"nothing left", "", false, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CCharStream stream(c.input);
    const char* mark = stream.Mark();
    EXPECT_EQ(stream.TakeChunk(4, '\n'), c.result);
    EXPECT_EQ(stream.TakenSince(mark), c.taken);
    EXPECT_EQ(stream.IsFailed(), c.failed);
  }
}

TEST(CharStreamTest, RunsStopAtTheDelimiterAndOnlyTheStrictOneFailsAtTheEnd) {
  struct Case {
    const char* name;
    const char* input;
    bool through;
    bool result;
    const char* taken;
    const char* rest;
  };
  const Case kCases[] = {
      {"stops before", "abc<d", false, true, "abc", "<d"},
      {"takes it too", "abc<d", true, true, "abc<", "d"},
      {"empty run before the delimiter", "<d", false, true, "", "<d"},
      {"no delimiter: everything", "abc", false, false, "abc", ""},
      {"empty input", "", true, false, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CCharStream strict(c.input);
    const char* mark = strict.Mark();
    EXPECT_EQ(strict.TakeRun('<', c.through), c.result);
    EXPECT_EQ(strict.TakenSince(mark), c.taken);
    EXPECT_EQ(strict.IsFailed(), !c.result) << "running into the end fails";
    EXPECT_EQ(strict.Rest(), c.rest);

    // The lenient run has no way to take the delimiter too, so those cases end here.
    if (c.through) continue;
    CCharStream lenient(c.input);
    mark = lenient.Mark();
    // The result still tells whether the delimiter was found: for "abc" it is false although the
    // stream goes on.
    EXPECT_EQ(lenient.TakeRunOrRest('<'), c.result);
    EXPECT_EQ(lenient.TakenSince(mark), c.taken);
    EXPECT_FALSE(lenient.IsFailed()) << "reaching the end does not";
    EXPECT_EQ(lenient.Rest(), c.rest);
  }
}

TEST(CharStreamTest, TakeWhileLeavesTheFirstByteThatFailsTheTest) {
  // True means the byte is taken, so the run ends before the first space or '>'.
  const auto not_space_or_bracket = [](char c) { return c != ' ' && c != '>'; };
  struct Case {
    const char* name;
    const char* input;
    bool result;
    const char* taken;
    const char* rest;
  };
  const Case kCases[] = {
      {"stops before white space", "ab cd", true, "ab", " cd"},
      {"terminator first", ">x", true, "", ">x"},
      {"quotes are ordinary", "a\"'b>", true, "a\"'b", ">"},
      {"no terminator: everything, and failed", "abc", false, "abc", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CCharStream stream(c.input);
    const char* mark = stream.Mark();
    EXPECT_EQ(stream.TakeWhile(not_space_or_bracket), c.result);
    EXPECT_EQ(stream.TakenSince(mark), c.taken);
    EXPECT_EQ(stream.IsFailed(), !c.result);
    EXPECT_EQ(stream.Rest(), c.rest);
  }
}

}  // namespace
