// The two resource scripts we ship must be complete and usable by the rest of the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/load_resource_strings.h"
#include "resources/module_fixtures.h"
#include "resources/rc_reader.h"
#include "resources/resource_strings.h"

namespace {

// Numbers that are tag or attribute names in the template language.
const std::vector<int> kNameIds = {
    3,  4,  5,   6,   7,   10,  11,  16,  17,  18,  19,  20,  21,  22,  40,  46,  47,  48,
    49, 50, 51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  69,  70,  71,
    72, 73, 100, 101, 102, 103, 104, 105, 120, 121, 122, 123, 124, 125, 126, 140, 141, 142};

// What the template reader takes as a name: a letter, then letters, digits, '.' and '-'.
bool IsTemplateName(std::string_view name) {
  // The ranges are compared directly rather than through isalpha, so the locale has no say and a
  // negative char is simply no letter.
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The empty name is refused first, because name[0] is read right after it.
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  }
  return true;
}

// Reads one script from resources/ for a test. The failure is an EXPECT because an ASSERT cannot
// stand in a function that returns a value; after it the caller gets an empty table and goes on,
// so Value() is never taken from a failed result.
CStringTableSource ReadShipped(const char* name) {
  CResult<CStringTableSource> table =
      ReadRcStringTable(SourceFile(std::string("resources/") + name));
  EXPECT_TRUE(table.IsOk()) << name << ": " << table.Status().Message();
  return table.IsOk() ? std::move(table).Value() : CStringTableSource();
}

// Joins the resource fixture with a script name, so each TEST_P below runs once for each name in
// the instantiation and reads it with GetParam().
class ShippedModulesTest : public ResourceStringsTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(ShippedModulesTest, EveryStringIsPresentAndFitsItsBuffer) {
  const CStringTableSource table = ReadShipped(GetParam());
  int count = 0;
  const int* order = ResourceReadOrder(&count);
  for (int i = 0; i < count; ++i) {
    const CString text = table.LoadString(order[i]);
    SCOPED_TRACE("string " + std::to_string(order[i]) + ": " + text.str());
    EXPECT_FALSE(text.IsEmpty());
    // Strictly less, because the ending NUL needs a byte too: a buffer of 16 bytes takes a text of
    // 15 at most.
    EXPECT_LT(text.Length(), static_cast<std::size_t>(ResourceBufferBytes(order[i])));
  }
  // The names added later are optional to a module, but ours list each.
  for (const COptionalResourceString& entry : OptionalResourceStrings()) {
    const CString text = table.LoadString(entry.id);
    SCOPED_TRACE("string " + std::to_string(entry.id) + ": " + text.str());
    EXPECT_FALSE(text.IsEmpty());
    EXPECT_LT(text.Length(), static_cast<std::size_t>(ResourceBufferBytes(entry.id)));
    EXPECT_TRUE(IsTemplateName(text.view()));
  }
  EXPECT_EQ(LoadResourceStrings(table), 1);
}

TEST_P(ShippedModulesTest, NamesAreDistinctTemplateNames) {
  const CStringTableSource table = ReadShipped(GetParam());
  for (std::size_t i = 0; i < kNameIds.size(); ++i) {
    const CString name = table.LoadString(kNameIds[i]);
    SCOPED_TRACE("string " + std::to_string(kNameIds[i]) + ": " + name.str());
    const bool end_tag = kNameIds[i] == kResTagLoopEnd || kNameIds[i] == kResTagBlockEnd;
    // An end tag begins with "/", which is no letter, so that one character is cut before the
    // check: "/LOOP" is tested as "LOOP".
    EXPECT_TRUE(IsTemplateName(end_tag ? name.view().substr(1) : name.view()));
    // Comparing with earlier ids alone meets each pair once, 54 * 53 / 2 = 1431 pairs. Names that
    // differ in case alone count as equal.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(name.EqualsNoCase(table.LoadString(kNameIds[j])));
    }
  }
  // An end name is tied to its begin name, so renaming a tag in a script means changing both
  // strings.
  EXPECT_EQ(table.LoadString(kResTagLoopEnd).str(), "/" + table.LoadString(kResTagLoop).str());
  EXPECT_EQ(table.LoadString(kResTagBlockEnd).str(),
            "/" + table.LoadString(kResTagBlockBegin).str());
  // A script element named like HTML's own would swallow every script of every page.
  EXPECT_FALSE(table.LoadString(kResTagScript).EqualsNoCase("SCRIPT"));
}

TEST_P(ShippedModulesTest, ReturnCodeFormatHasOneIntegerConversionOnly) {
  const std::string format = ReadShipped(GetParam()).LoadString(kResFmtReturnCode).str();
  const std::size_t conversion = format.find("%d");
  // This must stop the test: with npos, the search from conversion + 1 below would wrap round to
  // position 0.
  ASSERT_NE(conversion, std::string::npos) << format;
  // The first percent sign must be the one of "%d", and none may follow. Even a literal "%%" is
  // refused: in "5%% %d" the first sign is at 1 and the conversion at 4.
  EXPECT_EQ(format.find('%'), conversion);
  EXPECT_EQ(format.find('%', conversion + 1), std::string::npos) << format;
}

INSTANTIATE_TEST_SUITE_P(Scripts, ShippedModulesTest,
                         ::testing::Values("kelres.rc", "kelsub_res.rc"));

TEST(ShippedSubstituteTest, EveryNameDiffersFromTheDefault) {
  const CStringTableSource defaults = ReadShipped("kelres.rc");
  const CStringTableSource substitute = ReadShipped("kelsub_res.rc");
  for (int id : kNameIds) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(substitute.LoadString(id).EqualsNoCase(defaults.LoadString(id)));
  }
  EXPECT_EQ(defaults.LoadString(kResTagQuery), "QUERY");
  EXPECT_EQ(substitute.LoadString(kResTagQuery), "SUB-QUERY");
}

}  // namespace
