// CDataSource, COdbcConnection and CConnectionTable against the SQLite, PostgreSQL and MariaDB
// ODBC drivers. Driver behaviours no real driver shows (identities, missing diagnostics, failing
// allocations) are played by the test ODBC driver in the lock tests.
#include "db/data_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <new>

#include "db/connection_table.h"
#include "db/db_test_support.h"
#include "db/odbc_connection.h"
#include "support/scratch_dir.h"

namespace {

using testing::StartsWith;

constexpr char kUnknownDsnMessage[] =
    "[unixODBC][Driver Manager]Data source name not found and no default driver specified";

class DataSourceTest : public DbDriverTest {
 protected:
  void SetUp() override {
    DbDriverTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateTable("accounts", "id integer");
  }
  std::string CountOnNewConnection() {
    return QueryOnNewConnection("select count(*) as n from " + table_);
  }
  std::string Insert() { return "insert into " + table_ + " values (1)"; }
};

TEST_P(DataSourceTest, ConnectsOnFirstUseAndReadsTheDriverIdentity) {
  CReadingRule rule{.single_space_is_empty = 1};
  auto data_source = MakeDataSource(CDataSource::kLockPerStatement);
  data_source->ShareReadingRule(rule);
  EXPECT_EQ(data_source->GetDeferredReading(), 0);  // nothing known before the connect
  SQLHDBC first = SQL_NULL_HDBC;
  SQLHDBC again = SQL_NULL_HDBC;
  ASSERT_EQ(data_source->GetConnection(&first), 0) << data_source->GetErrorText();
  ASSERT_EQ(data_source->GetConnection(&again), 0);
  EXPECT_EQ(first, again);
  EXPECT_EQ(data_source->GetDeferredReading(), 1);
  EXPECT_EQ(rule.single_space_is_empty, 0);  // the latest connection decides
  EXPECT_EQ(data_source->GetErrorText(), "");

  const COdbcConnection connection(env_.GetHandle(), Dsn(), User(), Password());
  EXPECT_STREQ(connection.GetDbmsName(), GetParam().dbms_name);
  EXPECT_STRNE(connection.GetDriverOdbcVersion(), "");
}

TEST_P(DataSourceTest, TransactionsCommitAndRollBackAsSeenFromAnotherConnection) {
  auto block = MakeDataSource(CDataSource::kLockForLife);
  ASSERT_EQ(block->BeginTransaction(), 0) << block->GetErrorText();
  Run(*block, Insert());
  EXPECT_EQ(CountOnNewConnection(), "0");  // not visible before the commit
  EXPECT_EQ(block->RollbackTransaction(), 0);
  EXPECT_EQ(CountOnNewConnection(), "0");
  Run(*block, Insert());
  EXPECT_EQ(block->CommitTransaction(), 0);
  EXPECT_EQ(CountOnNewConnection(), "1");
  EXPECT_EQ(block->GetErrorText(), "");
}

// How a data source ends decides what happens to its pending work; a transaction left open
// must never keep the connection (the SQLite driver refuses SQLDisconnect with one open, and
// its write lock would then block every later writer).
TEST_P(DataSourceTest, DestructionEndsThePendingTransaction) {
  struct Case {
    const char* name;
    int lock_mode;
    bool failed_block;
    bool unwinding;  // destroyed by an exception (memory ran out) that leaves its scope
    const char* count_after;
  };
  const Case kCases[] = {
      {"lock mode 0 commits", CDataSource::kLockForLife, false, false, "1"},
      {"a failed block rolls back", CDataSource::kLockForLife, true, false, "0"},
      {"a block cut short by an exception rolls back", CDataSource::kLockForLife, false, true, "0"},
      {"lock mode 1 never commits", CDataSource::kLockPerStatement, false, false, "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      auto data_source = MakeDataSource(c.lock_mode);
      ASSERT_EQ(data_source->BeginTransaction(), 0);
      Run(*data_source, Insert());
      if (c.failed_block) data_source->MarkFailedBlock();
      if (c.unwinding) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(CountOnNewConnection(), c.count_after);
    auto cleanup = MakeDataSource(CDataSource::kLockPerStatement);
    Run(*cleanup, "delete from " + table_);  // fails if a lingering connection holds a lock
  }
}

TEST_P(DataSourceTest, TheLockIsHeldForLifeInModeZeroAndPerExecutionInModeOne) {
  lock_.events.clear();  // the table's creation in SetUp
  {
    auto block = MakeDataSource(CDataSource::kLockForLife);
    EXPECT_EQ(lock_.events, std::vector<std::string>{"+" + std::string(Dsn())});
    Run(*block, Insert());
    EXPECT_EQ(lock_.events.size(), 1u);  // the block's statements run under its lock
  }
  const std::string dsn = Dsn();
  EXPECT_EQ(lock_.events, (std::vector<std::string>{"+" + dsn, "-" + dsn}));

  lock_.events.clear();
  auto single = MakeDataSource(CDataSource::kLockPerStatement);
  EXPECT_TRUE(lock_.events.empty());
  Run(*single, Insert());
  Run(*single, Insert());
  // Shared: statements outside blocks do not wait for one another.
  const std::string shared_hold = "+" + dsn + " shared", shared_release = "-" + dsn + " shared";
  EXPECT_EQ(lock_.events,
            (std::vector<std::string>{shared_hold, shared_release, shared_hold, shared_release}));
}

TEST_P(DataSourceTest, ALockThatCannotBeHadStopsTheWork) {
  lock_.fail_message = "lock folder unusable";
  auto single = MakeDataSource(CDataSource::kLockPerStatement);
  CStatement statement(*single, CString(Insert()));
  EXPECT_EQ(statement.GetErrorText(), "lock folder unusable");
  auto block = MakeDataSource(CDataSource::kLockForLife);
  EXPECT_EQ(block->GetErrorText(), "lock folder unusable");
  SQLHDBC hdbc = SQL_NULL_HDBC;
  EXPECT_EQ(block->GetConnection(&hdbc), -1);
  // The transaction calls of a block whose lock cannot be had keep saying why.
  EXPECT_EQ(block->BeginTransaction(), -1);
  EXPECT_EQ(block->GetErrorText(), "lock folder unusable");
  EXPECT_EQ(block->CommitTransaction(), -1);
  EXPECT_EQ(block->RollbackTransaction(), -1);
  EXPECT_EQ(block->GetErrorText(), "lock folder unusable");
  lock_.fail_message.clear();
  EXPECT_EQ(CountOnNewConnection(), "0");
}

// The same through the real lock: a lock folder others may write to is refused, and the
// block's begin reports that folder, not `code 0` and the data source name.
TEST_P(DataSourceTest, BeginOfABlockWhoseLockFolderIsUnsafeNamesTheFolder) {
  CScratchDir scratch;
  const std::string folder = scratch.File("locks");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  CFileNamedLock locks((CString(folder)));
  CDataSource block(Dsn(), User(), Password(), env_.GetHandle(), CDataSource::kLockForLife, locks);
  EXPECT_EQ(block.BeginTransaction(), -1);
  EXPECT_TRUE(block.GetErrorText().str().starts_with("lock folder " + folder +
                                                     " is writable by group or others"))
      << block.GetErrorText();
}

INSTANTIATE_TEST_SUITE_P(Drivers, DataSourceTest,
                         testing::Values(kSqliteDriver, kPostgresDriver, kMariaDbDriver),
                         DriverName);

// Connect failures: the text ends with the quoted data source name.
class ConnectFailureTest : public DbDriverTest {};

TEST_P(ConnectFailureTest, AnUnknownDataSourceNameIsRefused) {
  // unixODBC would connect this name through the "Default" entry's driver, to an empty
  // database, and the INSERT would succeed there unseen.
  CDataSource data_source("Defualt", User(), Password(), env_.GetHandle(),
                          CDataSource::kLockPerStatement, lock_);
  const std::string expected = std::string(kUnknownDsnMessage) + " \"Defualt\"";
  CStatement statement(data_source, CString("create table misspelled (id integer)"));
  EXPECT_EQ(statement.GetErrorText().str(), expected);
  EXPECT_EQ(data_source.GetErrorText().str(), expected);
  SQLHDBC hdbc = SQL_NULL_HDBC;
  EXPECT_EQ(data_source.GetConnection(&hdbc), -1);  // tried again, refused again
  EXPECT_EQ(hdbc, nullptr);

  // Transaction calls keep the reason the failed connect recorded, instead of the
  // environment's empty diagnostic (`code 0 "Defualt"`).
  EXPECT_EQ(data_source.BeginTransaction(), -1);
  EXPECT_EQ(data_source.GetErrorText().str(), expected);
  EXPECT_EQ(data_source.CommitTransaction(), -1);
  EXPECT_EQ(data_source.GetErrorText().str(), expected);
  EXPECT_EQ(data_source.RollbackTransaction(), -1);
  EXPECT_EQ(data_source.GetErrorText().str(), expected);
}

TEST_P(ConnectFailureTest, DataSourceNamesAreLookedUpAsTheDriverManagerDoes) {
  // unixODBC finds its entries ignoring letter case; the check must not refuse what the
  // driver manager would connect properly.
  std::string dsn = Dsn();
  for (char& c : dsn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  CDataSource data_source(CString(dsn), User(), Password(), env_.GetHandle(),
                          CDataSource::kLockPerStatement, lock_);
  CStatement statement(data_source, CString("select 1 as one"));
  EXPECT_EQ(statement.GetErrorText(), "");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ConnectFailureTest,
                         testing::Values(kSqliteDriver, kPostgresDriver, kMariaDbDriver),
                         DriverName);

// The SQLite driver takes any password, so this one runs against PostgreSQL only.
class PasswordTest : public DbDriverTest {};

TEST_P(PasswordTest, AWrongPasswordIsTheDriversMessage) {
  CDataSource data_source(Dsn(), User(), "wrong", env_.GetHandle(), CDataSource::kLockPerStatement,
                          lock_);
  CStatement statement(data_source, CString("select 1"));
  const std::string text = statement.GetErrorText().str();
  EXPECT_NE(text.find("password authentication failed for user &quot;" + User().str() + "&quot;"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(" \"PG\"")) << text;
}

INSTANTIATE_TEST_SUITE_P(Drivers, PasswordTest, testing::Values(kPostgresDriver), DriverName);

// An element that names no user or password connects with the data source's own login: the
// MariaDB driver reads an empty user name given to it as a login of that name, not as "none".
class DataSourceLoginTest : public DbDriverTest {};

TEST_P(DataSourceLoginTest, NoUserOrPasswordConnectsWithTheDataSourcesLogin) {
  CDataSource data_source(COdbcTestConfig::kMariaDbLoginDsn, CString(), CString(), env_.GetHandle(),
                          CDataSource::kLockPerStatement, lock_);
  CStatement statement(data_source, CString("select current_user() as who"));
  ASSERT_EQ(statement.GetErrorText(), "");
  EXPECT_THAT(statement.GetColumnValue("who")->str(), StartsWith(User().str() + "@"));
}

INSTANTIATE_TEST_SUITE_P(Drivers, DataSourceLoginTest, testing::Values(kMariaDbDriver), DriverName);

// The request's environment is allocated by the first data source that connects, so that is
// where a failed allocation shows. SQLAllocEnv of the driver manager cannot be made to fail
// here (it fails only when memory runs out), so a stand-in allocator plays the failure.
SQLRETURN FailingAllocEnv(SQLHENV* handle) {
  *handle = SQL_NULL_HENV;
  return SQL_ERROR;
}

TEST(DataSourceEnvironmentTest, TheFirstConnectAllocatesTheEnvironmentOrShowsWhyItCannot) {
  OdbcTestConfig();
  const CScopedResourceStrings strings(kTestResourceStrings);
  CRecordingLock lock;
  {
    const COdbcEnvironment env;
    CDataSource data_source(COdbcTestConfig::kSqliteDsn, "", "", env,
                            CDataSource::kLockPerStatement, lock);
    EXPECT_FALSE(env.IsAllocated());  // a data source that is never used costs nothing
    CStatement statement(data_source, CString("select 1 as one"));
    EXPECT_EQ(statement.GetErrorText(), "");
    EXPECT_TRUE(env.IsAllocated());
    EXPECT_EQ(data_source.GetEnvironmentHandle(), env.GetHandle());
  }
  // One worker's environment serves requests of different modules: each data source words
  // the failure in its own request's module, whatever module failed first.
  const COdbcEnvironment env(&FailingAllocEnv);
  struct Case {
    const char* name;
    int lock_mode;
    const char* text;
  };
  for (const Case& c : {Case{"lock mode 0", CDataSource::kLockForLife, "first module's text"},
                        Case{"lock mode 1", CDataSource::kLockPerStatement, "second module's"}}) {
    SCOPED_TRACE(c.name);
    CResourceStringTable module;
    module.Set(kResMsgOdbcEnv, c.text);
    CDataSource data_source(COdbcTestConfig::kSqliteDsn, "", "", env, c.lock_mode, lock, module);
    CStatement statement(data_source, CString("select 1 as one"));
    EXPECT_EQ(statement.GetErrorText(), c.text);
    EXPECT_EQ(data_source.GetErrorText(), c.text);
    SQLHDBC hdbc = SQL_NULL_HDBC;
    EXPECT_EQ(data_source.GetConnection(&hdbc), -1);
    EXPECT_EQ(hdbc, nullptr);
    EXPECT_EQ(data_source.GetErrorText(), c.text);
  }
}

TEST(ConnectionTableTest, JoinsTheErrorTextsOfItsDataSourcesInWalkOrder) {
  OdbcTestConfig();
  const CScopedResourceStrings strings(kTestResourceStrings);
  CRecordingLock lock;
  const COdbcEnvironment env;
  CConnectionTable table;
  auto add = [&](const char* key, const char* dsn) {
    table.SetNamedObject(key, std::make_unique<CDataSource>(dsn, "", "", env.GetHandle(),
                                                            CDataSource::kLockPerStatement, lock));
  };
  add("", "NoSuchDefault");
  add("fine", COdbcTestConfig::kSqliteDsn);
  add("bad", "NoSuchNamed");
  EXPECT_EQ(table.CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view()),
            "");  // nothing has been tried yet
  table.ForEachObject([](CDataSource& data_source) {
    SQLHDBC hdbc = SQL_NULL_HDBC;
    (void)data_source.GetConnection(&hdbc);
  });
  EXPECT_EQ(table.CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view()).str(),
            std::string(kUnknownDsnMessage) + " \"NoSuchNamed\"<BR>" + kUnknownDsnMessage +
                " \"NoSuchDefault\"");
}

}  // namespace
