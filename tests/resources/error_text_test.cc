/*
 * Appends a run of messages, empty ones among them, and checks that the separator stands only
 * between two non-empty ones.
 */
#include "resources/error_text.h"

#include <gtest/gtest.h>

namespace {

TEST(AppendErrorMessageTest, JoinsWithTheSeparatorAndSkipsEmptyMessages) {
  CString text;
  AppendErrorMessage("<BR>", "", text);
  EXPECT_EQ(text, "");  // no leading separator
  AppendErrorMessage("<BR>", "first", text);
  AppendErrorMessage("<BR>", "", text);
  AppendErrorMessage("<BR>", "second", text);
  EXPECT_EQ(text, "first<BR>second");
}

}  // namespace
