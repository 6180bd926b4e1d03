// tests/app: the built binary under faults of its surroundings, run as a web server runs it: a
// database server stopped or killed in the middle of a transaction block, a request killed
// while it holds a data source's lock, a full disk under the error log and the batch output,
// and memory running out anywhere. What each must leave: one response (the page, an error page
// or the out-of-memory page), never a crash, nothing of a block half committed, no lock held,
// no temporary file. Every wait is bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/exit_status.h"
#include "errors/error_page.h"
#include "render/mail.h"
#include "resources/rc_reader.h"
#include "resources/resource_strings.h"
#include "support/lock_probe.h"
#include "support/odbc_fixture.h"
#include "support/private_postgres.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/sanitizer_build.h"
#include "support/scratch_dir.h"

namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const std::string kHeader = "Content-type: text/html\n\n";
// A CGI response that stands for a page the site does not have says so in its status.
const std::string kServerErrorHeader =
    "Content-type: text/html\nStatus: 500 Internal Server Error\n\n";
// Far more than any request here needs, far less than a hung one would take.
constexpr milliseconds kRequestLimit{30000};

// Generous: under valgrind on a loaded machine a request takes seconds to reach its block.
bool WaitUntil(const std::function<bool()>& condition, milliseconds limit = milliseconds(60000)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return condition();
}

// The text of a string of the shipped default module, read from its script.
std::string ShippedString(int id) {
  static const auto table =
      ReadRcStringTable(ReadWholeFile(std::string(TABLOOM_SOURCE_DIR) + "/resources/kelres.rc"));
  return table.IsOk() ? table.Value().LoadString(id).str() : "";
}

