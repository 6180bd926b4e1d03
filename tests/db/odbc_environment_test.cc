#include "db/odbc_environment.h"

#include <gtest/gtest.h>

#include "db/db_test_support.h"

namespace {

TEST(OdbcEnvironmentTest, AllocatesOnFirstUseOnceAndWithoutErrorText) {
  const COdbcEnvironment env;
  EXPECT_FALSE(env.IsAllocated());  // a page without database work never pays for it
  const SQLHENV handle = env.GetHandle();
  EXPECT_NE(handle, nullptr);
  EXPECT_TRUE(env.IsAllocated());
  EXPECT_EQ(env.GetHandle(), handle);
  EXPECT_TRUE(env.GetErrorText().IsEmpty());
}

int g_failedAllocations = 0;

// The driver manager's SQLAllocEnv fails only when memory runs out; this plays that failure.
SQLRETURN FailingAllocEnv(SQLHENV* handle) {
  ++g_failedAllocations;
  *handle = SQL_NULL_HENV;
  return SQL_ERROR;
}

TEST(OdbcEnvironmentTest, AFailedAllocationIsTriedOnceAndGivesResourceString38) {
  const CScopedResourceStrings strings(kTestResourceStrings);
  g_failedAllocations = 0;
  const COdbcEnvironment env(&FailingAllocEnv);
  EXPECT_EQ(env.GetErrorText(), "");  // nothing has been tried yet
  EXPECT_EQ(env.GetHandle(), nullptr);
  EXPECT_EQ(env.GetErrorText(), "no ODBC environment");
  EXPECT_EQ(env.GetHandle(), nullptr);
  EXPECT_FALSE(env.IsAllocated());
  EXPECT_EQ(g_failedAllocations, 1);  // one request, one attempt
}

}  // namespace
