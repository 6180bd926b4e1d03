/*
 * Pins how messages are appended to one text: the separator goes only between two messages that
 * aren't empty.
 */
#include "resources/error_text.h"

#include <gtest/gtest.h>

#include "resources/resource_strings.h"
#include "support/scoped_resource_strings.h"

namespace {

TEST(AppendErrorMessageTest, JoinsWithTheSeparatorAndSkipsEmptyMessages) {
  const CScopedResourceStrings strings({{kResSeparator, "<BR>"}});
  CString text;
  AppendErrorMessage("", text);
  EXPECT_EQ(text, "");  // no leading separator
  AppendErrorMessage("first", text);
  // An empty message in the middle must not double the separator.
  AppendErrorMessage("", text);
  AppendErrorMessage("second", text);
  EXPECT_EQ(text, "first<BR>second");
}

}  // namespace