// The binary in a folder of its own with the shipped default module; templates in www/, the
// working folder work/ (where the error log, vendor_error.html and temporary files live), a
// lock folder and an ODBC configuration of the test's own: "Default" is SQLite on db/fault.db.
class FaultProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = CopyProgram(scratch_);
    for (const char* folder : {"www", "db", "odbc"}) {
      std::filesystem::create_directories(scratch_.File(folder));
    }
    std::filesystem::create_directory(scratch_.File("locks"));
    std::filesystem::permissions(scratch_.File("locks"), std::filesystem::perms::owner_all);
    database_ = scratch_.File("db/fault.db");
    ASSERT_EQ(Sqlite("create table rows (id integer, note varchar(100))"), "");
    WriteOdbcConfiguration("");
  }

  // `more` is further odbc.ini sections.
  void WriteOdbcConfiguration(const std::string& more) {
    scratch_.Write("odbc/odbcinst.ini",
                   "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n\n"
                   "[PostgreSQL Unicode]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so\n");
    // Timeout: a writer waiting in SQLite itself would be a fault; seconds make it visible.
    scratch_.Write("odbc/odbc.ini", "[Default]\nDriver=SQLite3\nDatabase=" + database_ +
                                        "\nTimeout=5000\n\n" + more);
  }

  CEnvironment CgiEnvironment(const std::string& page, const std::string& query) const {
    return {{"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REQUEST_METHOD", "GET"},
            {"QUERY_STRING", query},
            {"PATH_INFO", "/" + std::filesystem::path(page).filename().string()},
            {"PATH_TRANSLATED", page},
            {"ODBCSYSINI", scratch_.File("odbc")},
            {"ODBCINI", scratch_.File("odbc/odbc.ini")},
            {"TABLOOM_LOCK_DIR", scratch_.File("locks")}};
  }

  std::unique_ptr<CStartedProcess> StartGet(const std::string& template_text,
                                            const std::string& query = "") {
    const std::string page = scratch_.Write("www/page.html", template_text);
    return std::make_unique<CStartedProcess>(std::vector<std::string>{binary_},
                                             CgiEnvironment(page, query), scratch_.File("work"));
  }
  CProcessRun Get(const std::string& template_text, const std::string& query = "") {
    return StartGet(template_text, query)->Wait(kRequestLimit);
  }

  // The first column of every row, one row a line; or "error: " and the message.
  std::string Sqlite(const std::string& sql) const {
    const CProcessRun run =
        CStartedProcess({"/usr/bin/sqlite3", database_, sql}, {}, "/").Wait(kRequestLimit);
    if (run.exit_code != 0) return "error: " + run.stderr_text;
    std::string out = run.stdout_text;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Whether a process holds the lock of the data source `name` right now.
  virtual bool LockIsHeld(const std::string& name) const {
    return ::LockIsHeld(scratch_.File("locks"), name);
  }

  std::string Log() const { return ReadWholeFile(scratch_.File("work/tabloom_errors.txt")); }

  // A block begin on `source` with `queries` as its statements, then `page`.
  static std::string Block(const std::string& source, const std::vector<std::string>& queries,
                           const std::string& page) {
    std::string text = "<TRANSACTION " + source + ">";
    int n = 0;
    for (const std::string& sql : queries) {
      text += "<QUERY RESULT=q" + std::to_string(++n) + " SQL=\"" + sql + "\">";
    }
    return text + "</TRANSACTION>" + page;
  }

  // A request whose block has begun its work and waits in `slow_sql` is killed with SIGKILL.
  // The lock of `source_name` goes with the process, so the next request on that name runs at
  // once; `mid_block` says when the block's first statement has run.
  void KillARequestInsideItsBlock(const std::string& source, const std::string& source_name,
                                  const std::string& slow_sql,
                                  const std::function<bool()>& mid_block) {
    auto killed = StartGet(
        Block(source, {"insert into rows values (1, 'killed')", slow_sql}, "<p>never</p>"));
    if (!WaitUntil(mid_block)) {
      const CProcessRun run = killed->Wait(milliseconds(0));
      FAIL() << "the block never reached its slow statement: " << run.stdout_text
             << run.stderr_text;
    }
    EXPECT_TRUE(LockIsHeld(source_name));
    ASSERT_EQ(kill(killed->Pid(), SIGKILL), 0);
    const CProcessRun run = killed->Wait(kRequestLimit);
    EXPECT_EQ(run.exit_code, 128 + SIGKILL);
    // A lock kept in a database is freed as its server sees the socket close.
    EXPECT_TRUE(WaitUntil([&] { return !LockIsHeld(source_name); }));

    // Bounded below what the killed block's statement would still take (a minute of sleep, or
    // a count to four billion), and well above a request under valgrind on a loaded machine.
    const CProcessRun next =
        StartGet(Block(source, {"insert into rows values (2, 'next')"}, "<p>next</p>"))
            ->Wait(milliseconds(40000));
    ASSERT_FALSE(next.timed_out) << "the next request waited for the killed one";
    EXPECT_EQ(next.exit_code, 0) << next.stderr_text;
    EXPECT_EQ(next.stdout_text, kHeader + "<p>next</p>");
    EXPECT_THAT(FileNamesIn(scratch_.File("work")), IsEmpty());
  }

  CScratchDir scratch_;
  std::string binary_;
  std::string database_;
};

// SQLite: the killed block's insert had begun a write transaction (its journal exists); the
// next connection finds the journal of a dead writer and rolls it back.
TEST_F(FaultProcessTest, ARequestKilledInsideABlockFreesTheNameAtOnceAndCommitsNothing) {
  const std::string journal = database_ + "-journal";
  KillARequestInsideItsBlock(
      "DATASOURCE=Default", "Default",
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < 4000000000) "
      "select count(*) from c",
      [&] { return std::filesystem::exists(journal); });
  EXPECT_EQ(Sqlite("select id from rows order by id"), "2");
}

// A disk that fills up: by the file size limit (RLIMIT_FSIZE, from the shell's ulimit -f, in
// 512-byte blocks), or a small tmpfs filled to the last byte where this test may mount one.
// The response goes to a pipe, which no limit touches; the files the request writes (the error
// log, the batch output) are whole and new, or as they were.
class DiskFullTest : public FaultProcessTest {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
  }

  // Mounts a small tmpfs at `folder` (under the scratch folder) and fills it; false when this
  // test may not mount.
  bool MountFullTmpfs(const std::string& folder) {
    const std::string path = scratch_.File(folder);
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
      return false;
    }
    mounted_ = path;
    return true;
  }
  void Fill(const std::string& folder) {
    std::ofstream filler(scratch_.File(folder + "/filler"), std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1000 && filler.write(block.data(), block.size()); ++i) {
    }
  }

  std::string mounted_;
};

