// The process tests' runner: a program that does not end fails its test within the bound
// instead of hanging the run.
#include "support/process_run.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

// Each case is a way to hang a simple runner: a plain wait, a wait for input, and closed outputs
// while the process itself still lives.
TEST(RunProcessTest, AProgramThatDoesNotEndIsKilledAndFailsTheTest) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string stdin_text;
    bool keep_stdin_open;
  };
  const Case kCases[] = {
      {"never ends", {"/bin/sleep", "30"}, "", false},
      {"reads past what it was given", {"/bin/cat"}, "abc", true},
      {"closes its outputs and goes on",
       {"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"},
       "",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CRunOptions options;
    options.time_limit_ms = 300;
    options.keep_stdin_open = c.keep_stdin_open;
    CProcessRun run;
    // The kill is raised as a non-fatal failure, which the macro absorbs and requires, so a run
    // that ended quietly would fail here.
    EXPECT_NONFATAL_FAILURE(run = RunProcess(c.argv, {}, "", c.stdin_text, options),
                            "was killed after 300 ms");
    EXPECT_TRUE(run.timed_out);
    // A death by signal is given as 128 plus its number, so SIGKILL, 9, makes 137.
    EXPECT_EQ(run.exit_code, 128 + 9);
  }
}

TEST(RunProcessTest, InputIsClosedAfterItsTextUnlessKeptOpen) {
  const CProcessRun run = RunProcess({"/bin/cat"}, {}, "", "abc");
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stdout_text, "abc");
}

}  // namespace
