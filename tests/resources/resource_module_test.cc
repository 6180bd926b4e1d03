/*
 * Checks how a module name becomes a file and how that file is read: FindResourceModule searches a
 * list of folders, ReadResourceModuleFile opens one path, and LoadResourceStrings goes through
 * both. Subfolders of a scratch folder stand in for the real places. The tests compare either the
 * path found or the loaded query tag, whose text tells which file supplied it. The last test
 * covers the default folder list itself.
 */
#include "resources/resource_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "resources/load_resource_strings.h"
#include "resources/module_fixtures.h"
#include "resources/resource_strings.h"
#include "support/bounded_child.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"
#include "support/special_files.h"

namespace {

// The three places a module is looked for, as folders of one scratch folder.
std::vector<CString> SearchDirs(const CScratchDir& root) {
  // The order is the order of search. The folders are only named here, so one that a test puts
  // nothing into does not exist, and the search has to pass over it.
  return {CString(root.File("exe")), CString(root.File("cwd")), CString(root.File("data"))};
}

// "exe/kelres.rc" for a found path, "" for none.
std::string Found(const CScratchDir& root, const char* module_name) {
  // Cuts off the root and the slash after it. An empty path is returned before that, since substr
  // throws when it starts past the end.
  const std::string path = FindResourceModule(module_name, SearchDirs(root)).str();
  return path.empty() ? path : path.substr(root.Path().size() + 1);
}

class ResourceModuleTest : public ResourceStringsTest {
 protected:
  std::vector<CString> Dirs() const { return SearchDirs(root_); }
  // The default content is no valid module, which is enough for tests of the search: it goes by
  // name and kind of file, not by content.
  void Put(const std::string& relative, const std::string& content = "x") const {
    root_.Write(relative, content);
  }
  CScratchDir root_;
};

TEST(ResourceModuleLookupTest, FirstFolderWinsAndAnyDllBeatsAnyScript) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* expected;
  };
  // The rows hold only if every folder is tried for the .dll before any is tried for the .rc: with
  // exe/kelres.rc and data/kelres.dll both present, the .dll wins although its folder comes last.
  const Case kCases[] = {
      {"nothing anywhere", {}, ""},
      {"script in the data folder only", {"data/kelres.rc"}, "data/kelres.rc"},
      {"current folder before data folder", {"cwd/kelres.rc", "data/kelres.rc"}, "cwd/kelres.rc"},
      {"executable's folder first",
       {"data/kelres.rc", "cwd/kelres.rc", "exe/kelres.rc"},
       "exe/kelres.rc"},
      {"a site's dll in the data folder beats our script beside the executable",
       {"exe/kelres.rc", "cwd/kelres.rc", "data/kelres.dll"},
       "data/kelres.dll"},
      {"dlls in folder order", {"cwd/kelres.dll", "exe/kelres.dll"}, "exe/kelres.dll"},
      {"the other mode's module is not ours", {"exe/kelsub_res.dll", "cwd/kelsub_res.rc"}, ""},
      {"a name that only starts alike", {"exe/kelres.dll.rc", "exe/kelres.rcx"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CScratchDir root;
    for (const std::string& f : c.files) root.Write(f, "x");
    EXPECT_EQ(Found(root, "kelres.dll"), c.expected);
  }
}

TEST_F(ResourceModuleTest, AFolderOfTheModuleNameIsPassedOver) {
  ASSERT_EQ(::mkdir(root_.File("exe").c_str(), 0700), 0);
  // By name and place this would be the first choice, so finding the script in the next folder
  // shows that the kind of file is checked.
  ASSERT_EQ(::mkdir(root_.File("exe/kelres.dll").c_str(), 0700), 0);
  Put("cwd/kelres.rc");
  EXPECT_EQ(Found(root_, "kelres.dll"), "cwd/kelres.rc");
  EXPECT_FALSE(ReadResourceModuleFile(CString(root_.File("exe/kelres.dll"))).IsOk());
}

// The search passes over names that are no regular files, and the read refuses them too (the
// name may change between the two) without waiting: a FIFO nobody writes to would hold every
// request. Run in a child with a time limit, so a blocking open fails instead of hanging.
TEST_F(ResourceModuleTest, NoRegularFileIsPassedOverAndNeverWaitedOn) {
  // A good module in the last folder shows that the search goes on past the special file and that
  // the load still succeeds.
  Put("data/kelres.rc", SourceFile("resources/kelres.rc"));
  ASSERT_EQ(::mkdir(root_.File("exe").c_str(), 0700), 0);
  for (const std::string& kind : SpecialFileKinds()) {
    SCOPED_TRACE(kind);
    const std::string path = root_.File("exe/kelres.rc");
    // The path is used again for each kind, so the last one has to go first.
    std::filesystem::remove(path);
    ASSERT_TRUE(MakeSpecialFile(kind, path));
    EXPECT_EQ(RunInBoundedChild([&] {
                const CResult<std::unique_ptr<CResourceSource>> read =
                    ReadResourceModuleFile(CString(path));
                // The child gives a single verdict for three checks: the direct read refuses the
                // file with this message, the search skips it, and a whole load ends at the data
                // folder's script.
                return !read.IsOk() && read.Status().Message() == "not a regular file" &&
                       Found(root_, "kelres.dll") == "data/kelres.rc" &&
                       LoadResourceStrings("-default", Dirs()) == 1;
              }),
              "ok");
    // Clears a second file that may lie beside the path; removing a name that does not exist is no
    // error.
    std::filesystem::remove(path + ".fifo");
  }
}

TEST_F(ResourceModuleTest, TheFirstFileFoundIsUsedEvenWhenBroken) {
  Put("exe/kelres.rc", "STRINGTABLE BEGIN 1, \"unclosed END\n");
  Put("data/kelres.rc", SourceFile("resources/kelres.rc"));
  // The good script in the data folder is no fallback: once a file is found, its failure is the
  // load's failure.
  EXPECT_EQ(LoadResourceStrings("-default", Dirs()), 0);

  // The substitute module's text under the default module's name: "SUB-QUERY" can only come from
  // this file, as the data folder's script would give "QUERY".
  root_.Write("exe/kelres.rc", SourceFile("resources/kelsub_res.rc"));
  EXPECT_EQ(LoadResourceStrings("-default", Dirs()), 1);
  EXPECT_EQ(GetResourceString(kResTagQuery), "SUB-QUERY");
}

TEST_F(ResourceModuleTest, CompiledModuleIsReadByItsContent) {
  const std::string dll = CompiledModule("kelsub_res64.dll");
  if (dll.empty()) GTEST_SKIP() << "no compiled test modules (mingw-w64 binutils missing)";
  // Two rules are checked at once: the .dll in the last folder beats this script in the first, and
  // its content, not its name, decides the strings.
  Put("exe/kelres.rc", SourceFile("resources/kelres.rc"));
  Put("data/kelres.dll", dll);
  ASSERT_EQ(LoadResourceStrings("-default", Dirs()), 1);
  EXPECT_EQ(GetResourceString(kResTagQuery), "SUB-QUERY");
}

TEST(ResourceSearchDirsTest, ExecutableFolderThenCurrentThenDataFolder) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink writes no terminating NUL, so the length it returned must set the end of the string.
  std::string exe_dir(exe, static_cast<std::size_t>(n));
  // Cuts at the last slash and drops the slash too: "/a/b/test" becomes "/a/b".
  exe_dir.resize(exe_dir.rfind('/'));
  struct Case {
    const char* name;
    const char* variable;  // TABLOOM_DATA_DIR; null: not set
    const char* data_dir;
  };
  // A null and an empty variable both give the folder fixed at build time. Any other value is used
  // unchanged: it is not checked for existence, made absolute or freed of a trailing slash.
  const Case kCases[] = {
      {"not set: the installed folder", nullptr, TABLOOM_DATA_DIR},
      {"empty: the installed folder", "", TABLOOM_DATA_DIR},
      {"set: that folder in its place", "/srv/site/modules", "/srv/site/modules"},
      {"taken as it is", "relative dir/", "relative dir/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The current folder stays "." and is not resolved to a path.
    const std::vector<CString> expected{CString(exe_dir), ".", c.data_dir};
    EXPECT_EQ(DefaultResourceSearchDirs(c.variable), expected);
  }
}

}  // namespace