TEST_F(DiskFullTest, ThePageOrTheErrorPageIsServedAndNoFileIsLeftHalfWritten) {
  // Longer than the limit's one block: the log's write fails part way.
  const std::string long_sql =
      "select nothing from nowhere where note = '" + std::string(2000, 'n') + "'";
  const std::string failing = "<QUERY SQL=\"" + long_sql + "\"><p>never</p>";
  const std::string big_page = "<p>" + std::string(4000, 'p') + "</p>";
  // A mailer beside the program that notes each run outside the full folder.
  const std::string mailer_runs = scratch_.File("mailer_runs.txt");
  scratch_.Write("bin/blat", "#!/bin/sh\necho \"$1\" >> '" + mailer_runs + "'\n");
  std::filesystem::permissions(scratch_.File("bin/blat"), std::filesystem::perms::owner_all);
  const std::string mailing =
      "<NOTIFY SERVER=127.0.0.1:25 SENDER=bot@example.test "
      "RECIPIENT=owner@example.test MESSAGE=\"" +
      std::string(2000, 'm') + "\"><p>mailed</p>";
  enum class Kind { kFileSizeLimit, kFullTmpfs };
  for (const Kind kind : {Kind::kFileSizeLimit, Kind::kFullTmpfs}) {
    const bool by_limit = kind == Kind::kFileSizeLimit;
    SCOPED_TRACE(by_limit ? "file size limit" : "full tmpfs");
    // The working folder and the output's folder: the same folder, on the full disk.
    const std::string folder = by_limit ? "work" : "full";
    if (!by_limit) {
      std::filesystem::create_directories(scratch_.File(folder));
      if (!MountFullTmpfs(folder)) {
        std::cout << "[   NOTE   ] tmpfs cannot be mounted here; the file size limit only\n";
        continue;
      }
    }
    const std::string old_log = "old log: the last error before the disk filled";
    const std::string old_page = "old page";
    scratch_.Write(folder + "/tabloom_errors.txt", old_log);
    scratch_.Write(folder + "/out.html", old_page);
    if (!by_limit) Fill(folder);

    const auto run = [&](const std::string& template_text, bool batch) {
      const std::string page = scratch_.Write("www/page.html", template_text);
      std::vector<std::string> argv{
          "/bin/sh", "-c", std::string(by_limit ? "ulimit -f 1 && " : "") + "exec \"$0\" \"$@\"",
          binary_};
      if (batch) argv.insert(argv.end(), {"-default", "ignored", "out.html"});
      return CStartedProcess(argv, CgiEnvironment(page, ""), scratch_.File(folder))
          .Wait(kRequestLimit);
    };
    struct Case {
      const char* name;
      std::string template_text;
      bool batch;
      int exit_code;
      std::string stdout_text;
      const char* stderr_names;  // what standard error says of the file not written, or none
    };
    const Case kCases[] = {
        {"a page with nothing to write is served", big_page, false, 0, kHeader + big_page, nullptr},
        {"a failed query shows the built-in page; its log is not written", failing, false, 0,
         kServerErrorHeader + kBuiltInErrorPage, kErrorLogName},
        {"a batch page that cannot be written leaves the old output", big_page, true,
         kExitOutputNotWritten, kHeader, "out.html"},
        {"a failed batch query shows the built-in page; log and output stay", failing, true,
         kExitErrorPageWritten, kHeader + kBuiltInErrorPage, kErrorLogName},
        // A cut message would go out as if it were the template's: no mail, the page served.
        {"a mail whose message file cannot be written is not sent", mailing, false, 0,
         kHeader + "<p>mailed</p>", "mail not sent: its message file cannot be written"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const CProcessRun r = run(c.template_text, c.batch);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.stderr_text;
      EXPECT_EQ(r.stdout_text, c.stdout_text);
      if (c.stderr_names != nullptr) {
        EXPECT_THAT(r.stderr_text, HasSubstr(c.stderr_names));
      } else {
        EXPECT_EQ(r.stderr_text, "");
      }
      EXPECT_EQ(scratch_.Read(folder + "/tabloom_errors.txt"), old_log);
      EXPECT_EQ(scratch_.Read(folder + "/out.html"), old_page);
      std::vector<std::string> expected{"tabloom_errors.txt", "out.html"};
      if (!by_limit) expected.push_back("filler");
      std::vector<std::string> files = FileNamesIn(scratch_.File(folder));
      EXPECT_THAT(files, ::testing::UnorderedElementsAreArray(expected));
      EXPECT_FALSE(std::filesystem::exists(mailer_runs)) << ReadWholeFile(mailer_runs);
    }
  }

  // With room on the disk, the same mail reaches the mailer: its settings run and its send run.
  const std::string page = scratch_.Write("www/page.html", mailing);
  const CProcessRun mailed =
      CStartedProcess({binary_}, CgiEnvironment(page, ""), scratch_.File("work"))
          .Wait(kRequestLimit);
  EXPECT_EQ(mailed.stdout_text, kHeader + "<p>mailed</p>") << mailed.stderr_text;
  std::istringstream runs(ReadWholeFile(mailer_runs));
  std::string settings_run, send_run, more;
  std::getline(runs, settings_run);
  std::getline(runs, send_run);
  EXPECT_EQ(settings_run, "-install");
  EXPECT_THAT(send_run, StartsWith(kMailFilePrefix));
  EXPECT_FALSE(std::getline(runs, more)) << more;
  EXPECT_THAT(FileNamesIn(scratch_.File("work")),
              UnorderedElementsAre("tabloom_errors.txt", "out.html"));
}

// Memory running out at many points of a request: the address-space limit (RLIMIT_AS, from the
// shell's ulimit -v) is swept from where tabloom's own code starts to run to where the request
// needs no more. Every other run goes without malloc's top pad: the heap then grows by what
// each allocation asks, so nearly every page of the sweep stops the request at another
// allocation; the runs between keep the pad, as the program runs in service. Every other pair
// of runs goes with the address space laid out the same each time (setarch -R), the others
// randomised, as a web server starts the program.
enum class LimitedOutcome { kPage, kErrorPage, kOutOfMemoryPage, kNotStarted, kOther };

// How a run under a limit of `limit_kib` ended, given `start_kib`, the lowest limit at which
// the program was seen to write a byte of a response (a sign that only tabloom's own code
// gives). A run below it that wrote nothing never reached that code: the dynamic loader could
// not map the libraries and said so (exit 127), or died mapping them with nothing on either
// stream (SIGSEGV, on some kernels), or the kernel could not start the loader at all. From the
// start up, and for any run that wrote a byte, only one of the whole responses passes: a crash,
// a hang or silence there is tabloom's.
LimitedOutcome ClassifyLimitedRun(const CProcessRun& run, std::size_t limit_kib,
                                  std::size_t start_kib, const std::string& page_text) {
  if (run.timed_out) return LimitedOutcome::kOther;
  if (limit_kib < start_kib && run.stdout_text.empty()) return LimitedOutcome::kNotStarted;
  if (run.exit_code == 0 && run.stdout_text == kHeader + page_text) return LimitedOutcome::kPage;
  if (run.exit_code == 0 &&
      (run.stdout_text == kServerErrorHeader + kBuiltInErrorPage ||
       run.stdout_text == kServerErrorHeader + ShippedString(kResMsgDbNoErrorPage) ||
       run.stdout_text == kServerErrorHeader + ShippedString(kResMsgNoErrorPage))) {
    return LimitedOutcome::kErrorPage;
  }
  if (run.exit_code == kExitOutOfMemory && run.stdout_text == kOutOfMemoryPage) {
    return LimitedOutcome::kOutOfMemoryPage;
  }
  return LimitedOutcome::kOther;
}

// Runs of two kinds of machine, tabloom starting at 4516 KiB on both. On the first the loader
// only reports the mappings it could not make (exit 127) below the start; on the second
// (kernel 7.3, recorded) a band of silent SIGSEGVs in the loader lies between its exit 127 and
// the start.
TEST(LimitedRunClassificationTest, ADeathBeforeTheStartIsNotStartedAndAnyAboveItFails) {
  constexpr std::size_t kStart = 4516;
  const std::string page = "<p>done</p>";
  const CProcessRun loader_gave_up{
      127, false, "",
      "tabloom: error while loading shared libraries: libc.so.6: failed to map segment from "
      "shared object\n"};
  const CProcessRun died_silently{128 + SIGSEGV, false, "", ""};
  const CProcessRun out_of_memory{kExitOutOfMemory, false, kOutOfMemoryPage, ""};
  const struct {
    std::size_t limit_kib;
    CProcessRun run;
    LimitedOutcome expected;
  } cases[] = {
      // Both machines, below the start.
      {4400, loader_gave_up, LimitedOutcome::kNotStarted},
      {kStart - 1, loader_gave_up, LimitedOutcome::kNotStarted},
      // The second machine's band.
      {4508, died_silently, LimitedOutcome::kNotStarted},
      {kStart - 1, died_silently, LimitedOutcome::kNotStarted},
      // From the start up, a run that ends without a whole response is a failure.
      {kStart, out_of_memory, LimitedOutcome::kOutOfMemoryPage},
      {kStart, died_silently, LimitedOutcome::kOther},
      {kStart, loader_gave_up, LimitedOutcome::kOther},
      {kStart + 4, died_silently, LimitedOutcome::kOther},
      {9000, {0, false, "", ""}, LimitedOutcome::kOther},
      {9000, {128 + SIGABRT, false, "", "terminate called\n"}, LimitedOutcome::kOther},
      {9000, {128 + SIGSEGV, false, kOutOfMemoryPage, ""}, LimitedOutcome::kOther},
      {9000, {0, false, kHeader + "<p>do", ""}, LimitedOutcome::kOther},
      {9000, {0, false, kHeader + page, ""}, LimitedOutcome::kPage},
      {9000, {0, false, kServerErrorHeader + kBuiltInErrorPage, ""}, LimitedOutcome::kErrorPage},
      // Below the start, a sign of tabloom is judged as above it, and a hang is never the
      // loader's.
      {kStart - 4, out_of_memory, LimitedOutcome::kOutOfMemoryPage},
      {kStart - 4, {128 + SIGSEGV, false, "Content-type", ""}, LimitedOutcome::kOther},
      {kStart - 4, {128 + SIGKILL, true, "", ""}, LimitedOutcome::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyLimitedRun(c.run, c.limit_kib, kStart, page), c.expected)
        << "limit " << c.limit_kib << " KiB: exit " << c.run.exit_code << ", "
        << c.run.stdout_text.size() << " bytes out";
  }
}

class MemoryExhaustionTest : public FaultProcessTest {
 protected:
  using Outcome = LimitedOutcome;

  // The form goes in the query string, or posted when it is large.
  CProcessRun RunLimited(std::size_t limit_kib, const std::string& page, const std::string& form,
                         bool without_pad, bool fixed_layout) {
    const bool post = form.size() > 1000;
    CEnvironment env = CgiEnvironment(page, post ? "" : form);
    if (without_pad) env.emplace_back("GLIBC_TUNABLES", "glibc.malloc.top_pad=0");
    if (post) {
      for (auto& [name, value] : env) {
        if (name == "REQUEST_METHOD") value = "POST";
      }
      env.emplace_back("CONTENT_LENGTH", std::to_string(form.size()));
    }
    std::vector<std::string> argv{
        "/bin/sh", "-c", "ulimit -v " + std::to_string(limit_kib) + " && exec \"$0\"", binary_};
    if (fixed_layout && CanFixLayout()) argv.insert(argv.begin(), {kSetarch, "-R"});
    return CStartedProcess(argv, env, scratch_.File("work"), post ? form : "").Wait(kRequestLimit);
  }

  // Where the kernel refuses to turn randomisation off (a container's seccomp filter may),
  // the runs meant for a fixed layout go randomised too, and the sweep says so.
  static bool CanFixLayout() {
    static const bool can =
        CStartedProcess({kSetarch, "-R", "/bin/true"}, {}, "/").Wait(kRequestLimit).exit_code == 0;
    return can;
  }

  // The smallest limit, to `precision` KiB, at which `passes` holds, between `low` (where it
  // does not) and `high` (where it does).
  static std::size_t Bisect(std::size_t low, std::size_t high, std::size_t precision,
                            const std::function<bool(std::size_t)>& passes) {
    while (high - low > precision) {
      const std::size_t middle = low + (high - low) / 2;
      (passes(middle) ? high : low) = middle;
    }
    return high;
  }

  // The lowest limit, to the KiB, at which the request writes any byte of a response, below
  // `enough` (where it writes its whole response); a run one page above it must end with a
  // whole one. Lower, nothing of tabloom ran.
  std::size_t StartLimit(const std::string& page, const std::function<std::string()>& form,
                         std::size_t enough, const std::string& page_text, bool fixed_layout) {
    const auto responds = [&](std::size_t kib) {
      return !RunLimited(kib, page, form(), false, fixed_layout).stdout_text.empty();
    };
    std::size_t silent = enough / 2;
    while (silent > 256 && responds(silent)) silent /= 2;
    const std::size_t start = Bisect(silent, enough, 1, responds);
    const CProcessRun above = RunLimited(start + 4, page, form(), false, fixed_layout);
    EXPECT_NE(ClassifyLimitedRun(above, start + 4, start, page_text), Outcome::kOther)
        << "a response began at " << start << " KiB but not 4 KiB above it: exit "
        << above.exit_code << "\n"
        << above.stdout_text.substr(0, 300) << "\n"
        << above.stderr_text.substr(0, 300);
    return start;
  }

  // Sweeps `runs` limits up to where the request ends as it does without a limit (`complete`),
  // every 4 KiB of the first `start_up_kib` above where tabloom starts, and the last pages
  // below it; every run from the start up must end with one of the responses, and a block is
  // in the database whole or not at all.
  void Sweep(const std::string& name, const std::string& template_text,
             const std::string& page_text, const std::string& more_form, int runs,
             std::size_t start_up_kib = 0, Outcome complete = Outcome::kPage) {
    const std::string page = scratch_.Write("www/" + name + ".html", template_text);
    int next_id = 0;
    const auto form = [&] { return "id=" + std::to_string(++next_id) + more_form; };

    constexpr std::size_t kGenerousKib = 1024 * 1024;
    ASSERT_EQ(ClassifyLimitedRun(RunLimited(kGenerousKib, page, form(), false, false), kGenerousKib,
                                 0, page_text),
              complete);
    const std::size_t enough = Bisect(256, kGenerousKib, 16, [&](std::size_t kib) {
      return ClassifyLimitedRun(RunLimited(kib, page, form(), false, false), kib, 0, page_text) ==
             complete;
    });
    // Indexed by fixed_layout.
    const std::size_t starts[2] = {StartLimit(page, form, enough, page_text, false),
                                   StartLimit(page, form, enough, page_text, true)};
    const std::size_t lowest = std::min(starts[0], starts[1]);
    std::vector<std::size_t> limits;
    for (std::size_t kib = lowest - 16; kib < lowest; kib += 4) limits.push_back(kib);
    const std::size_t dense_end = std::min(lowest + start_up_kib, enough);
    for (std::size_t kib = lowest; kib < dense_end; kib += 4) limits.push_back(kib);
    const std::size_t step = std::max<std::size_t>(4, (enough - dense_end) / runs);
    for (std::size_t kib = dense_end; kib < enough; kib += step) limits.push_back(kib);
    limits.push_back(enough);

    std::map<Outcome, int> counts;
    std::map<int, Outcome> outcome_of;
    for (const std::size_t kib : limits) {
      const int id = next_id + 1;
      const std::size_t n = outcome_of.size();
      const bool fixed_layout = n / 2 % 2 == 1;
      const CProcessRun run = RunLimited(kib, page, form(), n % 2 == 0, fixed_layout);
      const Outcome outcome = ClassifyLimitedRun(run, kib, starts[fixed_layout], page_text);
      ++counts[outcome];
      outcome_of[id] = outcome;
      EXPECT_NE(outcome, Outcome::kOther)
          << "limit " << kib << " KiB (tabloom starts at " << starts[fixed_layout]
          << (fixed_layout ? ", fixed layout" : ", randomised") << "): exit " << run.exit_code
          << "\n"
          << run.stdout_text.substr(0, 300) << "\n"
          << run.stderr_text.substr(0, 300);
      for (const std::string& file : FileNamesIn(scratch_.File("work"))) {
        EXPECT_EQ(file, "tabloom_errors.txt") << "limit " << kib << " KiB left " << file;
      }
    }
    // id, rows of that id: a block of two inserts commits both or neither.
    std::map<int, int> rows;
    std::stringstream listing(Sqlite("select id || ' ' || count(*) from rows group by id"));
    for (int id = 0, count = 0; listing >> id >> count;) rows[id] = count;
    int committed = 0;
    for (const auto& [id, outcome] : outcome_of) {
      const int count = rows.count(id) ? rows[id] : 0;
      EXPECT_TRUE(count == 0 || count == 2) << "request " << id << ": " << count << " rows";
      if (outcome == Outcome::kPage) {
        EXPECT_EQ(count, 2) << "request " << id;
      }
      committed += count == 2;
    }
    std::cout << "[   NOTE   ] " << name << ": tabloom starts at " << starts[0]
              << " KiB randomised, " << starts[1] << " KiB with a fixed layout"
              << (CanFixLayout() ? "" : " (not allowed here: randomised too)") << "; limits "
              << limits.front() << ".." << enough << " KiB, step 4 to " << dense_end << ", then "
              << step << ": " << outcome_of.size() << " runs, " << counts[Outcome::kPage]
              << " pages, " << counts[Outcome::kErrorPage] << " error pages, "
              << counts[Outcome::kOutOfMemoryPage] << " out-of-memory pages, "
              << counts[Outcome::kNotStarted] << " not started, " << counts[Outcome::kOther]
              << " other; " << committed << " blocks committed whole\n";
  }

  static constexpr const char* kSetarch = "/usr/bin/setarch";
};

TEST_F(MemoryExhaustionTest, EveryRunEndsWithAResponseAndNoBlockIsHalfCommitted) {
  if (kSanitizedBuild) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs far more address space than any limit";
  }
  // Small statements; and one whose second statement carries a large posted value, so that
  // memory runs out inside the block, after its first statement has run.
  Sweep("small",
        Block("DATASOURCE=Default",
              {"insert into rows values ({id}, 'a')", "insert into rows values ({id}, 'b')"},
              "<p>done</p>"),
        "<p>done</p>", "", 150, 256);
  Sweep("large",
        Block("DATASOURCE=Default",
              {"insert into rows values ({id}, 'a')",
               "insert into rows values ({id}, {FIELD FORMFIELD=big})"},
              "<p>done</p>"),
        "<p>done</p>", "&big=" + std::string(1 << 20, 'x'), 100);
  // An error found before any database work: the built-in page and its log.
  Sweep("error", "<QUERY SQL=\"insert into rows values ({id}, {FIELD FORMFIELD=missing})\">", "",
        "", 100, 0, Outcome::kErrorPage);
}

