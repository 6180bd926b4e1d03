// tests/app: the built binary as a FastCGI worker: many requests in one process, each as a CGI
// process of its own would serve it, and a worker that dies or ends losing nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/data_source.h"
#include "db/odbc_environment.h"
#include "db/statement.h"
#include "support/failure_line.h"
#include "support/fastcgi_client.h"
#include "support/lock_probe.h"
#include "support/loopback.h"
#include "support/module_script.h"
#include "support/odbc_fixture.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/recording_lock.h"
#include "support/sanitizer_build.h"
#include "support/scratch_dir.h"

namespace {

constexpr const char* kHeader = "Content-type: text/html\n\n";

// The PIDs of the processes `parent` started that still run.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
  std::vector<pid_t> children;
  for (pid_t pid; list >> pid;) {
    // One that ended is listed until its parent reaps it: not one that runs, and its parent
    // has not seen it end yet.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    stat >> pid_text >> name >> state;
    if (stat && state != "Z" && state != "X") children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// A pool's master of a test, started on its own socket; stopped with SIGTERM when the test
// ends, so that its workers end with it.
class CPoolMaster {
 public:
  CPoolMaster(const std::string& binary, const CFastCgiParams& env, const std::string& cwd,
              const std::string& socket, int workers)
      : socket_(socket),
        process_({binary, "--fastcgi", socket, "--workers", std::to_string(workers)},
                 CEnvironment(env.begin(), env.end()), cwd) {}
  ~CPoolMaster() { Stop(); }
  CPoolMaster(const CPoolMaster&) = delete;
  CPoolMaster& operator=(const CPoolMaster&) = delete;

  pid_t Pid() const { return process_.Pid(); }
  // Until `count` workers run, none of them in `gone` (bounded); their PIDs, or the last seen.
  std::vector<pid_t> WaitForWorkers(std::size_t count, const std::vector<pid_t>& gone = {}) const {
    std::vector<pid_t> workers;
    for (int i = 0; i < 2000; ++i) {
      workers = ChildrenOf(Pid());
      const bool fresh = std::none_of(workers.begin(), workers.end(), [&](pid_t pid) {
        return std::find(gone.begin(), gone.end(), pid) != gone.end();
      });
      if (workers.size() == count && fresh) return workers;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return workers;
  }
  CFastCgiResponse Request(const CFastCgiParams& params) const {
    return FastCgiRequest(socket_, params, "", 30000);
  }
  // SIGTERM and the master's end: its run, with what it wrote on standard error.
  const CProcessRun& Stop() {
    if (!stopped_) {
      stopped_ = true;
      kill(process_.Pid(), SIGTERM);
      run_ = process_.Wait(std::chrono::seconds(60));
    }
    return run_;
  }

 private:
  std::string socket_;
  CStartedProcess process_;
  bool stopped_ = false;
  CProcessRun run_;
};

// `threads` clients of `requests` each, one connection per request, at once; how many got the
// whole page. `act` runs when the `act_at`th request is about to begin, and no further request
// begins until it has run: the test acts in the middle of the load, at a known point of it
// however the machine schedules the threads.
int LoadPool(const CPoolMaster& master, const CFastCgiParams& params, const std::string& page,
             int threads, int requests, int act_at, const std::function<void()>& act) {
  std::atomic<int> served{0};
  std::mutex starting;
  int started = 0;
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < requests; ++i) {
        {
          const std::lock_guard<std::mutex> lock(starting);
          if (++started == act_at) act();
        }
        const CFastCgiResponse response = master.Request(params);
        if (response.complete && response.stdout_text == page) ++served;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  return served;
}

class FastCgiWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (IsFastCgiTestRun()) GTEST_SKIP() << "starts workers of its own; one run is enough";
    odbc_folder_ = OdbcTestConfig().Folder();
    binary_ = CopyProgram(scratch_);
    std::filesystem::create_directories(scratch_.File("locks"));
    table_ = UniqueTableName("visits");
    Sql("create table " + table_ + " (n integer, note varchar(80))");
  }
  void TearDown() override {
    if (!table_.empty()) Sql("drop table " + table_);
  }

  // The worker's own environment: what a process manager would give it.
  CFastCgiParams WorkerEnv(CFastCgiParams extra = {}) const {
    CFastCgiParams env = OdbcTestEnvironment(scratch_.File("locks"));
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // A GET of www/<page> as a web server sends it.
  CFastCgiParams Get(const std::string& page, const std::string& query,
                     const std::string& cookie = "") const {
    CFastCgiParams params{{"GATEWAY_INTERFACE", "CGI/1.1"},
                          {"REQUEST_METHOD", "GET"},
                          {"QUERY_STRING", query},
                          {"PATH_INFO", "/" + page},
                          {"PATH_TRANSLATED", scratch_.File("www/" + page)}};
    if (!cookie.empty()) params.emplace_back("HTTP_COOKIE", cookie);
    return params;
  }

  std::string Sql(const std::string& sql) { return sql_.Run(sql); }

  // Whether another process could take the data source's lock now.
  bool LockIsFree(const std::string& dsn) const { return !LockIsHeld(scratch_.File("locks"), dsn); }
  // The same for a PostgreSQL data source, whose lock is kept in the database.
  // Asked on "PG", which reaches the same server as `dsn`.
  bool PostgresLockIsFree(const std::string& dsn) {
    CRecordingLock unused;
    COdbcEnvironment env;
    const COdbcPostgresLogin& pg = *OdbcTestConfig().Postgres();
    CDataSource probe(CString(COdbcTestConfig::kPostgresDsn), CString(pg.user),
                      CString(pg.password), env.GetHandle(), CDataSource::kLockPerStatement,
                      unused);
    CStatement statement(probe, CString(PostgresLockHeldQuery(dsn)));
    return statement.GetErrorText().IsEmpty() && !statement.GetColumns().empty() &&
           statement.GetColumnValue(statement.GetColumns()[0].name.view())->str() == "0";
  }

  CScratchDir scratch_;
  CDefaultSourceSql sql_{scratch_.File("test-locks")};
  std::string odbc_folder_;
  std::string binary_;
  std::string table_;
};

// The failure settings are each request's own (a web server's SetEnv sends them as
// parameters): one request's setting never reaches the next, and each failure writes its one
// log line on that request's error stream.
TEST_F(FastCgiWorkerTest, FailureSettingsAreReadForEachRequest) {
  scratch_.Write("www/needs.html", "<p>\n<A T=\"{FIELD FORMFIELD=must}\">");
  scratch_.Write("work/vendor_error.html", "<ERRORTEXT>");
  CFastCgiWorker worker(binary_, WorkerEnv(), scratch_.File("work"));
  ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();
  const std::string place = scratch_.File("www/needs.html") + ":2: ";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CFastCgiParams located = Get("needs.html", "");
    located.emplace_back("TABLOOM_ERROR_LOCATION", "yes");
    located.emplace_back("TABLOOM_ERROR_LOG", "append");
    const CFastCgiResponse with = worker.Request(located);
    EXPECT_NE(with.stdout_text.find(place), std::string::npos) << with.stdout_text;
    const CFastCgiResponse without = worker.Request(Get("needs.html", ""));
    EXPECT_EQ(without.stdout_text.find(place), std::string::npos) << without.stdout_text;
    for (const CFastCgiResponse* response : {&with, &without}) {
      const std::string line = WithLogTimesShownAsTime(response->stderr_text);
      EXPECT_EQ(line.rfind("tabloom: TIME " + place + "code 0: ", 0), 0u) << line;
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
  }
}

// The lock folder and the data folder are each request's own (a web server's SetEnv sends them
// as parameters), not whatever the worker's first request named: each request locks its data
// source in its own folder and reads the module of its own data folder.
TEST_F(FastCgiWorkerTest, LockAndDataFoldersAreReadForEachRequest) {
  scratch_.Write("www/query.html",
                 "<QUERY RESULT=r SQL=\"select 7 as n\"><FIELD COLUMN=n RESULT=r>");
  std::filesystem::create_directories(scratch_.File("data-real"));
  std::filesystem::copy_file(std::string(TABLOOM_SOURCE_DIR) + "/resources/kelres.rc",
                             scratch_.File("data-real/kelres.rc"));
  scratch_.Write("data-marked/kelres.rc", ModuleScript("MARKED"));
  // A program with no module beside it, run where there is none: the data folder decides.
  const std::string bare = scratch_.File("bare/tabloom");
  std::filesystem::create_directories(scratch_.File("bare"));
  std::filesystem::copy_file(TABLOOM_BINARY, bare);
  CFastCgiWorker worker(bare, WorkerEnv({{"TABLOOM_DATA_DIR", scratch_.File("data-real")}}),
                        scratch_.File("work"));
  ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();
  const std::string lock_file = LockFileName("Default").str();
  const char* const kLockFolders[] = {"locks", "locks-1", "locks-2"};
  struct Step {
    const char* name;
    const char* lock_folder;  // the request's TABLOOM_LOCK_DIR; null: the worker's own
    const char* data_folder;  // the request's TABLOOM_DATA_DIR; null: the worker's own
  };
  const Step kSteps[] = {
      {"the first request's folders", "locks-1", "data-marked"},
      {"another lock folder", "locks-2", nullptr},
      {"back to the first", "locks-1", "data-marked"},
      {"the worker's own", nullptr, nullptr},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    for (const char* folder : kLockFolders) std::filesystem::remove_all(scratch_.File(folder));
    CFastCgiParams locked = Get("query.html", "");
    if (step.lock_folder != nullptr) {
      locked.emplace_back("TABLOOM_LOCK_DIR", scratch_.File(step.lock_folder));
    }
    const CFastCgiResponse page = worker.Request(locked);
    ASSERT_TRUE(page.complete) << worker.ProcessErrors();
    EXPECT_EQ(page.stdout_text, std::string(kHeader) + "7");
    const std::string lock_folder = step.lock_folder != nullptr ? step.lock_folder : "locks";
    for (const char* folder : kLockFolders) {
      EXPECT_EQ(std::filesystem::exists(scratch_.File(folder) + "/" + lock_file),
                folder == lock_folder)
          << folder;
    }

    CFastCgiParams moduled = Get("missing.html", "");
    if (step.data_folder != nullptr) {
      moduled.emplace_back("TABLOOM_DATA_DIR", scratch_.File(step.data_folder));
    }
    const CFastCgiResponse missing = worker.Request(moduled);
    const bool marked = step.data_folder != nullptr;
    EXPECT_EQ(missing.stdout_text.find("MARKED: cannot open [") != std::string::npos, marked)
        << missing.stdout_text;
    EXPECT_EQ(missing.stdout_text.find("The template file ") != std::string::npos, !marked)
        << missing.stdout_text;
  }
}

// Hostile and ordinary requests take turns on one worker: no value, cookie, error text, mode,
// lock or half-done transaction of one shows in the next.
TEST_F(FastCgiWorkerTest, NothingOfOneRequestReachesTheNext) {
  scratch_.Write("www/show.html", "<A T=\"{FIELD COOKIE=c}|{FIELD FORMFIELD=id}\">");
  scratch_.Write("www/needs.html", "<A T=\"{FIELD FORMFIELD=must}\"><p>x</p>");
  scratch_.Write("www/bad.html", "<QUERY SQL=\"select nothing from nowhere\">x");
  const auto block = [&](const std::string& second) {
    return "<TRANSACTION DATASOURCE=Default><QUERY SQL=\"insert into " + table_ +
           " values ({n}, 'in block')\"><QUERY RESULT=second SQL=\"" + second +
           "\"></TRANSACTION><p>done</p>";
  };
  scratch_.Write("www/block.html", block("select 1"));
  scratch_.Write("www/badblock.html", block("select nothing from nowhere"));
  scratch_.Write("www/setcookie.html",
                 "<SETCOOKIE NAME=user VALUE=\"{FIELD FORMFIELD=u}\"><p>c</p>");
  scratch_.Write("www/rows.html", "<QUERY RESULT=r SQL=\"select n, note from " + table_ +
                                      "\"><LOOP><FIELD COLUMN=note RESULT=r>;</LOOP>");
  scratch_.Write("www/norows.html", "<p><FIELD COLUMN=note RESULT=r></p>");
  scratch_.Write("work/vendor_error.html", "<p>error:</p><ERRORTEXT>");
  Sql("insert into " + table_ + " values (1, 'ROWVALUE')");
  CFastCgiWorker worker(binary_, WorkerEnv({{"TABLOOM_MAX_BODY", "100"}}), scratch_.File("work"));
  ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();

  const std::string ordinary = std::string(kHeader) + "<A T=\"plain|2\">";
  struct Step {
    const char* name;
    CFastCgiParams params;
    std::string body;
    std::string expected;  // empty: only that the next ordinary request stays ordinary
  };
  CFastCgiParams big_body = Get("show.html", "");
  big_body.emplace_back("CONTENT_LENGTH", "101");
  CFastCgiParams short_body = Get("show.html", "");
  short_body.emplace_back("CONTENT_LENGTH", "50");
  const std::vector<Step> steps = {
      {"a cookie and a value", Get("show.html", "id=1", "c=SECRET"), "",
       std::string(kHeader) + "<A T=\"SECRET|1\">"},
      {"a missing form field", Get("needs.html", ""), "", ""},
      {"another module for this request only", Get("show.html", "operation_mode=-substitute"), "",
       ""},
      {"a mode that names no module", Get("show.html", "operation_mode=-other"), "", ""},
      {"a body beyond the limit", big_body, std::string(101, 'x'), ""},
      {"a body shorter than announced", short_body, "id=9&c=x", ""},
      {"a failing statement", Get("bad.html", ""), "", ""},
      {"a transaction block that fails after its insert", Get("badblock.html", "n=7"), "", ""},
      {"a cookie header of many cookies", Get("show.html", "id=8", "a=1; c=OTHER; d=2"), "",
       std::string(kHeader) + "<A T=\"OTHER|8\">"},
      {"a page that sets a cookie", Get("setcookie.html", "u=ann"), "",
       "Content-type: text/html\nSet-Cookie: user=ann\n\n"
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"user=ann\"><p>c</p>"},
      {"rows of a result set", Get("rows.html", ""), "", std::string(kHeader) + "ROWVALUE;"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const CFastCgiResponse hostile = worker.Request(step.params, step.body);
    ASSERT_TRUE(hostile.complete) << worker.ProcessErrors();
    if (!step.expected.empty()) {
      EXPECT_EQ(hostile.stdout_text, step.expected);
    }
    const CFastCgiResponse next = worker.Request(Get("show.html", "id=2", "c=plain"));
    ASSERT_TRUE(next.complete) << worker.ProcessErrors();
    EXPECT_EQ(next.stdout_text, ordinary);
    EXPECT_EQ(next.stderr_text, "");
    EXPECT_TRUE(LockIsFree("Default"));
    // A column of an earlier request's result set is no column of this one.
    const CFastCgiResponse no_rows = worker.Request(Get("norows.html", ""));
    EXPECT_EQ(no_rows.stdout_text, std::string(kHeader) + "<p></p>");
  }
  EXPECT_EQ(Sql("select count(*) from " + table_), "1") << "the failed block was rolled back";

  // A block that succeeds commits at its request's end and leaves its lock free as the CGI
  // process's end would.
  const CFastCgiResponse committed = worker.Request(Get("block.html", "n=5"));
  EXPECT_EQ(committed.stdout_text, std::string(kHeader) + "<p>done</p>");
  EXPECT_EQ(Sql("select count(*) from " + table_ + " where n = 5"), "1");
  EXPECT_TRUE(LockIsFree("Default"));
  EXPECT_TRUE(worker.IsRunning());
}

// A worker keeps its database connection for the next request with the same data source and
// credentials (the backend process id stays), replaces one the server ended without showing
// an error, and connects anew for every request when told to keep none.
TEST_F(FastCgiWorkerTest, KeptConnectionsServeLaterRequestsAndSurviveTheirServerSideEnd) {
  if (const std::string reason = PostgresMissingReason(); !reason.empty()) {
    if (IsCiRun()) FAIL() << reason;
    GTEST_SKIP() << reason;
  }
  const COdbcPostgresLogin& pg = *OdbcTestConfig().Postgres();
  scratch_.Write("www/pid.html", "<QUERY DATASOURCE=PG USER=" + pg.user +
                                     " PASSWORD=" + pg.password +
                                     " RESULT=p SQL=\"select pg_backend_pid() as pid\">"
                                     "<FIELD COLUMN=pid RESULT=p>");
  scratch_.Write("www/kill.html", "<QUERY DATASOURCE=PG USER=" + pg.user +
                                      " PASSWORD=" + pg.password +
                                      " RESULT=k SQL=\"select pg_terminate_backend({pid}, 20000)\">"
                                      "<FIELD COLUMN=pg_terminate_backend RESULT=k>");
  const auto pid_of = [&](CFastCgiWorker& worker) {
    const CFastCgiResponse response = worker.Request(Get("pid.html", ""));
    if (!response.stdout_text.starts_with(kHeader)) {
      ADD_FAILURE() << response.stdout_text << response.stderr_text << worker.ProcessErrors();
      return std::string();
    }
    return response.stdout_text.substr(std::string(kHeader).size());
  };

  CFastCgiWorker kept(binary_, WorkerEnv(), scratch_.File("work"));
  ASSERT_TRUE(kept.IsListening()) << kept.ProcessErrors();
  const std::string first = pid_of(kept);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(pid_of(kept), first);
  // Ended by another worker's request, as a server restart or an administrator would; the
  // call returns once the session is gone.
  CFastCgiWorker other(binary_, WorkerEnv(), scratch_.File("work"));
  EXPECT_NE(other.Request(Get("kill.html", "pid=" + first)).stdout_text.find("1"),
            std::string::npos);
  const std::string replaced = pid_of(kept);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(replaced.find_first_not_of("0123456789"), std::string::npos) << replaced;
  EXPECT_EQ(pid_of(kept), replaced);

  CFastCgiWorker none(binary_, WorkerEnv({{"TABLOOM_FASTCGI_CONNECTION_IDLE", "0"}}),
                      scratch_.File("work"));
  const std::string a = pid_of(none);
  EXPECT_NE(pid_of(none), a);
}

// Two sites name the data source Default in their own odbc.ini (ODBCINI, set per request by the
// web server) and take turns on one worker: each reads its own database, also after its file
// was rewritten in place. A request that asks for another ODBCSYSINI than the worker started
// with, which the driver manager would ignore, is refused with a line for the operator.
TEST_F(FastCgiWorkerTest, TwoSitesAlternatingOnOneWorkerEachReachTheirOwnDatabase) {
  const auto database = [&](const std::string& name) {
    const std::string file = scratch_.File("data/" + name + ".db");
    std::filesystem::create_directories(scratch_.File("data"));
    const CProcessRun run =
        RunProcess({"/usr/bin/sqlite3", file,
                    "create table site (name text); insert into site values ('" + name + "')"},
                   WorkerEnv(), scratch_.File("work"));
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    return file;
  };
  const auto ini_for = [&](const std::string& db) {
    return "[Default]\nDriver=SQLite3\nDatabase=" + db + "\n";
  };
  const std::string site_a = scratch_.Write("site-a/odbc.ini", ini_for(database("A")));
  const std::string site_b = scratch_.Write("site-b/odbc.ini", ini_for(database("B")));
  const std::string moved = database("MOVED-TO-C");
  scratch_.Write("www/site.html",
                 "<QUERY RESULT=s SQL=\"select name from site\"><FIELD COLUMN=name RESULT=s>");
  scratch_.Write("work/vendor_error.html", "<p>error:</p><ERRORTEXT>");
  CFastCgiWorker worker(binary_, WorkerEnv(), scratch_.File("work"));
  ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();
  const auto site = [&](const std::string& ini, CFastCgiParams extra = {}) {
    CFastCgiParams params = Get("site.html", "");
    params.emplace_back("ODBCINI", ini);
    params.insert(params.end(), extra.begin(), extra.end());
    return worker.Request(params);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(site(site_a).stdout_text, std::string(kHeader) + "A");
    EXPECT_EQ(site(site_b).stdout_text, std::string(kHeader) + "B");
  }
  // Written in place, as an editor does: the next connect reads the file again.
  std::ofstream(site_a, std::ios::trunc) << ini_for(moved);
  EXPECT_EQ(site(site_a).stdout_text, std::string(kHeader) + "MOVED-TO-C");
  EXPECT_EQ(site(site_b).stdout_text, std::string(kHeader) + "B");

  const CFastCgiResponse refused = site(site_b, {{"ODBCSYSINI", scratch_.File("site-b")}});
  ASSERT_TRUE(refused.complete);
  EXPECT_NE(refused.stdout_text, std::string(kHeader) + "B");
  EXPECT_NE(refused.stdout_text.find("ODBCSYSINI"), std::string::npos) << refused.stdout_text;
  const std::string why =
      "tabloom: this request sets ODBCSYSINI to \"" + scratch_.File("site-b") +
      "\", but the driver manager has read it once for the worker, where it is \"" + odbc_folder_ +
      "\"; set it in the worker's own environment. The request's data sources are refused.";
  // The refusal's own line, then the failed request's log line with the template's place.
  EXPECT_EQ(
      WithLogTimesShownAsTime(refused.stderr_text),
      why + "\ntabloom: TIME " + scratch_.File("www/site.html") + ":1: code 0: " + why + "\n");
  EXPECT_EQ(site(site_a).stdout_text, std::string(kHeader) + "MOVED-TO-C");
}

// A kept connection serves the next request as a new one would: whatever a request did to its
// session (a row id, a temporary table, a setting, a lock, a transaction it began itself) is
// gone, and what the connect set (the driver's settings, the data source's ConnSettings) is
// there. The oracle is a worker that keeps no connection: each probe reads what it reads on a
// new connection, before and after each change, on a worker that keeps its connections.
TEST_F(FastCgiWorkerTest, AKeptConnectionIsAFreshSession) {
  const bool have_postgres = PostgresMissingReason().empty();
  if (!have_postgres && IsCiRun()) FAIL() << PostgresMissingReason();
  std::string pg_attributes;
  std::string odbcini = odbc_folder_ + "/odbc.ini";
  if (have_postgres) {
    const COdbcPostgresLogin& pg = *OdbcTestConfig().Postgres();
    pg_attributes = " DATASOURCE=PGset USER=" + pg.user + " PASSWORD=" + pg.password;
    // The fixture's data sources and one whose connect sets more, as a site's may.
    std::ifstream fixture(odbcini);
    const std::string fixture_text((std::istreambuf_iterator<char>(fixture)), {});
    odbcini = scratch_.Write(
        "odbc/odbc.ini",
        fixture_text + "\n[PGset]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" +
            pg.port + "\nDatabase=" + pg.database +
            "\nConnSettings=SET search_path TO pg_catalog, public;SET statement_timeout = 12345\n");
  }
  struct Case {
    const char* name;
    bool postgres;
    std::vector<std::string> change;  // statements of the request that leaves the state
    std::string probe;                // reads the state as one column v
    std::string fresh;                // what a new connection reads
  };
  const std::string table = table_;
  const std::vector<Case> cases = {
      {"SQLite: last_insert_rowid()",
       false,
       {"insert into " + table + " values (5, 'x')"},
       "select last_insert_rowid() as v",
       "0"},
      {"SQLite: a SELECT in another form",
       false,
       {"with v(a) as (select 9) insert into " + table + " select a, 'w' from v"},
       "select last_insert_rowid() as v",
       "0"},
      {"SQLite: a temporary table",
       false,
       {"create temp table scratch_t (a integer)"},
       "select count(*) as v from sqlite_temp_master",
       "0"},
      {"SQLite: a PRAGMA setting",
       false,
       {"pragma cache_size = 77"},
       "select cache_size as v from pragma_cache_size",
       ""},
      {"SQLite: a transaction the template began",
       false,
       {"begin", "insert into " + table + " values (6, 'open')"},
       "select count(*) as v from " + table + " where n = 6",
       "0"},
      {"PostgreSQL: SET ROLE",
       true,
       {"set role " + (have_postgres ? OdbcTestConfig().Postgres()->user : "") + "_admin"},
       "select current_user as v",
       ""},
      {"PostgreSQL: a temporary table",
       true,
       {"create temp table scratch_t (a integer)"},
       "select count(*) as v from pg_class where relnamespace = pg_my_temp_schema()",
       "0"},
      {"PostgreSQL: standard_conforming_strings",
       true,
       {"set standard_conforming_strings = off"},
       "select current_setting('standard_conforming_strings') as v",
       "on"},
      {"PostgreSQL: an advisory lock",
       true,
       {"select pg_advisory_lock(4711)"},
       "select count(*) as v from pg_locks where locktype = 'advisory' and pid = "
       "pg_backend_pid()",
       "0"},
      {"PostgreSQL: what the connect set",
       true,
       {"set search_path to public", "set extra_float_digits = 0", "set datestyle = 'German'",
        "set statement_timeout = 0"},
       "select current_setting('search_path') || '|' || current_setting('extra_float_digits') "
       "|| '|' || current_setting('DateStyle') || '|' || current_setting('statement_timeout') "
       "as v",
       "pg_catalog, public|2|ISO, MDY|12345ms"},
      {"PostgreSQL: a transaction the template began",
       true,
       {"begin", "create table public." + table + "_open (n integer)"},
       "select count(*) as v from pg_tables where tablename = '" + table + "_open'",
       "0"},
  };
  const auto page = [&](const Case& c, const std::vector<std::string>& statements, bool read) {
    const std::string source = c.postgres ? pg_attributes : "";
    std::string text;
    int n = 0;
    for (const std::string& sql : statements) {
      text += "<QUERY" + source + " RESULT=c" + std::to_string(n++) + " SQL=\"" + sql + "\">";
    }
    if (read)
      text += "<QUERY" + source + " RESULT=p SQL=\"" + c.probe + "\"><FIELD COLUMN=v RESULT=p>";
    return text + "<p>end</p>";
  };
  scratch_.Write("work/vendor_error.html", "<p>error:</p><ERRORTEXT>");
  CFastCgiParams env = WorkerEnv();
  for (auto& [name, value] : env) {
    if (name == "ODBCINI") value = odbcini;
  }
  CFastCgiParams fresh_env = env;
  fresh_env.emplace_back("TABLOOM_FASTCGI_CONNECTION_IDLE", "0");
  CFastCgiWorker keeping(binary_, env, scratch_.File("work"));
  CFastCgiWorker fresh(binary_, fresh_env, scratch_.File("work"));
  ASSERT_TRUE(keeping.IsListening()) << keeping.ProcessErrors();
  ASSERT_TRUE(fresh.IsListening()) << fresh.ProcessErrors();
  const auto body = [](const CFastCgiResponse& response) {
    return response.stdout_text.substr(
        std::min(response.stdout_text.size(), std::string(kHeader).size()));
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.postgres && !have_postgres) continue;
    const std::string probe_page = "probe" + std::to_string(index) + ".html";
    const std::string change_page = "change" + std::to_string(index++) + ".html";
    scratch_.Write("www/" + probe_page, page(c, {}, true));
    scratch_.Write("www/" + change_page, page(c, c.change, false));
    const std::string oracle = body(fresh.Request(Get(probe_page, "")));
    ASSERT_NE(oracle.find("<p>end</p>"), std::string::npos) << oracle;
    if (!c.fresh.empty()) {
      EXPECT_EQ(oracle, c.fresh + "<p>end</p>");
    }
    EXPECT_EQ(body(keeping.Request(Get(probe_page, ""))), oracle) << "before the change";
    const std::string changed = body(keeping.Request(Get(change_page, "")));
    EXPECT_EQ(changed, "<p>end</p>") << "the change itself must work";
    EXPECT_EQ(body(keeping.Request(Get(probe_page, ""))), oracle);
    EXPECT_EQ(body(keeping.Request(Get(probe_page, ""))), oracle) << "and again";
  }
  // Nothing of the begun transactions is left holding the database: another process writes
  // and finds neither row.
  EXPECT_EQ(Sql("insert into " + table_ + " values (7, 'after')"), "");
  EXPECT_EQ(Sql("select count(*) from " + table_ + " where n = 6"), "0");
  EXPECT_TRUE(keeping.IsRunning());
  EXPECT_EQ(keeping.ProcessErrors(), "");
}

// What a request reports for the site's operator travels on its own error stream, as a CGI
// program's standard error does, and the worker's status for it is the CGI exit status.
TEST_F(FastCgiWorkerTest, OperatorLinesGoToTheRequestsErrorStream) {
  scratch_.Write("www/page.html", "<p>x</p>");
  // The site lets its requests choose the module, so a mode without one is the request's fault.
  CFastCgiWorker worker(binary_, WorkerEnv({{"TABLOOM_ALLOW_OPERATION_MODE", "yes"}}),
                        scratch_.File("work"));
  ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();
  const CFastCgiResponse other = worker.Request(Get("page.html", "operation_mode=-other"));
  ASSERT_TRUE(other.complete);
  EXPECT_EQ(other.app_status, 0u);
  EXPECT_EQ(WithLogTimesShownAsTime(other.stderr_text),
            "tabloom: TIME -: code 0: resource mode \"-other\" names no resource module (only "
            "-default and "
            "-substitute do)\n");
  const CFastCgiResponse page = worker.Request(Get("page.html", ""));
  EXPECT_EQ(page.stdout_text, std::string(kHeader) + "<p>x</p>");
  EXPECT_EQ(page.stderr_text, "");
  EXPECT_EQ(worker.ProcessErrors(), "");
}

// The worker's own settings reach a request, the request's variables win over them, and a
// request variable of the worker's start never poses as part of a request.
TEST_F(FastCgiWorkerTest, RequestVariablesComeFromTheWebServerAlone) {
  scratch_.Write("www/page.html", "<A T=\"{FIELD FORMFIELD=id}\">");
  scratch_.Write("www/cookie.html", "<A T=\"{FIELD COOKIE=c}\">");
  scratch_.Write("work/vendor_error.html", "<ERRORTEXT>");
  CFastCgiWorker worker(binary_,
                        WorkerEnv({{"QUERY_STRING", "id=started"},
                                   {"HTTP_COOKIE", "c=started"},
                                   {"TABLOOM_MAX_BODY", "5"}}),
                        scratch_.File("work"));
  ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();
  for (const char* page : {"page.html", "cookie.html"}) {
    SCOPED_TRACE(page);
    const CFastCgiResponse response = worker.Request(Get(page, ""));
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.stdout_text.find("started"), std::string::npos) << response.stdout_text;
  }

  CFastCgiParams post = Get("page.html", "");
  post.emplace_back("CONTENT_LENGTH", "6");
  EXPECT_NE(worker.Request(post, "id=123").stdout_text.find("TABLOOM_MAX_BODY"), std::string::npos)
      << "the worker's limit applies";
  post.emplace_back("TABLOOM_MAX_BODY", "6");
  EXPECT_EQ(worker.Request(post, "id=123").stdout_text, std::string(kHeader) + "<A T=\"123\">")
      << "the web server's limit wins";
}

// The template is the file the web server mapped: SCRIPT_FILENAME of a direct mapping, whatever
// PATH_TRANSLATED names; PATH_TRANSLATED only when SCRIPT_FILENAME is the program and an Action
// passed the request on. A path after the template's, or the program's own URL, runs nothing.
TEST_F(FastCgiWorkerTest, TheTemplateIsTheFileTheWebServerMapped) {
  const std::string page = scratch_.Write("www/index.html", "<p>index</p>");
  const std::string upload = scratch_.Write("www/uploads/avatar.txt", "<p>UPLOAD</p>");
  CFastCgiWorker worker(binary_, WorkerEnv(), scratch_.File("work"));
  ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();
  const CFastCgiParams base{{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"}};
  struct Case {
    const char* name;
    CFastCgiParams params;
    bool served;  // the index page; else 404 and no text of the upload
  };
  const Case kCases[] = {
      {"a direct mapping", {{"SCRIPT_FILENAME", page}, {"SCRIPT_NAME", "/index.html"}}, true},
      {"a direct mapping with a path after the template's",
       {{"SCRIPT_FILENAME", page},
        {"SCRIPT_NAME", "/index.html"},
        {"PATH_INFO", "/uploads/avatar.txt"},
        {"PATH_TRANSLATED", upload}},
       false},
      {"an Action to the program",
       {{"SCRIPT_FILENAME", binary_},
        {"REDIRECT_STATUS", "200"},
        {"PATH_INFO", "/index.html"},
        {"PATH_TRANSLATED", page}},
       true},
      {"the program's own URL",
       {{"SCRIPT_FILENAME", binary_},
        {"PATH_INFO", "/uploads/avatar.txt"},
        {"PATH_TRANSLATED", upload}},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CFastCgiParams params = base;
    params.insert(params.end(), c.params.begin(), c.params.end());
    const CFastCgiResponse response = worker.Request(params);
    ASSERT_TRUE(response.complete) << worker.ProcessErrors();
    if (c.served) {
      EXPECT_EQ(response.stdout_text, std::string(kHeader) + "<p>index</p>");
    } else {
      EXPECT_TRUE(response.stdout_text.starts_with("Content-type: text/html\nStatus: 404"))
          << response.stdout_text;
      EXPECT_EQ(response.stdout_text.find("UPLOAD"), std::string::npos) << response.stdout_text;
    }
  }
}

// A client that stalls in the middle of its parameters or of its body, or that does not read
// its page, holds the worker no longer than TABLOOM_FASTCGI_IO_TIMEOUT: the worker ends that
// request (a half-sent form runs nothing) and serves the next while the stalled connection is
// still open.
TEST_F(FastCgiWorkerTest, AStalledClientHoldsTheWorkerNoLongerThanTheBound) {
  scratch_.Write("www/page.html", "<p>x</p>");
  scratch_.Write("www/form.html", "<QUERY SQL=\"insert into " + table_ +
                                      " values (1, {FIELD FORMFIELD=note})\"><p>stored</p>");
  // More than the connection's buffers hold, so that writing it waits for the reader.
  scratch_.Write("www/big.html", std::string(16 << 20, 'b'));
  CFastCgiWorker worker(binary_, WorkerEnv({{"TABLOOM_FASTCGI_IO_TIMEOUT", "1"}}),
                        scratch_.File("work"));
  ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();

  CFastCgiParams post = Get("form.html", "");
  post.emplace_back("REQUEST_METHOD", "POST");
  post.emplace_back("CONTENT_LENGTH", "100");
  const std::string whole_get = FastCgiRequestBytes(1, Get("page.html", ""), "");
  struct Case {
    const char* name;
    std::string bytes;  // sent, then nothing more, and nothing read
    bool says_why;      // the worker's own line names the setting
  };
  const Case kCases[] = {
      // BEGIN_REQUEST is 16 bytes; the parameters' record is cut after 20 of its own.
      {"mid-parameters", whole_get.substr(0, 36), false},
      {"mid-body", FastCgiRequestBytes(1, post, "note=half", 0, 65535, false), true},
      {"a page it does not read", FastCgiRequestBytes(1, Get("big.html", ""), ""), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CUniqueFd stalled = ConnectFastCgi(worker.Address());
    ASSERT_TRUE(stalled.IsValid());
    ASSERT_TRUE(WriteAll(stalled.Get(), c.bytes));
    const CFastCgiResponse next = FastCgiRequest(worker.Address(), Get("page.html", ""), "", 30000);
    EXPECT_TRUE(next.complete) << worker.ProcessErrors();
    EXPECT_EQ(next.stdout_text, std::string(kHeader) + "<p>x</p>");
    stalled.Reset();
    if (c.says_why) {
      EXPECT_NE(worker.ProcessErrors().find("TABLOOM_FASTCGI_IO_TIMEOUT"), std::string::npos)
          << worker.ProcessErrors();
    }
  }
  EXPECT_EQ(Sql("select count(*) from " + table_), "0") << "the half-sent form ran";
  EXPECT_TRUE(worker.IsRunning());
}

// A pool's master keeps its workers: one killed under load, one that the FastCGI library aborts
// on a malformed parameters record, and those that reach the request limit are replaced, and
// no request is lost but the one the killed worker served. SIGTERM ends the workers and then
// the master, which removes its socket.
TEST_F(FastCgiWorkerTest, APoolReplacesWorkersThatDieAndLosesOnlyTheirRequests) {
  scratch_.Write("www/page.html", "<p>pooled</p>");
  const std::string page = std::string(kHeader) + "<p>pooled</p>";
  const std::string socket = scratch_.File("work/pool.sock");
  CPoolMaster master(binary_, WorkerEnv({{"TABLOOM_FASTCGI_MAX_REQUESTS", "60"}}),
                     scratch_.File("work"), socket, 3);
  const std::vector<pid_t> first = master.WaitForWorkers(3);
  ASSERT_EQ(first.size(), 3u);

  // At the 40th request, fewer than any worker's 60 have been served: the worker killed is
  // none that is ending by its request limit (which would end with status 0 whatever the
  // signal), and the load goes on after it.
  const int served = LoadPool(master, Get("page.html", ""), page, 4, 50, 40, [&] {
    for (const pid_t pid : ChildrenOf(master.Pid())) {
      if (kill(pid, SIGKILL) == 0) break;
    }
  });
  EXPECT_GE(served, 199) << "more than the killed worker's request was lost";

  // Name and value lengths of 0xfffffff0: the library cannot allocate the pair and aborts the
  // worker.
  const std::string begin = FastCgiRequestBytes(1, {}, "").substr(0, 16);
  const std::string bad_pair = std::string("\xff\xff\xff\xf0\xff\xff\xff\xf0", 8) + "xyz";
  CUniqueFd malformed = ConnectFastCgi(socket);
  ASSERT_TRUE(malformed.IsValid());
  ASSERT_TRUE(WriteAll(malformed.Get(), begin + FastCgiRecord(fastcgi::kParams, 1, bad_pair) +
                                            FastCgiRecord(fastcgi::kParams, 1, "")));
  EXPECT_FALSE(ReadFastCgiResponse(malformed.Get(), 1, 30000).complete);
  malformed.Reset();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(master.Request(Get("page.html", "")).stdout_text, page);
  }
  EXPECT_EQ(master.WaitForWorkers(3).size(), 3u);

  const CProcessRun& run = master.Stop();
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  // The killed one, and the aborted one (by SIGABRT; a sanitizer build ends it with a status).
  EXPECT_NE(run.stderr_text.find("ended by signal 9; a new one is started"), std::string::npos)
      << run.stderr_text;
  const bool aborted =
      run.stderr_text.find("ended by signal 6; a new one is started") != std::string::npos ||
      (kSanitizedBuild && run.stderr_text.find("ended with status") != std::string::npos);
  EXPECT_TRUE(aborted) << run.stderr_text;
  EXPECT_FALSE(std::filesystem::exists(socket));
  for (const pid_t pid : first) EXPECT_NE(kill(pid, 0), 0) << pid << " still runs";
}

// SIGHUP replaces every worker of a pool, one by one, while requests keep coming: none is lost,
// and afterwards the pool has as many workers as before, all of them new.
TEST_F(FastCgiWorkerTest, SighupReplacesEveryWorkerWithoutLosingARequest) {
  scratch_.Write("www/page.html", "<p>reloaded</p>");
  const std::string page = std::string(kHeader) + "<p>reloaded</p>";
  const std::string socket = scratch_.File("work/pool.sock");
  CPoolMaster master(binary_, WorkerEnv(), scratch_.File("work"), socket, 2);
  const std::vector<pid_t> before = master.WaitForWorkers(2);
  ASSERT_EQ(before.size(), 2u);

  const int served =
      LoadPool(master, Get("page.html", ""), page, 4, 250, 30, [&] { kill(master.Pid(), SIGHUP); });
  EXPECT_EQ(served, 1000);
  const std::vector<pid_t> after = master.WaitForWorkers(2, before);
  EXPECT_EQ(after.size(), 2u);
  for (const pid_t pid : after) {
    EXPECT_EQ(std::find(before.begin(), before.end(), pid), before.end()) << pid << " was kept";
  }
  EXPECT_EQ(master.Request(Get("page.html", "")).stdout_text, page);
  EXPECT_EQ(master.Stop().exit_code, 0);
}

// A changed module file is read again at the next request; an unchanged one is not re-read
// (shown by a module that becomes unreadable in place without changing: it still serves).
TEST_F(FastCgiWorkerTest, TheModuleIsReadAgainWhenItsFileChanges) {
  const std::string missing = scratch_.File("www/missing.html");
  scratch_.Write("bin/kelres.rc", ModuleScript("DEFAULT"));
  CFastCgiWorker worker(binary_, WorkerEnv(), scratch_.File("work"));
  ASSERT_TRUE(worker.IsListening()) << worker.ProcessErrors();
  // The page after its header lines (a status line among them).
  const auto cannot_open = [&] {
    const std::string out = worker.Request(Get("missing.html", "")).stdout_text;
    return out.substr(out.find("\n\n") + 2);
  };
  EXPECT_EQ(cannot_open(), "DEFAULT: cannot open [" + missing + "].");

  // Replaced by a rename (a new inode), as an installer does.
  scratch_.Write("bin/kelres.rc.new", ModuleScript("RENAMED"));
  std::filesystem::rename(scratch_.File("bin/kelres.rc.new"), scratch_.File("bin/kelres.rc"));
  EXPECT_EQ(cannot_open(), "RENAMED: cannot open [" + missing + "].");

  // Written in place: same inode, another size.
  std::ofstream(scratch_.File("bin/kelres.rc"), std::ios::trunc) << ModuleScript("IN-PLACE");
  EXPECT_EQ(cannot_open(), "IN-PLACE: cannot open [" + missing + "].");

  std::filesystem::remove(scratch_.File("bin/kelres.rc"));
  EXPECT_NE(cannot_open().find("Unable to load resource file kelres.dll"), std::string::npos);
  scratch_.Write("bin/kelres.rc", ModuleScript("BACK"));
  EXPECT_EQ(cannot_open(), "BACK: cannot open [" + missing + "].");
}

// After TABLOOM_FASTCGI_MAX_REQUESTS requests the worker ends by itself with status 0 and
// removes its socket; SIGTERM ends an idle worker at once, also with 0.
TEST_F(FastCgiWorkerTest, RequestLimitAndStopSignalEndTheWorkerCleanly) {
  scratch_.Write("www/page.html", "<p>x</p>");
  CFastCgiWorker limited(binary_, WorkerEnv({{"TABLOOM_FASTCGI_MAX_REQUESTS", "3"}}),
                         scratch_.File("work"));
  ASSERT_TRUE(limited.IsListening()) << limited.ProcessErrors();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(limited.Request(Get("page.html", "")).stdout_text, std::string(kHeader) + "<p>x</p>");
  }
  const int status = limited.WaitForExit(10000);
  ASSERT_NE(status, -1) << "still running after its last request";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(limited.Address()));

  CFastCgiWorker idle(binary_, WorkerEnv(), scratch_.File("work"));
  ASSERT_TRUE(idle.IsListening());
  kill(idle.Pid(), SIGTERM);
  const int stopped = idle.WaitForExit(5000);
  ASSERT_NE(stopped, -1) << "SIGTERM did not end the wait for a request";
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;

  // A stop signal that comes while a request is on its way (the pool's, resent each second,
  // and SIGHUP's replacement) waits for that request: its parameters and body still arrive,
  // its page is written, and then the worker ends.
  scratch_.Write("www/form.html", "<QUERY SQL=\"insert into " + table_ +
                                      " values (1, {FIELD FORMFIELD=note})\"><p>stored</p>");
  CFastCgiParams post = Get("form.html", "");
  post.emplace_back("REQUEST_METHOD", "POST");
  post.emplace_back("CONTENT_LENGTH", "9");
  const std::string bytes = FastCgiRequestBytes(1, post, "note=kept", 0, 4);
  struct Case {
    const char* name;
    std::size_t sent_before;  // bytes sent before the signals
  };
  const Case kCases[] = {{"mid-parameters", 36}, {"mid-body", bytes.size() - 12}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CFastCgiWorker busy(binary_, WorkerEnv(), scratch_.File("work"));
    ASSERT_TRUE(busy.IsListening()) << busy.ProcessErrors();
    CUniqueFd connection = ConnectFastCgi(busy.Address());
    ASSERT_TRUE(connection.IsValid());
    ASSERT_TRUE(WriteAll(connection.Get(), bytes.substr(0, c.sent_before)));
    for (int i = 0; i < 3; ++i) {
      usleep(100 * 1000);
      kill(busy.Pid(), SIGTERM);
    }
    EXPECT_TRUE(busy.IsRunning()) << "ended with a request on its way";
    ASSERT_TRUE(WriteAll(connection.Get(), bytes.substr(c.sent_before)));
    const CFastCgiResponse response = ReadFastCgiResponse(connection.Get(), 1, 10000);
    EXPECT_TRUE(response.complete) << busy.ProcessErrors();
    EXPECT_EQ(response.stdout_text, std::string(kHeader) + "<p>stored</p>");
    const int ended = busy.WaitForExit(5000);
    ASSERT_NE(ended, -1) << "the stop signal was lost after the request";
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
  }
  EXPECT_EQ(Sql("select count(*) from " + table_ + " where note = 'kept'"), "2");
}

// A worker listens on a loopback port as well as on a unix socket, and refuses, with one line
// and exit status 1, what it cannot serve on: no listening socket as standard input, an
// address that is neither, a path that is no socket, a socket another worker listens on.
TEST_F(FastCgiWorkerTest, ListensOnAnAddressOrSaysWhyNot) {
  scratch_.Write("www/page.html", "<p>tcp</p>");
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  CStartedProcess tcp({binary_, "--fastcgi", address}, WorkerEnv(), scratch_.File("work"));
  CFastCgiResponse response;
  for (int i = 0; i < 2000 && !response.complete; ++i) {
    response = FastCgiRequest(address, Get("page.html", ""));
    if (!response.complete) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(response.stdout_text, std::string(kHeader) + "<p>tcp</p>");
  kill(tcp.Pid(), SIGTERM);
  EXPECT_EQ(tcp.Wait(std::chrono::seconds(10)).exit_code, 0);

  CFastCgiWorker listening(binary_, WorkerEnv(), scratch_.File("work"));
  ASSERT_TRUE(listening.IsListening());
  const std::string file = scratch_.Write("work/plain-file", "x");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const Case kCases[] = {
      {"standard input is no socket", {"--fastcgi"}, "must be a listening socket"},
      {"neither a path nor HOST:PORT", {"--fastcgi", "nowhere"}, "neither a socket path"},
      {"a name is no numeric address", {"--fastcgi", "localhost:9000"}, "address localhost:9000"},
      {"a file that is no socket", {"--fastcgi", file}, "exists and is not a socket"},
      {"a live worker's socket", {"--fastcgi", listening.Address()}, "another process listens"},
      {"--workers without its count", {"--fastcgi", "--workers"}, "--fastcgi takes an address"},
      {"no worker", {"--fastcgi", "--workers", "0"}, "--workers takes a number of workers"},
      {"not a number", {"--fastcgi", file + ".sock", "--workers", "4x"}, "--workers takes"},
      {"a word after the address", {"--fastcgi", file + ".sock", "4"}, "--fastcgi takes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CProcessRun run = RunProcess(argv, WorkerEnv(), scratch_.File("work"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.stderr_text.find(c.says), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find('\n'), run.stderr_text.size() - 1) << "one line";
  }
  EXPECT_TRUE(std::filesystem::exists(file)) << "a file of that name is left alone";
  EXPECT_EQ(listening.Request(Get("page.html", "")).stdout_text,
            std::string(kHeader) + "<p>tcp</p>")
      << "the live worker still serves";
}

// A request that runs out of memory gets the page a CGI process gives then, with its exit
// status, and the worker ends: what ran out may have left anything half made. The limit is
// set by the shell that starts the worker, as an operator's would be.
TEST_F(FastCgiWorkerTest, RunningOutOfMemoryGivesTheMemoryPageAndEndsTheWorker) {
  if (kSanitizedBuild) GTEST_SKIP() << "the sanitizer's own mappings need more than the limit";
  scratch_.Write("www/page.html", "<p>x</p>");
  const std::string limited = scratch_.Write(
      "bin/limited.sh", "#!/bin/sh\nulimit -v 150000\nexec " + binary_ + " \"$@\"\n");
  ASSERT_EQ(chmod(limited.c_str(), 0755), 0);
  const std::string socket = scratch_.File("work/s");
  CUniqueFd listen_fd = ListenOnUnixSocket(socket);
  ASSERT_TRUE(listen_fd.IsValid());
  CFastCgiWorker worker(limited, WorkerEnv({{"TABLOOM_MAX_BODY", "400000000"}}),
                        scratch_.File("work"), listen_fd.Get(), socket);
  listen_fd.Reset();
  ASSERT_EQ(worker.Request(Get("page.html", "")).stdout_text, std::string(kHeader) + "<p>x</p>");

  CFastCgiParams post = Get("page.html", "");
  post.emplace_back("CONTENT_LENGTH", "160000000");
  const CFastCgiResponse response = worker.Request(post, std::string(160000000, 'a'));
  ASSERT_TRUE(response.complete) << worker.ProcessErrors();
  EXPECT_EQ(response.app_status, 2u);
  EXPECT_EQ(response.stdout_text,
            std::string(kHeader) +
                "<HTML><BODY><H1>Tabloom Error</H1><P>The server ran out of memory while building "
                "this page.</BODY></HTML>");
  const int status = worker.WaitForExit(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A worker killed in the middle of a request loses that request only: the request already
// queued on the process manager's socket is served by the worker started in its place, the
// killed request's transaction is not committed, and its lock is free again.
TEST_F(FastCgiWorkerTest, AWorkerKilledMidRequestLosesOnlyThatRequest) {
  if (const std::string reason = PostgresMissingReason(); !reason.empty()) {
    if (IsCiRun()) FAIL() << reason;
    GTEST_SKIP() << reason;
  }
  scratch_.Write("www/page.html", "<p>served</p>");
  const std::string table = UniqueTableName("killed");
  const COdbcPostgresLogin& pg = *OdbcTestConfig().Postgres();
  const std::string credentials = " USER=" + pg.user + " PASSWORD=" + pg.password;
  // The lock of "PG" lives in the one server every test shares, and other tests' blocks take
  // it too: the slow block runs on a name of its own, so that what the test sees of the lock
  // is the killed worker's alone.
  const std::string dsn = "PG_KILLED";
  std::string odbc_ini = ReadWholeFile(OdbcTestConfig().Folder() + "/odbc.ini");
  odbc_ini += "[" + dsn + "]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" + pg.port +
              "\nDatabase=" + pg.database + "\n";
  CFastCgiParams env = WorkerEnv();
  for (auto& [name, value] : env) {
    if (name == "ODBCINI") value = scratch_.Write("odbc-killed.ini", odbc_ini);
  }
  scratch_.Write("www/slow.html",
                 "<TRANSACTION DATASOURCE=" + dsn + credentials + "><QUERY SQL=\"create table " +
                     table +
                     " (n integer)\"><QUERY RESULT=sleep SQL=\"select pg_sleep(30)\">"
                     "</TRANSACTION><p>slow</p>");
  const std::string socket = scratch_.File("work/s");
  const CUniqueFd listen_fd = ListenOnUnixSocket(socket);
  ASSERT_TRUE(listen_fd.IsValid());
  auto first = std::make_unique<CFastCgiWorker>(binary_, env, scratch_.File("work"),
                                                listen_fd.Get(), socket);
  ASSERT_TRUE(first->IsListening());

  CUniqueFd slow = ConnectFastCgi(socket);
  ASSERT_TRUE(slow.IsValid());
  ASSERT_TRUE(WriteAll(slow.Get(), FastCgiRequestBytes(1, Get("slow.html", ""), "")));
  // The slow request holds the lock once its block has begun; then a second request queues.
  for (int i = 0; i < 2000 && PostgresLockIsFree(dsn); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(PostgresLockIsFree(dsn)) << "the slow request never began its block";
  CUniqueFd queued = ConnectFastCgi(socket);
  ASSERT_TRUE(queued.IsValid());
  ASSERT_TRUE(WriteAll(queued.Get(), FastCgiRequestBytes(1, Get("page.html", ""), "")));

  kill(first->Pid(), SIGKILL);
  const CFastCgiResponse lost = ReadFastCgiResponse(slow.Get(), 1, 10000);
  EXPECT_FALSE(lost.complete);
  slow.Reset();
  first.reset();
  // The server ends the killed worker's sessions as it sees their sockets close.
  for (int i = 0; i < 500 && !PostgresLockIsFree(dsn); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(PostgresLockIsFree(dsn));

  CFastCgiWorker second(binary_, env, scratch_.File("work"), listen_fd.Get(), socket);
  const CFastCgiResponse served = ReadFastCgiResponse(queued.Get(), 1, 20000);
  queued.Reset();
  ASSERT_TRUE(served.complete) << second.ProcessErrors();
  EXPECT_EQ(served.stdout_text, std::string(kHeader) + "<p>served</p>");

  scratch_.Write("www/check.html", "<QUERY DATASOURCE=PG" + credentials + " SQL=\"select * from " +
                                       table + "\"><p>table exists</p>");
  scratch_.Write("work/vendor_error.html", "<ERRORTEXT>");
  const CFastCgiResponse check = second.Request(Get("check.html", ""));
  EXPECT_NE(check.stdout_text.find("does not exist"), std::string::npos)
      << "the killed block's table must not exist: " << check.stdout_text;
}

}  // namespace
