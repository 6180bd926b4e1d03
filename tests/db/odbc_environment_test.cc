#include "db/odbc_environment.h"

#include <gtest/gtest.h>

TEST(OdbcEnvironmentTest, AllocatesAHandleWithoutErrorText) {
  const COdbcEnvironment env;
  EXPECT_NE(env.GetHandle(), nullptr);
  EXPECT_TRUE(env.GetErrorText().IsEmpty());
}