// The PostgreSQL server of this test program's own, stopped and killed under requests. The
// data source "Fragile" names it; the block's element names its superuser and password.
class PostgresFaultTest : public FaultProcessTest {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new CPrivatePostgres();
    if (cluster_->MissingReason().empty() && !cluster_->Start()) {
      std::cerr << ReadWholeFile(cluster_->ServerLog());
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    FaultProcessTest::SetUp();
    if (!cluster_->MissingReason().empty()) {
      if (IsCiRun()) FAIL() << cluster_->MissingReason();
      GTEST_SKIP() << cluster_->MissingReason();
    }
    // A test that failed half way may have left it stopped.
    ASSERT_TRUE(cluster_->Start()) << ReadWholeFile(cluster_->ServerLog());
    ASSERT_EQ(cluster_->Sql("drop table if exists rows; create table rows (id integer, note "
                            "varchar(100))"),
              "");
    WriteOdbcConfiguration("[Fragile]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" +
                           cluster_->Port() + "\nDatabase=postgres\n");
  }

  std::string Source() const {
    return "DATASOURCE=Fragile USER=" + cluster_->User() + " PASSWORD=" + cluster_->Password();
  }
  std::string Rows() const { return cluster_->Sql("select id from rows order by id"); }
  // The lock of a PostgreSQL data source lives in its database; a server that is down holds
  // none.
  bool LockIsHeld(const std::string& name) const override {
    return cluster_->Sql(PostgresLockHeldQuery(name)) == "1";
  }
  // Sessions in the blocks' slow statement, which the driver sends behind a savepoint.
  std::string Sleepers(const char* what = "count(*)") const {
    return cluster_->Sql(std::string("select ") + what +
                         " from pg_stat_activity where query like '%select pg_sleep(%' and pid "
                         "<> pg_backend_pid()");
  }

