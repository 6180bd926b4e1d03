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
  // 1 with the table in last_, or 0 with last_ null.
  int Load(const char* mode, CString* failure = nullptr) {
    return Keep(cache_.Load(CString(mode), {CString(scratch_.Path())}, failure));
  }
  int Keep(std::shared_ptr<const CResourceStringTable> table) {
    last_ = std::move(table);
    return last_ != nullptr ? 1 : 0;
  }
  // Resource string 26 holds the module's mark (support/module_script.h); empty without a table.
  std::string Mark() const { return last_ != nullptr ? last_->Get(kResMsgNoTemplate).str() : ""; }

  CScratchDir scratch_;
  CResourceModuleCache cache_;
  std::shared_ptr<const CResourceStringTable> last_;
};

TEST_F(ModuleCacheTest, AModuleIsReadOnceAndEachLoadGivesItsOwnModulesTable) {
  scratch_.Write("kelres.rc", ModuleScript("DEFAULT"));
  scratch_.Write("kelsub_res.rc", ModuleScript("SUBST"));
  struct Step {
    const char* mode;
    int result;
    const char* mark;  // what string 26 starts with afterwards
    int reads;
  };
  const Step kSteps[] = {
      {"-default", 1, "DEFAULT:", 1},
      {"-default", 1, "DEFAULT:", 1},
      {"-substitute", 1, "SUBST:", 2},
      {"-default", 1, "DEFAULT:", 2},
      {"-other", 0, "", 2},
      {"-default", 1, "DEFAULT:", 2},
  };
  const CResourceStringTable* default_table = nullptr;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.mode);
    EXPECT_EQ(Load(step.mode), step.result);
    EXPECT_TRUE(Mark().starts_with(step.mark)) << Mark();
    EXPECT_EQ(cache_.GetReadCount(), step.reads);
    if (std::string_view(step.mode) == "-default") {
      if (default_table == nullptr) default_table = last_.get();
      EXPECT_EQ(last_.get(), default_table) << "the module's one table, not a copy";
    }
  }
}

// The table a request was given stays whole while it holds it, though a later request's load
// finds the file changed or gone and drops the entry.
TEST_F(ModuleCacheTest, ATableGivenOutOutlivesItsEntry) {
  scratch_.Write("kelres.rc", ModuleScript("FIRST"));
  ASSERT_EQ(Load("-default"), 1);
  const std::shared_ptr<const CResourceStringTable> held = last_;
  scratch_.Write("kelres.rc", ModuleScript("SECOND LONGER"));
  ASSERT_EQ(Load("-default"), 1);
  EXPECT_TRUE(Mark().starts_with("SECOND LONGER:")) << Mark();
  std::filesystem::remove(scratch_.File("kelres.rc"));
  EXPECT_EQ(Load("-default"), 0);
  EXPECT_TRUE(held->Get(kResMsgNoTemplate).view().starts_with("FIRST:"));
}

// A changed file is read again, whichever way it changed; a removed one fails with the line
// of an uncached load, and one that comes back is read again.
// The search of each call finds what an uncached load finds: a compiled module or an earlier
// folder's wins as soon as it is there.
TEST_F(ModuleCacheTest, AModuleThatAppearsEarlierInTheSearchIsUsedAtOnce) {
  CScratchDir later;
  later.Write("kelres.rc", ModuleScript("LATER"));
  const std::vector<CString> dirs{CString(scratch_.Path()), CString(later.Path())};
  ASSERT_EQ(Keep(cache_.Load(CString("-default"), dirs, nullptr)), 1);
  EXPECT_TRUE(Mark().starts_with("LATER:")) << Mark();
  scratch_.Write("kelres.rc", ModuleScript("EARLIER"));
  ASSERT_EQ(Keep(cache_.Load(CString("-default"), dirs, nullptr)), 1);
  EXPECT_TRUE(Mark().starts_with("EARLIER:")) << Mark();
  std::filesystem::remove(scratch_.File("kelres.rc"));
  ASSERT_EQ(Keep(cache_.Load(CString("-default"), dirs, nullptr)), 1);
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
  CResourceStringTable uncached;
  EXPECT_EQ(LoadResourceStrings(CString("-default"), {CString(scratch_.Path())}, uncached,
                                &uncached_failure),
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
