#include "resources/load_resource_strings.h"

#include <gtest/gtest.h>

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
    asked.push_back(id);
    return table_.LoadString(id);
  }
  mutable std::vector<int> asked;

 private:
  CStringTableSource table_;
};

TEST_F(LoadResourceStringsTest, CompleteModuleFillsEveryNumber) {
  ASSERT_EQ(LoadResourceStrings(CompleteTable()), 1);
  for (int id = kResFirstId; id <= kResLastId; ++id) {
    SCOPED_TRACE(id);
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
  EXPECT_TRUE(GetResourceString(24).IsEmpty());
}

TEST_F(LoadResourceStringsTest, ReadsInTheFixedOrderAndStopsAtTheFirstGap) {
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
    return order;
  }();
  CRecordingSource complete(CompleteTable());
  ASSERT_EQ(LoadResourceStrings(complete), 1);
  EXPECT_EQ(complete.asked, kOrder);

  // 40 is read right after 23: without it nothing from 26 on is asked for.
  CStringTableSource without_40 = CompleteTable();
  without_40.Erase(40);
  CRecordingSource gap(without_40);
  SetResourceString(26, "earlier text");
  EXPECT_EQ(LoadResourceStrings(gap), 0);
  EXPECT_EQ(gap.asked, std::vector<int>(kOrder.begin(), kOrder.begin() + 24));
  EXPECT_EQ(GetResourceString(26), "earlier text");
}

TEST_F(LoadResourceStringsTest, ModeWordsChooseTheModuleExactly) {
  const CScratchDir dir;
  dir.Write("kelres.rc", SourceFile("resources/kelres.rc"));
  dir.Write("kelsub_res.rc", SourceFile("resources/kelsub_res.rc"));
  const std::vector<CString> dirs{CString(dir.Path())};
  struct Case {
    const char* mode;
    int expected;
    const char* query_tag;  // string 3 afterwards
  };
  const Case kCases[] = {
      {"-default", 1, "QUERY"},    {"-substitute", 1, "SUB-QUERY"},  {"-Default", 0, "untouched"},
      {"default", 0, "untouched"}, {"-substitute ", 0, "untouched"}, {"", 0, "untouched"},
      {"-other", 0, "untouched"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("mode '") + c.mode + "'");
    SetResourceString(kResTagQuery, "untouched");
    EXPECT_EQ(LoadResourceStrings(CString(c.mode), dirs), c.expected);
    EXPECT_EQ(GetResourceString(kResTagQuery), c.query_tag);
  }
  EXPECT_EQ(ResourceModuleName("-default"), "kelres.dll");
  EXPECT_EQ(ResourceModuleName("-substitute"), "kelsub_res.dll");
}

TEST_F(LoadResourceStringsTest, MissingOrBrokenModuleDoesNotLoad) {
  const CScratchDir dir;
  const std::vector<CString> dirs{CString(dir.Path())};
  EXPECT_EQ(LoadResourceStrings("-default", dirs), 0);
  dir.Write("kelres.rc", "STRINGTABLE BEGIN 1 \"x\"");  // END missing
  EXPECT_EQ(LoadResourceStrings("-default", dirs), 0);
  dir.Write("kelres.dll", "MZ but nothing else");
  EXPECT_EQ(LoadResourceStrings("-default", dirs), 0);
}

}  // namespace
