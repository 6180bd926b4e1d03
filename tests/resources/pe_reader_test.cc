/*
 * Tests the PE string table reader against three kinds of input: bare UTF-16 units, modules
 * written by a resource compiler, and images built in memory with chosen sections. Compiled
 * modules are loaded, compared with their scripts and then broken by one edit at a time, at
 * offsets that LayoutOf finds in the intact image. Loads joins the reader and the string loader,
 * so an image counts as accepted only if both take it. Tests that need a compiled module are
 * skipped when the build made none.
 */
#include "resources/pe_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "resources/load_resource_strings.h"
#include "resources/module_fixtures.h"
#include "resources/pe_image_builder.h"
#include "resources/rc_reader.h"
#include "resources/resource_strings.h"
#include "support/scoped_resource_strings.h"

namespace {

constexpr const char* kNoModules = "no compiled test modules (mingw-w64 binutils missing)";

// The casts to unsigned char keep bytes from 0x80 up from being sign-extended where char is
// signed. There is no bounds check, so at + 1 must lie inside the image.
std::uint32_t Get16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t Get32(const std::string& b, std::size_t at) {
  return Get16(b, at) | Get16(b, at + 2) << 16;
}
// Overwrites in place, low byte first, and leaves the size alone, so the offsets in a CPeLayout
// stay valid after an edit.
void Put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// File offsets of the structures a mutation aims at, found the plain way in an image the
// resource compiler wrote: first type entry is the string table, first block is block 1.
struct CPeLayout {
  std::size_t pe = 0;
  std::size_t optional = 0;
  std::size_t directory_count = 0;  // NumberOfRvaAndSizes
  std::size_t resource_rva = 0;     // data directory 2
  std::size_t sections = 0;
  std::size_t section_count = 0;
  std::size_t resource_section = 0;  // its section header
  std::size_t root = 0;
  std::size_t type_entry = 0;
  std::size_t names = 0;
  std::size_t block_entry = 0;
  std::size_t languages = 0;
  std::size_t language_entry = 0;
  std::size_t data_entry = 0;
  std::size_t block_data = 0;
};

// Follows the chain from PE header and section table through type, block and language to the data
// entry. Offsets aren't checked against the size, so the image must be intact; a failed EXPECT
// only reports and the walk goes on.
CPeLayout LayoutOf(const std::string& b) {
  CPeLayout l;
  l.pe = Get32(b, 0x3C);
  l.optional = l.pe + 24;
  // 0x20B marks PE32+, whose optional header has 16 more bytes ahead of the data directories than
  // PE32: 112 against 96.
  const bool plus = Get16(b, l.optional) == 0x20B;
  l.directory_count = l.optional + (plus ? 108 : 92);
  l.resource_rva = l.optional + (plus ? 112 : 96) + 16;
  // The section table follows the optional header, whose size is read from the file header because
  // it can vary.
  l.sections = l.optional + Get16(b, l.pe + 20);
  l.section_count = Get16(b, l.pe + 6);
  const std::uint32_t rva = Get32(b, l.resource_rva);
  // Turns an address into a file offset through the first section whose file data holds it: with
  // va 0x3000 and raw offset 0x600, 0x3010 becomes 0x610. The second argument, if not null,
  // receives the position of that section's header.
  const auto to_file = [&](std::uint32_t r, std::size_t* header) {
    for (std::size_t i = 0; i < l.section_count; ++i) {
      const std::size_t s = l.sections + 40 * i;
      const std::uint32_t va = Get32(b, s + 12);
      if (r >= va && r < va + Get32(b, s + 16)) {
        if (header) *header = s;
        return r - va + Get32(b, s + 20);
      }
    }
    ADD_FAILURE() << "rva not mapped";
    return std::uint32_t{0};
  };
  l.root = to_file(rva, &l.resource_section);
  l.type_entry = l.root + 16;
  EXPECT_EQ(Get32(b, l.type_entry), 6u);
  // The high bit says that the entry leads to a directory; the rest is an offset from the resource
  // root, not from the file's start.
  l.names = l.root + (Get32(b, l.type_entry + 4) & 0x7FFFFFFF);
  // Named entries come before numbered ones, so they are skipped at 8 bytes each after the 16-byte
  // directory header.
  l.block_entry = l.names + 16 + 8 * Get16(b, l.names + 12);
  EXPECT_EQ(Get32(b, l.block_entry), 1u);
  l.languages = l.root + (Get32(b, l.block_entry + 4) & 0x7FFFFFFF);
  l.language_entry = l.languages + 16;
  l.data_entry = l.root + Get32(b, l.language_entry + 4);
  // The data entry holds an address rather than an offset from the root, so it goes through the
  // sections again.
  l.block_data = to_file(Get32(b, l.data_entry), nullptr);
  return l;
}

// Clears the strings even when the read fails, so texts found afterwards can't come from an
// earlier image. The table's value is used only after IsOk.
bool Loads(std::string image) {
  const CResult<CPeStringTable> table = CPeStringTable::Read(std::move(image));
  ClearResourceStrings();
  return table.IsOk() && LoadResourceStrings(table.Value()) == 1;
}

TEST(Utf16Test, SurrogatesPairOrBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> units;
    const char* expected;
  };
  // 0xD83D with 0xDE00 is 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8. A
  // surrogate without its partner becomes U+FFFD and uses up only itself, so the second of two
  // highs can still pair with the low after it.
  const Case kCases[] = {
      {"ASCII", {'a', 'Z'}, "aZ"},
      {"two and three bytes",
       {0xFC, 0x20AC, 0x7FF, 0x800},
       "\xC3\xBC\xE2\x82\xAC\xDF\xBF\xE0\xA0\x80"},
      {"a pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"the highest pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {"high surrogate at the end", {'a', 0xD83D}, "a\xEF\xBF\xBD"},
      {"low surrogate alone",
       {0xDE00, 'b'},
       "\xEF\xBF\xBD"
       "b"},
      {"high surrogate before a letter",
       {0xD83D, 'c'},
       "\xEF\xBF\xBD"
       "c"},
      {"pair in the wrong order", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs, then a low", {0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"U+FFFF itself", {0xFFFF}, "\xEF\xBF\xBF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (std::uint16_t u : c.units) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    // The count is in 16-bit units, half the number of bytes.
    EXPECT_EQ(Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), c.units.size()),
              c.expected);
  }
}

