#include "template/char_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CharStreamTest, LookingAtTheEndFailsTheStreamForGood) {
  CCharStream stream("ab");
  char c = '?';
  ASSERT_TRUE(stream.Take(c));
  ASSERT_TRUE(stream.Take(c));
  EXPECT_EQ(c, 'b');
  // Taking the last byte does not fail the stream: it can still be put back.
  stream.PutBack();
  ASSERT_TRUE(stream.Look(c));
  EXPECT_EQ(c, 'b');
  ASSERT_TRUE(stream.Take(c));
  EXPECT_FALSE(stream.IsFailed());

  EXPECT_FALSE(stream.Look(c));
  EXPECT_TRUE(stream.IsFailed());
  stream.PutBack();  // does nothing on a failed stream
  EXPECT_FALSE(stream.Take(c));
  CString out;
  EXPECT_FALSE(stream.ReadRun('x', false, out));
  EXPECT_FALSE(stream.ReadChunk(4, 'x', out));
  EXPECT_TRUE(out.IsEmpty());
}

TEST(CharStreamTest, ChunkStopsAtTheLimitTheDelimiterOrTheEnd) {
  struct Case {
    const char* name;
    const char* input;
    bool result;
    const char* out;
    bool failed;
  };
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
    CString out;
    EXPECT_EQ(stream.ReadChunk(4, '\n', out), c.result);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(stream.IsFailed(), c.failed);
  }
}

}  // namespace
