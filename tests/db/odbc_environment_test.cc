#include "db/odbc_environment.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "db/db_test_support.h"
#include "db/odbc_error.h"
#include "support/sanitizer_build.h"

namespace {

TEST(OdbcEnvironmentTest, AllocatesOnFirstUseOnceAndWithoutFailure) {
  const COdbcEnvironment env;
  EXPECT_FALSE(env.IsAllocated());  // a page without database work never pays for it
  const SQLHENV handle = env.GetHandle();
  EXPECT_NE(handle, nullptr);
  EXPECT_TRUE(env.IsAllocated());
  EXPECT_EQ(env.GetHandle(), handle);
  EXPECT_FALSE(env.HasFailed());
}

int g_failedAllocations = 0;

// The driver manager's SQLAllocEnv fails only when memory runs out; this plays that failure.
SQLRETURN FailingAllocEnv(SQLHENV* handle) {
  ++g_failedAllocations;
  *handle = SQL_NULL_HENV;
  return SQL_ERROR;
}

TEST(OdbcEnvironmentTest, AFailedAllocationIsTriedOnceAndReported) {
  g_failedAllocations = 0;
  const COdbcEnvironment env(&FailingAllocEnv);
  EXPECT_FALSE(env.HasFailed());  // nothing has been tried yet
  EXPECT_EQ(env.GetHandle(), nullptr);
  EXPECT_TRUE(env.HasFailed());
  EXPECT_EQ(env.GetHandle(), nullptr);
  EXPECT_FALSE(env.IsAllocated());
  EXPECT_EQ(g_failedAllocations, 1);  // one request, one attempt
}

// The SQLite driver opens the driver manager's installer library at every connect and closes it
// at disconnect, losing what that library had allocated (about 4 KB a connect): a FastCGI
// worker that connects anew for its requests would grow without end unless the library stays
// loaded for the life of the process.
TEST(OdbcEnvironmentTest, ConnectingAgainAndAgainDoesNotGrowTheHeap) {
  if (kSanitizedBuild) GTEST_SKIP() << "the sanitizer's allocator keeps books of its own";
  OdbcTestConfig();
  const COdbcEnvironment env;
  ASSERT_NE(env.GetHandle(), nullptr);
  const auto connect_once = [&env] {
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_TRUE(OdbcSucceeded(SQLAllocConnect(env.GetHandle(), &dbc)));
    SQLCHAR dsn[] = "Default";
    ASSERT_TRUE(OdbcSucceeded(SQLConnect(dbc, dsn, SQL_NTS, nullptr, 0, nullptr, 0)));
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
  };
  for (int i = 0; i < 20; ++i) connect_once();  // the caches that are meant to stay
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 500; ++i) connect_once();
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after > before ? after - before : 0, 64u * 1024) << "500 connects";
}

}  // namespace
