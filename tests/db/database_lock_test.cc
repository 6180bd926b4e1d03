// The data source lock kept in PostgreSQL (advisory locks) and MariaDB (GET_LOCK): what the
// database shows of it, seen from a connection of its own, for every mix of holds of one
// process; a second CDatabaseNamedLock plays another machine (its own lock connections); a
// killed holder and a lock connection that ends; and TABLOOM_LOCK's choice for a data source.
#include "db/database_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "db/db_test_support.h"
#include "support/scratch_dir.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

TEST(DatabaseLockKeyTest, IsTheFoldedNamesSha256PrefixOnEveryMachine) {
  // SHA-256("pg") = d80dc0a2 02c84e8f ...: fixed here, so that a change of the derivation (which
  // would split the lock between old and new programs on one database) fails.
  EXPECT_EQ(DatabaseLockKey("pg"), DatabaseLockKey("PG"));
  EXPECT_EQ(static_cast<std::uint64_t>(DatabaseLockKey("pg")), 0xd80dc0a202c84e8fULL);
  EXPECT_EQ(MariaDbLockName("Pg"), "tabloom-d80dc0a202c84e8f");
  EXPECT_NE(DatabaseLockKey("pg"), DatabaseLockKey("pg2"));
}

// A request's lock place and lock folder, given to the process's lock as the driver gives them,
// and the defaults again afterwards.
class CScopedLockPlace {
 public:
  explicit CScopedLockPlace(CResult<LockPlace> place) { SystemLock().UsePlace(std::move(place)); }
  ~CScopedLockPlace() { SystemLock().UsePlace(LockPlace::kAuto); }
  CScopedLockPlace(const CScopedLockPlace&) = delete;
  CScopedLockPlace& operator=(const CScopedLockPlace&) = delete;
};
class CScopedLockFolder {
 public:
  explicit CScopedLockFolder(const std::string& folder) {
    SystemFileNamedLock().UseFolder(CString(folder));
  }
  ~CScopedLockFolder() { SystemFileNamedLock().UseFolder(CString()); }
  CScopedLockFolder(const CScopedLockFolder&) = delete;
  CScopedLockFolder& operator=(const CScopedLockFolder&) = delete;
};

TEST(LockPlaceSettingTest, ReadsTheThreePlacesAndRefusesAnyOtherValue) {
  const struct {
    const char* value;
    bool ok;
    LockPlace place;
  } kCases[] = {{nullptr, true, LockPlace::kAuto},        {"", true, LockPlace::kAuto},
                {"auto", true, LockPlace::kAuto},         {"file", true, LockPlace::kFile},
                {"database", true, LockPlace::kDatabase}, {"Database", false, LockPlace::kAuto},
                {"db", false, LockPlace::kAuto}};
  for (const auto& c : kCases) {
    const CResult<LockPlace> place = LockPlaceSetting(c.value);
    ASSERT_EQ(place.IsOk(), c.ok) << (c.value ? c.value : "(unset)");
    if (c.ok) {
      EXPECT_EQ(place.Value(), c.place) << c.value;
    } else {
      EXPECT_THAT(place.Status().Message().str(), HasSubstr(std::string("\"") + c.value + "\""));
    }
  }
}

