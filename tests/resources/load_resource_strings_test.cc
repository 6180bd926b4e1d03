/*
 * Drives LoadResourceStrings with tables in memory, with scripts and images in scratch folders and
 * with mode words, then reads the outcome back through GetResourceString. The loaded strings are
 * process-wide, so a test that loads several times sees what its earlier loads left behind, and
 * several tests plant a text first to tell "not written" from "written". Together they pin the 1
 * or 0 result, the order in which numbers are asked for, the fallback for optional names and the
 * one-line reason for a failure.
 */
#include "resources/load_resource_strings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "resources/module_fixtures.h"
#include "resources/resource_strings.h"
#include "support/scratch_dir.h"

namespace {

using LoadResourceStringsTest = ResourceStringsTest;

// Records which numbers the loader asks for, in order.
class CRecordingSource : public CResourceSource {
 public:
  explicit CRecordingSource(CStringTableSource table) : table_(std::move(table)) {}
  CString LoadString(int id) const override {
    // Noted before the lookup, so a number the table lacks is recorded too; the gap test below
    // counts on seeing the 40 that stopped the load.
    asked.push_back(id);
    return table_.LoadString(id);
  }
  // Mutable because the LoadString it overrides is const.
  mutable std::vector<int> asked;

 private:
  CStringTableSource table_;
};

TEST_F(LoadResourceStringsTest, CompleteModuleFillsEveryNumber) {
  ASSERT_EQ(LoadResourceStrings(CompleteTable()), 1);
  for (int id = kResFirstId; id <= kResLastId; ++id) {
    SCOPED_TRACE(id);
    // These two lie inside the range but are not in the read order, so a complete load leaves them
    // empty.
    if (id == 24 || id == 25) {
      EXPECT_TRUE(GetResourceString(id).IsEmpty());
    } else {
      EXPECT_EQ(GetResourceString(id), CString("Text " + std::to_string(id)));
    }
  }
}

TEST_F(LoadResourceStringsTest, LoadingIsAllOrNothing) {
  struct Case {
    const char* name;
    std::function<void(CStringTableSource&)> edit;
    int expected;
  };
  // Each row edits a fresh complete table, so exactly one thing differs from a module that loads.
  // The row with the NUL passes a length of 2, since a plain C string would end at the NUL and be
  // the same as an empty text.
  const Case kCases[] = {
      {"lacks only 73, the last one read", [](auto& t) { t.Erase(73); }, 0},
      {"lacks 8, which no code uses", [](auto& t) { t.Erase(8); }, 0},
      {"empty 9, which no code uses", [](auto& t) { t.Set(9, ""); }, 0},
      {"lacks 1, the first one read", [](auto& t) { t.Erase(1); }, 0},
      {"lacks 44, an unused long one", [](auto& t) { t.Erase(44); }, 0},
      {"a text that starts with NUL copies nothing", [](auto& t) { t.Set(2, CString("\0x", 2)); },
       0},
      {"24 and 25 are never read",
       [](auto& t) {
         t.Set(24, "x");
         t.Set(25, "y");
       },
       1},
      {"numbers past 73 are never read", [](auto& t) { t.Set(74, "x"); }, 1},
      {"a long text is cut, not refused",
       [](auto& t) { t.Set(46, CString(std::string(100, 'x'))); }, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CStringTableSource table = CompleteTable();
    c.edit(table);
    EXPECT_EQ(LoadResourceStrings(table), c.expected);
  }
  // An earlier row put "x" at 24 and loaded successfully, so an empty string here shows that its
  // text was not copied.
  EXPECT_TRUE(GetResourceString(24).IsEmpty());
}

TEST_F(LoadResourceStringsTest, ReadsInTheFixedOrderAndStopsAtTheFirstGap) {
  // The ranges add up to 23 + 1 + 11 + 3 + 3 + 30 = 71 required numbers. They are written out by
  // hand instead of taken from ResourceReadOrder, so a change of that order shows up here.
  const std::vector<int> kOrder = [] {
    std::vector<int> order;
    const auto range = [&order](int from, int to) {
      for (int i = from; i <= to; ++i) order.push_back(i);
    };
    range(1, 23);
    range(40, 40);
    range(26, 36);
    range(41, 43);
    range(37, 39);
    range(44, 73);
    // The optional names come after the 71, so none of them can stop a load.
    for (const COptionalResourceString& entry : OptionalResourceStrings()) {
      order.push_back(entry.id);
    }
    return order;
  }();
  CRecordingSource complete(CompleteTable());
  ASSERT_EQ(LoadResourceStrings(complete), 1);
  EXPECT_EQ(complete.asked, kOrder);

  // 40 is read right after 23: without it nothing from 26 on is asked for.
  CStringTableSource without_40 = CompleteTable();
  without_40.Erase(40);
  CRecordingSource gap(without_40);
  // Planted where a load that went on past the gap would overwrite it.
  SetResourceString(26, "earlier text");
  EXPECT_EQ(LoadResourceStrings(gap), 0);
  // The first 24 entries are 1 to 23 and then 40 itself: the missing number is asked for, and
  // nothing after it is.
  EXPECT_EQ(gap.asked, std::vector<int>(kOrder.begin(), kOrder.begin() + 24));
  EXPECT_EQ(GetResourceString(26), "earlier text");
}

// A module written before a name was added still loads and the built-in name is used; a module
// that has the name renames it; and a request that loads a module without it does not keep the
// previous request's renaming.
TEST_F(LoadResourceStringsTest, OptionalNamesAreTheModulesOwnOrTheBuiltInOnes) {
  for (const COptionalResourceString& entry : OptionalResourceStrings()) {
    SCOPED_TRACE(entry.id);
    // An optional name needs a buffer of the short size and a built-in text that is not empty, so
    // a module that lacks it still leaves a usable name.
    EXPECT_EQ(ResourceBufferBytes(entry.id), kResShortBytes);
    EXPECT_NE(std::string(entry.built_in), "");
  }
  CStringTableSource renaming = CompleteTable();
  for (const COptionalResourceString& entry : OptionalResourceStrings()) {
    // The prefix makes each text differ from the built-in one, so a load that ignored the module's
    // own names would fail the comparison.
    renaming.Set(entry.id, CString("SUB-" + std::string(entry.built_in)));
  }
  ASSERT_EQ(LoadResourceStrings(renaming), 1);
  for (const COptionalResourceString& entry : OptionalResourceStrings()) {
    EXPECT_EQ(GetResourceString(entry.id), CString("SUB-" + std::string(entry.built_in)));
  }
  CStringTableSource older = CompleteTable();
  // An empty optional text counts as a missing one and gives the built-in name, whereas an empty
  // required text fails the load. The guard is there because front() on an empty list is
  // undefined.
  if (!OptionalResourceStrings().empty()) older.Set(OptionalResourceStrings().front().id, "");
  ASSERT_EQ(LoadResourceStrings(older), 1);
  for (const COptionalResourceString& entry : OptionalResourceStrings()) {
    EXPECT_EQ(GetResourceString(entry.id), CString(entry.built_in));
  }
  // Numbers between the blocks' names are no strings at all.
  EXPECT_EQ(ResourceBufferBytes(kResLastOptionalId + 1), 0);
  // A number without a buffer takes no text: the call is dropped and the later read gives an empty
  // string.
  SetResourceString(kResLastOptionalId + 1, "ignored");
  EXPECT_TRUE(GetResourceString(kResLastOptionalId + 1).IsEmpty());
}

TEST_F(LoadResourceStringsTest, ModeWordsChooseTheModuleExactly) {
  const CScratchDir dir;
  // Both modules lie in the same folder, so the mode word alone decides which one is read.
  dir.Write("kelres.rc", SourceFile("resources/kelres.rc"));
  dir.Write("kelsub_res.rc", SourceFile("resources/kelsub_res.rc"));
  const std::vector<CString> dirs{CString(dir.Path())};
  struct Case {
    const char* mode;
    int expected;
    const char* query_tag;  // string 3 afterwards
  };
  // The word must match to the byte: a capital letter, a missing dash or a trailing blank is
  // refused, and there is no default for an empty mode.
  const Case kCases[] = {
      {"-default", 1, "QUERY"},    {"-substitute", 1, "SUB-QUERY"},  {"-Default", 0, "untouched"},
      {"default", 0, "untouched"}, {"-substitute ", 0, "untouched"}, {"", 0, "untouched"},
      {"-other", 0, "untouched"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("mode '") + c.mode + "'");
    // Planted again for each row. Otherwise the "SUB-QUERY" of the second row would still be there
    // when "-Default" is refused in the third.
    SetResourceString(kResTagQuery, "untouched");
    EXPECT_EQ(LoadResourceStrings(CString(c.mode), dirs), c.expected);
    EXPECT_EQ(GetResourceString(kResTagQuery), c.query_tag);
  }
  // The name keeps its .dll ending even though the file loaded above was a script.
  EXPECT_EQ(ResourceModuleName("-default"), "kelres.dll");
  EXPECT_EQ(ResourceModuleName("-substitute"), "kelsub_res.dll");
}

TEST_F(LoadResourceStringsTest, MissingOrBrokenModuleDoesNotLoad) {
  const CScratchDir dir;
  const std::vector<CString> dirs{CString(dir.Path())};
  EXPECT_EQ(LoadResourceStrings("-default", dirs), 0);
  dir.Write("kelres.rc", "STRINGTABLE BEGIN 1 \"x\"");  // END missing
  EXPECT_EQ(LoadResourceStrings("-default", dirs), 0);
  // The broken script is still in the folder, but a .dll is preferred to an .rc, so this load
  // meets the image.
  dir.Write("kelres.dll", "MZ but nothing else");
  EXPECT_EQ(LoadResourceStrings("-default", dirs), 0);
}

// The line the driver writes to standard error when the module does not load: which module,
// where it was looked for, and why a file that was found was refused.
TEST_F(LoadResourceStringsTest, FailureSaysWhyInOneLine) {
  const CScratchDir root;
  // The line break in the second folder's name must come out as "?" in the failure text, or the
  // message would no longer be one line.
  const std::string exe = root.File("exe"), cwd = root.File("cwd\nx");
  const std::vector<CString> dirs{CString(exe), CString(cwd)};
  const std::string searched = "(searched " + exe + ", " + root.File("cwd?x") + ")";
  std::string complete_but_73 = SourceFile("resources/kelres.rc");
  // Renumbers the last required string, so 73 is missing while the script stays well formed. If
  // the shipped script no longer holds this text, find returns npos and replace throws, which
  // fails the test here.
  complete_but_73.replace(complete_but_73.find("73, \"DOUBLEQUOTES\""), 2, "74");
  // A mode from a form field: 64 bytes of it are shown, control characters as "?".
  const std::string long_mode = "-x\ny" + std::string(70, '7');
  // The first four bytes, with the line break shown as one "?", and 60 of the 70 sevens make 64;
  // the dots mark the cut.
  const std::string shown_mode = "-x?y" + std::string(60, '7') + "...";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under root
    // The last row points into long_mode, which therefore has to outlive the table.
    const char* mode;
    std::string failure;
  };
  const Case kCases[] = {
      {"nothing anywhere",
       {},
       "-default",
       "resource module kelres.dll not loaded " + searched + ": no kelres.dll or kelres.rc found"},
      {"the other mode's names",
       {{"exe/kelres.rc", "x"}},
       "-substitute",
       "resource module kelsub_res.dll not loaded " + searched +
           ": no kelsub_res.dll or kelsub_res.rc found"},
      {"a script refused with its line",
       {{"cwd\nx/kelres.rc", "STRINGTABLE\nBEGIN\n  1, \"x\"\n  2 x\nEND\n"}},
       "-default",
       "resource module kelres.dll not loaded " + searched + ": " + root.File("cwd?x") +
           "/kelres.rc: line 4: a quoted text expected"},
      {"an image refused",
       {{"exe/kelres.dll", "MZ but nothing else"}},
       "-default",
       "resource module kelres.dll not loaded " + searched + ": " + exe +
           "/kelres.dll: malformed image: no DOS header"},
      {"a string missing",
       {{"exe/kelres.rc", complete_but_73}},
       "-default",
       "resource module kelres.dll not loaded " + searched + ": " + exe +
           "/kelres.rc: string 73 is missing or empty"},
      {"a mode that names no module, cut and on one line",
       {},
       long_mode.c_str(),
       "resource mode \"" + shown_mode +
           "\" names no resource module (only -default and -substitute do)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Files of the previous row would otherwise be found by this one. Removing a folder that does
    // not exist is no error, so the first row needs no special case.
    std::filesystem::remove_all(exe);
    std::filesystem::remove_all(cwd);
    for (const auto& [name, content] : c.files) root.Write(name, content);
    CString failure = "unchanged";
    EXPECT_EQ(LoadResourceStrings(CString(c.mode), dirs, &failure), 0);
    EXPECT_EQ(failure.str(), c.failure);
  }
  root.Write("exe/kelres.rc", SourceFile("resources/kelres.rc"));
  CString failure = "unchanged";
  EXPECT_EQ(LoadResourceStrings("-default", dirs, &failure), 1);
  // A successful load leaves the caller's failure text alone, so the result, not the text, tells
  // whether it failed.
  EXPECT_EQ(failure, "unchanged");
}

}  // namespace