  static CPrivatePostgres* cluster_;
};
CPrivatePostgres* PostgresFaultTest::cluster_ = nullptr;

// The server is down before the request: the connection is refused, the built-in page is
// shown and the log says why. The lock goes with the request, so a second request on the
// name is not kept waiting, and once the server is back a block commits.
TEST_F(PostgresFaultTest, AStoppedServerShowsTheErrorPageAndTheNextRequestRuns) {
  ASSERT_TRUE(cluster_->Stop());
  const std::string block =
      Block(Source(),
            {"insert into rows values ({id}, 'a')", "insert into rows values ({id} + 100, 'b')"},
            "<p>committed</p>");
  for (const char* id : {"1", "2"}) {
    SCOPED_TRACE(id);
    const CProcessRun down = Get(block, std::string("id=") + id);
    ASSERT_FALSE(down.timed_out);
    EXPECT_EQ(down.exit_code, 0) << down.stderr_text;
    EXPECT_EQ(down.stdout_text, kServerErrorHeader + kBuiltInErrorPage);
    EXPECT_THAT(Log(), HasSubstr("Fragile"));
    EXPECT_THAT(Log(), Not(HasSubstr(cluster_->Password())));
    EXPECT_FALSE(LockIsHeld("Fragile"));
    EXPECT_THAT(FileNamesIn(scratch_.File("work")), UnorderedElementsAre("tabloom_errors.txt"));
  }
  ASSERT_TRUE(cluster_->Start());
  EXPECT_EQ(Rows(), "");
  const CProcessRun up = Get(block, "id=3");
  EXPECT_EQ(up.stdout_text, kHeader + "<p>committed</p>") << up.stderr_text;
  EXPECT_EQ(Rows(), "3\n103");
}

