#include "db/odbc_environment.h"

#include <gtest/gtest.h>

TEST(OdbcEnvironmentTest, AllocatesOnFirstUseOnceAndWithoutErrorText) {
  const COdbcEnvironment env;
  EXPECT_FALSE(env.IsAllocated());  // a page without database work never pays for it
  const SQLHENV handle = env.GetHandle();
  EXPECT_NE(handle, nullptr);
  EXPECT_TRUE(env.IsAllocated());
  EXPECT_EQ(env.GetHandle(), handle);
  EXPECT_TRUE(env.GetErrorText().IsEmpty());
}
