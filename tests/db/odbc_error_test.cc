#include "db/odbc_error.h"

#include <gtest/gtest.h>

#include "db/db_test_support.h"

namespace {

TEST(OdbcSucceededTest, OnlySuccessAndSuccessWithInfo) {
  EXPECT_TRUE(OdbcSucceeded(SQL_SUCCESS));
  EXPECT_TRUE(OdbcSucceeded(SQL_SUCCESS_WITH_INFO));
  for (int rc :
       {SQL_NO_DATA_FOUND, SQL_ERROR, SQL_INVALID_HANDLE, SQL_NEED_DATA, SQL_STILL_EXECUTING}) {
    EXPECT_FALSE(OdbcSucceeded(static_cast<SQLRETURN>(rc))) << rc;
  }
}

// Resource string 37 comes from a module that people write: only a text with exactly one
// integer conversion may serve as a format; anything else gets the code appended.
TEST(FormatReturnCodeTest, UsesResourceString37AsAFormatOnlyWhenItIsSafe) {
  struct Case {
    const char* format;
    SQLRETURN rc;
    const char* expected;
  };
  const Case kCases[] = {
      {"code %d", 100, "code 100"},
      {"<b>%i</b>", -1, "<b>-1</b>"},
      {"[%5d]", 100, "[  100]"},
      {"[%-+4d]", 1, "[+1  ]"},
      {"[%05d]", -2, "[-0002]"},
      {"code %s", 100, "code %s 100"},
      {"%n", 100, "%n 100"},
      {"%d and %d", 100, "%d and %d 100"},
      {"100%% %d", 100, "100%% %d 100"},
      {"%ld", 100, "%ld 100"},
      {"%.3d", 100, "%.3d 100"},
      {"%*d", 100, "%*d 100"},
      {"%99999d", 100, "%99999d 100"},
      {"code %", 100, "code % 100"},
      {"no conversion", 100, "no conversion 100"},
      {"", 100, "100"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    CResourceStringTable strings;
    strings.Set(kResFmtReturnCode, c.format);
    EXPECT_EQ(FormatReturnCode(strings, c.rc), c.expected);
  }
}

TEST(BuildOdbcErrorTextTest, WithoutDiagnosticRecordItIsTheCodeAndTheEscapedContext) {
  CResourceStringTable strings;
  strings.Set(kResFmtReturnCode, "<i>code %d</i>");
  EXPECT_EQ(BuildOdbcErrorText(strings, SQL_ERROR, "select '<a href=\"x\">' & 1", SQL_NULL_HENV,
                               SQL_NULL_HDBC, SQL_NULL_HSTMT),
            "<i>code -1</i> \"select '&lt;a href=&quot;x&quot;&gt;' &amp; 1\"");
  EXPECT_EQ(BuildOdbcErrorText(strings, SQL_NO_DATA_FOUND, "", SQL_NULL_HENV, SQL_NULL_HDBC,
                               SQL_NULL_HSTMT),
            "<i>code 100</i> \"\"");
}

TEST(ComposeOdbcErrorTextTest, EscapesTheMessageAndTheContext) {
  EXPECT_EQ(ComposeOdbcErrorText("near \"<\": syntax error", "a<b"),
            "near &quot;&lt;&quot;: syntax error \"a&lt;b\"");
}

}  // namespace