// The postmaster is killed while the block waits in its second statement: the backend ends
// with it, the request shows the template's error page with the driver's message, nothing of
// the block survives the restart, and the next request on the name commits its block.
TEST_F(PostgresFaultTest, AServerKilledInsideABlockShowsTheErrorPageAndCommitsNothing) {
  scratch_.Write("www/failed.html", "<p>failed</p><ERRORTEXT>");
  auto request = StartGet("<ERRORPAGE FILE=\"" + scratch_.File("www/failed.html") + "\">" +
                          Block(Source(),
                                {"insert into rows values (1, 'a')", "select pg_sleep(60)",
                                 "insert into rows values (2, 'b')"},
                                "<p>committed</p>"));
  if (!WaitUntil([&] { return Sleepers() == "1"; })) {
    const CProcessRun run = request->Wait(milliseconds(0));
    FAIL() << "the block never reached its slow statement: " << run.stdout_text << run.stderr_text;
  }
  EXPECT_EQ(Rows(), "");  // the first insert is the block's own until it commits
  EXPECT_TRUE(LockIsHeld("Fragile"));
  ASSERT_TRUE(cluster_->Kill());

  const CProcessRun run = request->Wait(kRequestLimit);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, StartsWith(kHeader + "<p>failed</p>"));
  EXPECT_THAT(run.stdout_text, HasSubstr("pg_sleep"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr(cluster_->Password())));
  EXPECT_FALSE(LockIsHeld("Fragile"));
  EXPECT_THAT(FileNamesIn(scratch_.File("work")), IsEmpty());

  ASSERT_TRUE(cluster_->Start()) << ReadWholeFile(cluster_->ServerLog());
  EXPECT_EQ(Rows(), "");
  const CProcessRun next =
      Get(Block(Source(), {"insert into rows values (3, 'c')"}, "<p>committed</p>"));
  EXPECT_EQ(next.stdout_text, kHeader + "<p>committed</p>") << next.stderr_text << Log();
  EXPECT_EQ(Rows(), "3");
}

// PostgreSQL: the killed request's server session does not notice while it sleeps, and keeps
// the block's transaction open; the name's lock is free all the same. Ending that session
// rolls the killed block back.
TEST_F(PostgresFaultTest, ARequestKilledInsideABlockFreesTheNameAtOnceAndCommitsNothing) {
  KillARequestInsideItsBlock(Source(), "Fragile", "select pg_sleep(60)",
                             [&] { return Sleepers() == "1"; });
  if (HasFatalFailure()) return;
  EXPECT_EQ(Sleepers("count(pg_terminate_backend(pid))"), "1");
  EXPECT_TRUE(WaitUntil([&] { return Sleepers() == "0"; }));
  EXPECT_EQ(Rows(), "2");
}

}  // namespace