class DatabaseLockTest : public DbDriverTest {
 protected:
  void SetUp() override {
    DbDriverTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    name_ = CString(UniqueTableName("Lock"));
  }
  CLockSite Site() {
    CLockSite site;
    site.henv = env_.GetHandle();
    site.data_source_name = Dsn();
    site.user_name = User();
    site.password = Password();
    site.dbms_name = GetParam().dbms_name;
    site.family = GetParam().is_postgres ? CSqlFamily::kPostgres : CSqlFamily::kMySql;
    return site;
  }
  bool IsPostgres() const { return GetParam().is_postgres; }
  // Whether another session could take the lock of `name_` now, exclusively or shared; it lets
  // go of it again at once (its connection closes).
  bool FreeFor(LockMode mode) {
    const std::string key = std::to_string(DatabaseLockKey(name_.view()));
    if (!IsPostgres()) {
      return QueryOnNewConnection("select is_free_lock('" + MariaDbLockName(name_.view()) +
                                  "') as f") == "1";
    }
    return QueryOnNewConnection(std::string("select pg_try_advisory_lock") +
                                (mode == LockMode::kShared ? "_shared" : "") + "(" + key +
                                ") as f") == "1";
  }
  // "free", "shared" (others may share it), "exclusive".
  std::string SeenFromOutside() {
    if (FreeFor(LockMode::kExclusive)) return "free";
    return FreeFor(LockMode::kShared) ? "shared" : "exclusive";
  }
  // How the database shows a shared hold: MariaDB has only the exclusive form.
  std::string SharedSeen() const { return IsPostgres() ? "shared" : "exclusive"; }
  // Ends the session that holds the lock of `name_`, as a server or network failure would.
  void EndTheHoldingSession() {
    const std::string sql =
        IsPostgres()
            ? "select pg_terminate_backend(pid) as f from pg_locks where locktype = "
              "'advisory' and granted and objsubid = 1 and objid = " +
                  std::to_string(static_cast<std::uint64_t>(DatabaseLockKey(name_.view())) &
                                 0xFFFFFFFFu)
            : "select is_used_lock('" + MariaDbLockName(name_.view()) + "') as f";
    const std::string answer = QueryOnNewConnection(sql);
    if (!IsPostgres()) QueryOnNewConnection("kill " + answer);
    for (int i = 0; i < 200 && SeenFromOutside() != "free"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  CString name_;
};

TEST_P(DatabaseLockTest, HoldsOfOneProcessMixInAnyOrderAndTheDatabaseSeesTheirUnion) {
  struct CStep {
    char op;  // '+' acquire, '-' release
    LockMode mode;
    const char* seen;  // "free", "shared" (PostgreSQL; MariaDB shows it exclusive), "exclusive"
  };
  const std::vector<std::vector<CStep>> kSequences = {
      // A block, and a statement inside it; the block ends first.
      {{'+', LockMode::kExclusive, "exclusive"},
       {'+', LockMode::kShared, "exclusive"},
       {'-', LockMode::kExclusive, "exclusive"},  // the real lock stays as it was taken
       {'-', LockMode::kShared, "free"}},
      // Statements only, overlapping.
      {{'+', LockMode::kShared, "shared"},
       {'+', LockMode::kShared, "shared"},
       {'-', LockMode::kShared, "shared"},
       {'-', LockMode::kShared, "free"}},
      // Two blocks of one request on one name.
      {{'+', LockMode::kExclusive, "exclusive"},
       {'+', LockMode::kExclusive, "exclusive"},
       {'-', LockMode::kExclusive, "exclusive"},
       {'-', LockMode::kExclusive, "free"}},
  };
  CDatabaseNamedLock locks;
  for (const std::vector<CStep>& sequence : kSequences) {
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      const CStep& step = sequence[i];
      if (step.op == '+') {
        const CStatus taken = locks.Acquire(name_, step.mode, Site());
        ASSERT_TRUE(taken.IsOk()) << i << " " << taken.Message();
      } else {
        EXPECT_TRUE(locks.Release(name_, step.mode).IsOk()) << i;
      }
      const std::string seen = std::string(step.seen) == "shared" ? SharedSeen() : step.seen;
      EXPECT_EQ(SeenFromOutside(), seen) << "step " << i;
    }
    EXPECT_EQ(locks.HeldCount(), 0u);
  }
  // One lock connection served all of it, and stays for the next request.
  EXPECT_EQ(locks.ConnectionCount(), 1u);
}

TEST_P(DatabaseLockTest, OneNameInAnyCaseIsOneLockAndASharedHoldIsNeverMadeExclusive) {
  CDatabaseNamedLock locks;
  ASSERT_TRUE(locks.Acquire(name_, LockMode::kShared, Site()).IsOk());
  std::string upper = name_.str();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const CString other_case(upper);
  EXPECT_TRUE(locks.Holds(other_case));
  const CStatus upgrade = locks.Acquire(other_case, LockMode::kExclusive, Site());
  if (IsPostgres()) {
    EXPECT_THAT(upgrade.Message().str(), HasSubstr("held shared by this request"));
  } else {
    // The real lock is exclusive already: the block is covered.
    EXPECT_TRUE(upgrade.IsOk());
    EXPECT_TRUE(locks.Release(other_case, LockMode::kExclusive).IsOk());
  }
  EXPECT_TRUE(locks.Release(other_case, LockMode::kShared).IsOk());
  EXPECT_EQ(SeenFromOutside(), "free");
}

TEST_P(DatabaseLockTest, AnotherMachineWaitsForABlockAndStatementsOfTwoMachinesShareOnPostgres) {
  CDatabaseNamedLock here;
  CDatabaseNamedLock there;  // its own lock connections: another machine
  ASSERT_TRUE(here.Acquire(name_, LockMode::kShared, Site()).IsOk());
  if (IsPostgres()) {
    ASSERT_TRUE(there.Acquire(name_, LockMode::kShared, Site()).IsOk());
    EXPECT_TRUE(there.Release(name_, LockMode::kShared).IsOk());
  }
  ASSERT_TRUE(here.Release(name_, LockMode::kShared).IsOk());

  ASSERT_TRUE(here.Acquire(name_, LockMode::kExclusive, Site()).IsOk());
  bool acquired = false;
  std::thread waiter([&] { acquired = there.Acquire(name_, LockMode::kShared, Site()).IsOk(); });
  // The waiter is in the database's queue once the server shows its request not granted.
  const std::string waiting_sql =
      IsPostgres()
          ? "select count(*) as n from pg_locks where locktype = 'advisory' and not granted "
            "and objsubid = 1 and objid = " +
                std::to_string(static_cast<std::uint64_t>(DatabaseLockKey(name_.view())) &
                               0xFFFFFFFFu)
          : "select count(*) as n from information_schema.processlist where info like "
            "'select get_lock(''" +
                MariaDbLockName(name_.view()) + "''%'";
  for (int i = 0; i < 500 && QueryOnNewConnection(waiting_sql) != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(QueryOnNewConnection(waiting_sql), "1");
  EXPECT_FALSE(acquired);
  EXPECT_TRUE(here.Release(name_, LockMode::kExclusive).IsOk());
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(SeenFromOutside(), SharedSeen());
  EXPECT_TRUE(there.Release(name_, LockMode::kShared).IsOk());
}

TEST_P(DatabaseLockTest, AKilledHolderFreesItsLockAtOnce) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only what the child opens itself: the parent's connections are not touched.
    close(ready[0]);
    SQLHENV henv = SQL_NULL_HENV;
    SQLAllocEnv(&henv);
    CLockSite site = Site();
    site.henv = henv;
    CDatabaseNamedLock locks;
    const char answer = locks.Acquire(name_, LockMode::kExclusive, site).IsOk() ? 'y' : 'n';
    [[maybe_unused]] const ssize_t n = write(ready[1], &answer, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(SeenFromOutside(), "exclusive");
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The server sees the socket close as the kernel ends the process; a bounded wait for it.
  std::string seen;
  for (int i = 0; i < 250 && (seen = SeenFromOutside()) != "free"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, "free");
}

TEST_P(DatabaseLockTest, ALockWhoseConnectionEndedIsReportedLostNeverKeptQuietly) {
  CDatabaseNamedLock locks;
  ASSERT_TRUE(locks.Acquire(name_, LockMode::kExclusive, Site()).IsOk());
  ASSERT_TRUE(locks.Confirm(name_).IsOk());
  EndTheHoldingSession();
  EXPECT_THAT(locks.Confirm(name_).Message().str(), HasSubstr(" was lost"));
  EXPECT_THAT(locks.Release(name_, LockMode::kExclusive).Message().str(), HasSubstr(" was lost"));
  EXPECT_EQ(locks.HeldCount(), 0u);
  // The next hold gets a new lock connection.
  ASSERT_TRUE(locks.Acquire(name_, LockMode::kShared, Site()).IsOk());
  EXPECT_EQ(SeenFromOutside(), SharedSeen());
  EXPECT_TRUE(locks.Release(name_, LockMode::kShared).IsOk());
  EXPECT_EQ(locks.ConnectionCount(), 1u);
}

TEST_P(DatabaseLockTest, AKeptLockConnectionThatTheServerEndedIsReplacedWhenItHoldsNothing) {
  CDatabaseNamedLock locks;
  ASSERT_TRUE(locks.Acquire(name_, LockMode::kExclusive, Site()).IsOk());
  const std::string holder =
      IsPostgres() ? QueryOnNewConnection(
                         "select pid as f from pg_locks where locktype = 'advisory' and "
                         "objsubid = 1 and objid = " +
                         std::to_string(static_cast<std::uint64_t>(DatabaseLockKey(name_.view())) &
                                        0xFFFFFFFFu))
                   : QueryOnNewConnection("select is_used_lock('" + MariaDbLockName(name_.view()) +
                                          "') as f");
  ASSERT_TRUE(locks.Release(name_, LockMode::kExclusive).IsOk());
  QueryOnNewConnection(IsPostgres() ? "select pg_terminate_backend(" + holder + ") as f"
                                    : "kill " + holder);
  EXPECT_TRUE(locks.Acquire(name_, LockMode::kExclusive, Site()).IsOk());
  EXPECT_EQ(SeenFromOutside(), "exclusive");
  EXPECT_TRUE(locks.Release(name_, LockMode::kExclusive).IsOk());
}

// A block whose lock connection ended before it commits may have run beside another machine's
// block: it is rolled back and says why, never committed as if covered.
TEST_P(DatabaseLockTest, ABlockWhoseLockWasLostIsRolledBackWithTheReason) {
  if (GetParam().dsn != nullptr) GTEST_SKIP() << "the usual data source is enough";
  CreateTable("lost", "id integer");
  const CScopedLockPlace place(LockPlace::kDatabase);
  CDataSource block(Dsn(), User(), Password(), env_.GetHandle(), CDataSource::kLockForLife,
                    SystemNamedLock());
  ASSERT_EQ(block.BeginTransaction(), 0) << block.GetErrorText();
  Run(block, "insert into " + table_ + " values (1)");
  name_ = CString(Dsn());  // the block's lock, which this process holds exclusively
  EndTheHoldingSession();
  EXPECT_EQ(block.CommitTransaction(), -1);
  EXPECT_THAT(block.GetErrorText().str(),
              HasSubstr("the lock of data source " + std::string(Dsn()) + " in its " +
                        GetParam().dbms_name + " database was lost"));
  EXPECT_EQ(QueryOnNewConnection("select count(*) as n from " + table_), "0");
}

INSTANTIATE_TEST_SUITE_P(Drivers, DatabaseLockTest,
                         testing::Values(kPostgresDriver, kMariaDbDriver, kMariaDbAnsiDriver),
                         DriverName);

// The choice of TABLOOM_LOCK for a data source's block, through the process's own lock.
class LockPlaceChoiceTest : public DbDriverTest {};

TEST_P(LockPlaceChoiceTest, ABlockTakesItsLockWhereTheSettingSays) {
  CScratchDir scratch;
  const CScopedLockFolder folder(scratch.File("locks"));
  const bool server = GetParam().is_postgres || GetParam().is_mariadb;
  const struct {
    const char* setting;
    const char* in;  // "database", "file" or the start of the error text
  } kCases[] = {
      {"auto", server ? "database" : "file"},
      {"file", "file"},
      {"database", server ? "database" : "TABLOOM_LOCK is database, but data source"},
      {"often", "TABLOOM_LOCK is set to &quot;often&quot;"},
  };
  for (const auto& c : kCases) {
    const CScopedLockPlace place(LockPlaceSetting(c.setting));
    CDataSource block(Dsn(), User(), Password(), env_.GetHandle(), CDataSource::kLockForLife,
                      SystemNamedLock());
    const int begun = block.BeginTransaction();
    const std::string in = SystemDatabaseNamedLock().HeldCount() == 1 ? "database"
                           : SystemFileNamedLock().HeldCount() == 1   ? "file"
                                                                      : block.GetErrorText().str();
    EXPECT_THAT(in, StartsWith(c.in)) << c.setting;
    EXPECT_EQ(begun, in == "database" || in == "file" ? 0 : -1) << c.setting;
  }
  EXPECT_EQ(SystemDatabaseNamedLock().HeldCount(), 0u);
  EXPECT_EQ(SystemFileNamedLock().HeldCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, LockPlaceChoiceTest,
                         testing::Values(kSqliteDriver, kPostgresDriver, kMariaDbDriver),
                         DriverName);

}  // namespace