TEST(PeReaderTest, CompiledModulesLoadAllOrNothing) {
  const CScopedResourceStrings strings(CScopedResourceStrings::kNone);
  struct Case {
    const char* module;
    bool pe32_plus;
    int expected;
  };
  // The last two digits of a name are the width, so "lacks7364.dll" is lacks73 built for 64 bits
  // and "long4632.dll" is long46 for 32.
  const Case kCases[] = {
      {"complete64.dll", true, 1}, {"complete32.dll", false, 1}, {"lacks7364.dll", true, 0},
      {"lacks7332.dll", false, 0}, {"empty964.dll", true, 0},    {"empty932.dll", false, 0},
      {"long4664.dll", true, 1},   {"long4632.dll", false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.module);
    const std::string image = CompiledModule(c.module);
    if (image.empty()) GTEST_SKIP() << kNoModules;
    CResult<CPeStringTable> table = CPeStringTable::Read(image);
    ASSERT_TRUE(table.IsOk()) << table.Status().Message();
    EXPECT_EQ(table.Value().IsPe32Plus(), c.pe32_plus);
    ClearResourceStrings();
    EXPECT_EQ(LoadResourceStrings(table.Value()), c.expected);
    if (c.expected == 1) {
      EXPECT_EQ(GetResourceString(1), "Module string 1");
      EXPECT_EQ(GetResourceString(72), "Module string 72");
      EXPECT_EQ(GetResourceString(73), "Module string 73");
      EXPECT_EQ(table.Value().LoadString(24), "");
    }
  }
  const std::string long46 = CompiledModule("long4664.dll");
  if (long46.empty()) GTEST_SKIP() << kNoModules;
  ASSERT_TRUE(Loads(long46));
  std::string digits;
  for (int i = 0; i < 10; ++i) digits += "0123456789";
  // The text is cut, not refused: 79 characters remain, the last of them "8".
  EXPECT_EQ(GetResourceString(46).str(), digits.substr(0, 79));
}

