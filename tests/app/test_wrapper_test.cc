// The memcheck pass (scripts/memcheck.sh) checks only what goes through TABLOOM_TEST_WRAPPER:
// every way a process test starts tabloom or blat must honour it, and nothing else may.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"

namespace {

TEST(TestWrapperTest, OurProgramsRunThroughItOthersAsTheyAre) {
  CScratchDir scratch;
  const std::string copy = CopyProgram(scratch, {});
  const std::string record = scratch.File("wrapped.txt");
  // Records the program it was given, then runs it.
  const std::string wrapper =
      scratch.Write("wrapper.sh", "printf '%s\\n' \"${1##*/}\" >> '" + record + "'\nexec \"$@\"\n");
  const CScopedVariable variable(kTestWrapperVariable, ("/bin/sh " + wrapper).c_str());

  EXPECT_EQ(RunTabloom({"--version"}, {}, scratch.Path()).exit_code, 0);
  EXPECT_EQ(RunProcess({copy, "--version"}, {}, scratch.Path()).exit_code, 0);
  {
    CStartedProcess started({copy, "--help"}, {}, scratch.Path());
    EXPECT_EQ(started.Wait().exit_code, 0);
  }
  EXPECT_EQ(
      RunProcess({"/bin/sh", "-c", "exec \"$0\" --version", copy}, {}, scratch.Path()).exit_code,
      0);
  EXPECT_EQ(RunProcess({"/bin/true"}, {}, scratch.Path()).exit_code, 0);
  EXPECT_EQ(ReadWholeFile(record), "tabloom\ntabloom\ntabloom\n");

  const CScopedVariable unset(kTestWrapperVariable, nullptr);
  EXPECT_EQ(WrappedCommand({copy, "x"}), (std::vector<std::string>{copy, "x"}));
}

TEST(TestWrapperTest, ItsWordsComeBeforeTheCommand) {
  // The double blank and the one at the end must not turn into empty words.
  const CScopedVariable variable(kTestWrapperVariable, "valgrind  --quiet --error-exitcode=99 ");
  EXPECT_EQ(
      WrappedCommand({"/b/blat", "-q"}),
      (std::vector<std::string>{"valgrind", "--quiet", "--error-exitcode=99", "/b/blat", "-q"}));
  // The program's name has to match whole: one that merely begins with tabloom is not wrapped.
  EXPECT_EQ(WrappedCommand({"/b/tabloom-helper"}), (std::vector<std::string>{"/b/tabloom-helper"}));
}

}  // namespace
