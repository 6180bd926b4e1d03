// CResourceModuleCache: a long-lived worker's modules, read once and again when their file
// changes, with the same results and failure lines as a load of its own.
#include "resources/module_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "resources/load_resource_strings.h"
#include "resources/module_fixtures.h"
#include "support/module_script.h"

namespace {

class ModuleCacheTest : public ResourceStringsTest {
 protected:
  int Load(const char* mode, CString* failure = nullptr) {
    return cache_.Load(CString(mode), {CString(scratch_.Path())}, failure);
  }
  // Resource string 26 holds the module's mark (support/module_script.h).
  std::string Mark() const { return GetResourceString(kResMsgNoTemplate).str(); }

  CScratchDir scratch_;
  CResourceModuleCache cache_;
};

TEST_F(ModuleCacheTest, AModuleIsReadOnceAndItsStringsSetOnlyWhenAnotherWasLoaded) {
  scratch_.Write("kelres.rc", ModuleScript("DEFAULT"));
  scratch_.Write("kelsub_res.rc", ModuleScript("SUBST"));
  struct Step {
    const char* mode;
    int result;
    const char* mark;  // what string 26 starts with afterwards
    int reads;
    int sets;
  };
  const Step kSteps[] = {
      {"-default", 1, "DEFAULT:", 1, 1},
      {"-default", 1, "DEFAULT:", 1, 1},
      {"-substitute", 1, "SUBST:", 2, 2},
      {"-default", 1, "DEFAULT:", 2, 3},
      // A mode that names no module changes no table: the module's stays current.
      {"-other", 0, "DEFAULT:", 2, 3},
      {"-default", 1, "DEFAULT:", 2, 3},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.mode);
    EXPECT_EQ(Load(step.mode), step.result);
    EXPECT_TRUE(Mark().starts_with(step.mark)) << Mark();
    EXPECT_EQ(cache_.GetReadCount(), step.reads);
    EXPECT_EQ(cache_.GetSetCount(), step.sets);
  }
}

// A module's strings are a table of their own: what writes the process's strings afterwards
// (a load that fails half way, a test) changes nothing of it, and the next load finds it whole.
TEST_F(ModuleCacheTest, AModulesStringsAreNotWrittenByWhatComesAfter) {
  scratch_.Write("kelres.rc", ModuleScript("DEFAULT"));
  ASSERT_EQ(Load("-default"), 1);
  const CResourceStringTable& module_strings = CurrentResourceStrings();
  SetResourceString(kResMsgNoTemplate, "written over");
  EXPECT_EQ(Mark(), "written over");
  EXPECT_TRUE(module_strings.Get(kResMsgNoTemplate).view().starts_with("DEFAULT:"));
  ASSERT_EQ(Load("-default"), 1);
  EXPECT_TRUE(Mark().starts_with("DEFAULT:")) << Mark();
  EXPECT_EQ(cache_.GetReadCount(), 1);
}

// A changed file is read again, whichever way it changed; a removed one fails with the line
// of an uncached load, and one that comes back is read again.
// The search of each call finds what an uncached load finds: a compiled module or an earlier
// folder's wins as soon as it is there.
TEST_F(ModuleCacheTest, AModuleThatAppearsEarlierInTheSearchIsUsedAtOnce) {
  CScratchDir later;
  later.Write("kelres.rc", ModuleScript("LATER"));
  const std::vector<CString> dirs{CString(scratch_.Path()), CString(later.Path())};
  ASSERT_EQ(cache_.Load(CString("-default"), dirs, nullptr), 1);
  EXPECT_TRUE(Mark().starts_with("LATER:")) << Mark();
  scratch_.Write("kelres.rc", ModuleScript("EARLIER"));
  ASSERT_EQ(cache_.Load(CString("-default"), dirs, nullptr), 1);
  EXPECT_TRUE(Mark().starts_with("EARLIER:")) << Mark();
  std::filesystem::remove(scratch_.File("kelres.rc"));
  ASSERT_EQ(cache_.Load(CString("-default"), dirs, nullptr), 1);
  EXPECT_TRUE(Mark().starts_with("LATER:")) << Mark();
}

TEST_F(ModuleCacheTest, AChangedFileIsReadAgainAndAFailureSaysWhatAnUncachedLoadSays) {
  const std::string path = scratch_.Write("kelres.rc", ModuleScript("FIRST"));
  ASSERT_EQ(Load("-default"), 1);

  scratch_.Write("new.rc", ModuleScript("RENAMED"));
  std::filesystem::rename(scratch_.File("new.rc"), path);
  ASSERT_EQ(Load("-default"), 1);
  EXPECT_TRUE(Mark().starts_with("RENAMED:")) << Mark();

  // In place, the same size: the modification time tells (set apart from the last one).
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) - std::chrono::seconds(5));
  ASSERT_EQ(Load("-default"), 1);
  std::ofstream(path, std::ios::in | std::ios::out) << ModuleScript("INPLACE");
  ASSERT_EQ(std::filesystem::file_size(path), ModuleScript("RENAMED").size());
  ASSERT_EQ(Load("-default"), 1);
  EXPECT_TRUE(Mark().starts_with("INPLACE:")) << Mark();
  EXPECT_EQ(cache_.GetReadCount(), 4) << "first, renamed, time set back, written in place";

  std::filesystem::remove(path);
  CString cached_failure;
  CString uncached_failure;
  EXPECT_EQ(Load("-default", &cached_failure), 0);
  EXPECT_EQ(LoadResourceStrings(CString("-default"), {CString(scratch_.Path())}, &uncached_failure),
            0);
  EXPECT_EQ(cached_failure, uncached_failure);
  EXPECT_NE(cached_failure, "");

  scratch_.Write("kelres.rc", "STRINGTABLE\nBEGIN\n  1 x\nEND\n");
  EXPECT_EQ(Load("-default", &cached_failure), 0);
  EXPECT_NE(cached_failure.str().find("line 3"), std::string::npos) << cached_failure;

  scratch_.Write("kelres.rc", ModuleScript("BACK"));
  ASSERT_EQ(Load("-default"), 1);
  EXPECT_TRUE(Mark().starts_with("BACK:")) << Mark();
}

}  // namespace