// The same script read two ways, as a resource script and as the module a resource compiler
// made of it, must give the same texts: quoting, escapes, UTF-8 to UTF-16 and back.
TEST(PeReaderTest, CompiledTextsMatchTheirScript) {
  const CResult<CStringTableSource> script =
      ReadRcStringTable(SourceFile("tests/data/resources/texts.rc"));
  ASSERT_TRUE(script.IsOk()) << script.Status().Message();
  // Numbers are picked around the blocks of 16, where string n lies in block n / 16 + 1: 15 is in
  // block 1, 16 in block 2 and 65535 in block 4096.
  const std::map<int, CString> kExpected = {
      {1, "plain"},
      {2, "without a comma"},
      {3, "He said \"hello\""},
      {4, "tab\there, newline\nthere, back\\slash, return\r."},
      {5, "octal AB and hex CD"},
      {6, "Gr\xC3\xBC\xC3\x9F\x65, na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x93 10 \xE2\x82\xAC"},
      {7, "clef \xF0\x9D\x84\x9E and smile \xF0\x9F\x98\x80"},
      {8, "/* not a comment */ // nor this"},
      {15, "last of the first block"},
      {16, "first of the second block"},
      {48, "a hexadecimal number"},
      {200, "in braces"},
      {65535, "the highest number"},
  };
  EXPECT_EQ(script.Value().Strings(), kExpected);
  for (const char* module : {"texts64.dll", "texts32.dll"}) {
    SCOPED_TRACE(module);
    const std::string image = CompiledModule(module);
    if (image.empty()) GTEST_SKIP() << kNoModules;
    const CResult<CPeStringTable> table = CPeStringTable::Read(image);
    ASSERT_TRUE(table.IsOk()) << table.Status().Message();
    for (const auto& [id, text] : kExpected) {
      EXPECT_EQ(table.Value().LoadString(id), text) << "string " << id;
    }
    // Some of these share a block with a text, as 14 and 17 do, while no expected text lies in
    // block 3, where 47 belongs. The last two don't fit in 16 bits: cut down, -1 would become
    // 65535, which has a text.
    for (int absent : {0, 9, 14, 17, 47, 49, 199, 65534, -1, 65536}) {
      EXPECT_EQ(table.Value().LoadString(absent), "") << "string " << absent;
    }
  }
}

TEST(PeReaderTest, ShippedScriptsCompileToTheSameStrings) {
  for (const char* name : {"kelres", "kelsub_res"}) {
    const CResult<CStringTableSource> script =
        ReadRcStringTable(SourceFile(std::string("resources/") + name + ".rc"));
    ASSERT_TRUE(script.IsOk()) << name << ": " << script.Status().Message();
    for (const char* bits : {"64", "32"}) {
      const std::string module = std::string(name) + bits + ".dll";
      SCOPED_TRACE(module);
      const std::string image = CompiledModule(module.c_str());
      if (image.empty()) GTEST_SKIP() << kNoModules;
      const CResult<CPeStringTable> table = CPeStringTable::Read(image);
      ASSERT_TRUE(table.IsOk()) << table.Status().Message();
      // Goes beyond the loader's 1 to 73 on both sides, so a text that only one reader finds there
      // also fails.
      for (int id = 0; id <= 80; ++id) {
        EXPECT_EQ(table.Value().LoadString(id), script.Value().LoadString(id)) << "string " << id;
      }
    }
  }
}

TEST(PeReaderTest, MalformedImagesDoNotLoad) {
  const CScopedResourceStrings strings(CScopedResourceStrings::kNone);
  using CEdit = std::function<void(std::string&, const CPeLayout&)>;
  const auto cut = [](std::function<std::size_t(const std::string&, const CPeLayout&)> at) {
    return [at](std::string& b, const CPeLayout& l) { b.resize(at(b, l)); };
  };
  struct Case {
    const char* name;
    CEdit edit;
  };
  // In the tree edits 0x80000000 marks the target as a directory, so those that point back would
  // lead a reader that simply follows entries round in circles. An optional header of 0x40 bytes
  // ends before its data directories, which start at 96 or 112, and a directory count of 2 leaves
  // out index 2, the resources.
  const Case kCases[] = {
      {"cut to nothing", cut([](auto&, auto&) { return 0; })},
      {"cut inside the DOS header", cut([](auto&, auto&) { return 0x30; })},
      {"cut before the PE signature", cut([](auto&, auto& l) { return l.pe + 2; })},
      {"cut inside the file header", cut([](auto&, auto& l) { return l.pe + 12; })},
      {"cut inside the optional header", cut([](auto&, auto& l) { return l.optional + 40; })},
      {"cut inside the section table",
       cut([](auto&, auto& l) { return l.sections + 40 * l.section_count - 10; })},
      {"cut inside the resource tree", cut([](auto&, auto& l) { return l.root + 20; })},
      {"cut inside a string block", cut([](auto&, auto& l) { return l.block_data + 10; })},
      {"one byte short", cut([](auto& b, auto&) { return b.size() - 1; })},
      {"no MZ", [](auto& b, auto&) { b[0] = 'N'; }},
      {"PE header far outside", [](auto& b, auto&) { Put32(b, 0x3C, 0xFFFFFFF0); }},
      {"PE header at the end", [](auto& b, auto&) { Put32(b, 0x3C, b.size() - 4); }},
      {"PE signature broken", [](auto& b, auto& l) { b[l.pe + 1] = 'X'; }},
      {"unknown optional header", [](auto& b, auto& l) { Put16(b, l.optional, 0x30B); }},
      {"optional header past the file", [](auto& b, auto& l) { Put16(b, l.pe + 20, 0xFFFF); }},
      {"optional header without room for its directories",
       [](auto& b, auto& l) { Put16(b, l.pe + 20, 0x40); }},
      {"huge data directory count",
       [](auto& b, auto& l) { Put32(b, l.directory_count, 0xFFFFFFFF); }},
      {"huge section count", [](auto& b, auto& l) { Put16(b, l.pe + 6, 0xFFFF); }},
      {"section data past the file",
       [](auto& b, auto& l) { Put32(b, l.resource_section + 20, b.size()); }},
      {"resource directory outside every section",
       [](auto& b, auto& l) { Put32(b, l.resource_rva, 0x7FFF0000); }},
      {"huge entry count at the root", [](auto& b, auto& l) { Put16(b, l.root + 14, 0xFFFF); }},
      {"huge entry count of the blocks", [](auto& b, auto& l) { Put16(b, l.names + 14, 0xFFFF); }},
      {"huge named entry count of a block's languages",
       [](auto& b, auto& l) { Put16(b, l.languages + 12, 0xFFFF); }},
      {"string type points back to the root",
       [](auto& b, auto& l) { Put32(b, l.type_entry + 4, 0x80000000); }},
      {"a block points to its own directory",
       [](auto& b, auto& l) { Put32(b, l.block_entry + 4, 0x80000000 | (l.names - l.root)); }},
      {"a language entry points to its directory",
       [](auto& b, auto& l) {
         Put32(b, l.language_entry + 4, 0x80000000 | (l.languages - l.root));
       }},
      {"string type entry is not a directory",
       [](auto& b, auto& l) { Put32(b, l.type_entry + 4, l.names - l.root); }},
      {"subdirectory far outside the tree",
       [](auto& b, auto& l) { Put32(b, l.block_entry + 4, 0xFFFFFFF0); }},
      {"data entry outside the tree",
       [](auto& b, auto& l) { Put32(b, l.language_entry + 4, 0x7FFFFFF0); }},
      {"string block outside the sections",
       [](auto& b, auto& l) { Put32(b, l.data_entry, 0x7FFF0000); }},
      {"string block larger than its section",
       [](auto& b, auto& l) { Put32(b, l.data_entry + 4, 0xFFFFFFF0); }},
      {"a string length that runs past its block",
       [](auto& b, auto& l) { Put16(b, l.block_data, 0xFFFF); }},
      {"no resource directory", [](auto& b, auto& l) { Put32(b, l.resource_rva, 0); }},
      {"too few data directories for resources",
       [](auto& b, auto& l) { Put32(b, l.directory_count, 2); }},
  };
  for (const char* module : {"complete64.dll", "complete32.dll"}) {
    const std::string image = CompiledModule(module);
    if (image.empty()) GTEST_SKIP() << kNoModules;
    // If the intact image didn't load, the refusals below would prove nothing.
    ASSERT_TRUE(Loads(image)) << module;
    const CPeLayout layout = LayoutOf(image);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(module) + ": " + c.name);
      // Edits work on a copy, so each case breaks the image in one way and the layout stays right
      // for the next.
      std::string broken = image;
      c.edit(broken, layout);
      EXPECT_FALSE(Loads(broken));
    }
  }
}

// Where sections overlap, an address belongs to the first of them in the table, whatever their
// order in memory; sections of no extent map nothing, and a section may reach past 4 GiB.
TEST(PeReaderTest, AnAddressBelongsToTheFirstSectionInTheTableThatCoversIt) {
  struct Case {
    const char* name;
    std::vector<CPeSectionLayout> before;
    std::vector<CPeSectionLayout> after;
    bool opens;
    const char* string_3;
  };
  const std::uint32_t va = kPeResourceVa;
  // Two results need the numbers. A section at the same address with file offset 0 makes the
  // reader take the DOS header for the root directory; both entry counts there, at 12 and 14, are
  // zero, so the image opens without strings. And 0x20000000 + 0xF0000000 is 0x110000000, which
  // cut to 32 bits would end at 0x10000000, the resource address itself.
  const Case kCases[] = {
      {"the resource section alone", {}, {}, true, "s3"},
      {"an earlier section without file data covers it",
       {{va - 0x1000, 0x10000, 0, 0}},
       {},
       false,
       ""},
      {"a later one does not matter", {}, {{va - 0x1000, 0x10000, 0, 0}}, true, "s3"},
      {"an earlier one at the same address reads other bytes",
       {{va, 0x100, 0x100, 0}},
       {},
       true,
       ""},
      {"an earlier one inside it takes only its own addresses",
       {{va + 0x8000, 0x10, 0, 0}},
       {},
       true,
       "s3"},
      {"a section of no extent maps nothing", {{va, 0, 0, 0}}, {}, true, "s3"},
      {"one that ends where the resources start", {{va - 0x1000, 0x1000, 0, 0}}, {}, true, "s3"},
      {"one that reaches past 4 GiB",
       {{0xFFFFF000u, 0xFFFFFFFFu, 0, 0}, {0x20000000u, 0xF0000000u, 0, 0}},
       {},
       true,
       "s3"},
      {"one before it in memory but after it in the table",
       {},
       {{0, 0xFFFFFFFFu, 0, 0}},
       true,
       "s3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CPeImageLayout layout;
    // The fillers lie at 0x1000 to 0x3FFF, far below the resources, and only make the section
    // table longer.
    layout.filler_sections = 3;
    layout.before = c.before;
    layout.after = c.after;
    const CResult<CPeStringTable> table = CPeStringTable::Read(BuildPeImage(layout));
    ASSERT_EQ(table.IsOk(), c.opens) << table.Status().Message();
    if (c.opens) {
      EXPECT_EQ(table.Value().LoadString(3), c.string_3);
    }
  }
}

// The largest image the format allows, generated here rather than kept as a file: every one of
// its 131,070 block entries maps an address through 65,535 sections.
TEST(PeReaderTest, TheLargestImageTheFormatAllowsOpens) {
  const CScopedResourceStrings strings(CScopedResourceStrings::kNone);
  const std::string image = LargestPeImage();
  // Section headers take 65,535 * 40 bytes and the block entries 131,070 * 8, together 3,669,960,
  // so a smaller image would mean the builder left something out.
  EXPECT_GT(image.size(), 3500000u);
  const CResult<CPeStringTable> table = CPeStringTable::Read(image);
  ASSERT_TRUE(table.IsOk()) << table.Status().Message();
  EXPECT_EQ(table.Value().LoadString(0), "s0");
  // 1610 is in block 1610 / 16 + 1 = 101 at index 10, hence "sa".
  EXPECT_EQ(table.Value().LoadString(16 * 100 + 10), "sa");
  EXPECT_EQ(table.Value().LoadString(0xFFFF), "sf");
  // Each number the loader reads has a text here, since the block ids cover 1 to 4096 and all lead
  // to the same 16 strings.
  EXPECT_EQ(LoadResourceStrings(table.Value()), 1);
}

}  // namespace
