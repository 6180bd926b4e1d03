/*
 * Stores texts by number with SetResourceString and reads them back with GetResourceString to pin
 * down what each slot keeps. Slots come in two sizes, 80 and 4096 bytes, and keep one byte less
 * than that. Overlong texts are shortened, at a character boundary if they are UTF-8, and numbers
 * outside the catalogue store nothing.
 */
#include "resources/resource_strings.h"

#include <gtest/gtest.h>

#include <string>

#include "resources/module_fixtures.h"

namespace {

using ResourceStringsCutTest = ResourceStringsTest;

TEST_F(ResourceStringsCutTest, LongTextsAreCutToTheirBufferNotRefused) {
  struct Case {
    const char* name;
    int id;
    std::string text;
    std::size_t expected_bytes;
  };
  const Case kCases[] = {
      {"79 characters fit an 80-byte slot", 73, std::string(79, 'a'), 79},
      {"80 characters do not", 73, std::string(80, 'a'), 79},
      {"block begin, 100 characters", 46, std::string(100, 'b'), 79},
      {"block end, 80 characters", 47, std::string(80, 'b'), 79},
      {"40 sits between long slots but is short", 40, std::string(100, 'c'), 79},
      {"a 4096-byte message slot keeps 4095", 45, std::string(4095, 'd'), 4095},
      {"and cuts 4096", 39, std::string(4096, 'd'), 4095},
      {"26 to 39 are long", 26, std::string(5000, 'e'), 4095},
      {"23 is short", 23, std::string(200, 'f'), 79},
      {"text ends at its first NUL", 3, std::string("QU\0ERY", 6), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetResourceString(c.id, c.text);
    // The expected value is a prefix of the input: 5000 bytes in a long slot leave the first 4095,
    // and "QU\0ERY" leaves the two bytes before its NUL.
    EXPECT_EQ(GetResourceString(c.id).view(), std::string_view(c.text).substr(0, c.expected_bytes));
  }
}

TEST_F(ResourceStringsCutTest, CutNeverSplitsAUtf8Character) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The slot keeps 79 bytes. After 78 letters a two-byte character would end at byte 80, so it is
  // dropped whole and 78 bytes remain; after 77 letters it ends exactly at 79 and stays. Stray
  // continuation bytes belong to no character, so there the cut falls at the plain limit.
  const std::string a78(78, 'a');
  const std::string a77(77, 'a');
  const std::string a76(76, 'a');
  const Case kCases[] = {
      {"two-byte character across the limit", a78 + "\xC3\xA9", a78},
      {"two-byte character ending at the limit", a77 + "\xC3\xA9" + "zz", a77 + "\xC3\xA9"},
      {"three-byte character across the limit", a77 + "\xE2\x82\xAC", a77},
      {"four-byte character across the limit", a76 + "\xF0\x9F\x98\x80", a76},
      {"four-byte character with three bytes inside", a76 + "x\xF0\x9F\x98\x80", a76 + "x"},
      {"bytes that are not UTF-8 cut at the limit", a78 + "\x80\x80\x80", a78 + "\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetResourceString(kResTagQuery, c.text);
    EXPECT_EQ(GetResourceString(kResTagQuery).str(), c.expected);
  }
}

TEST_F(ResourceStringsCutTest, NumbersOutsideTheCatalogueHoldNothing) {
  // 24 and 25 are gaps between used numbers, 74 lies just past the highest, and 0 and -1 lie below
  // the lowest. Setting them must be harmless and leave nothing to read back.
  for (int id : {0, 24, 25, 74, -1}) {
    SCOPED_TRACE(id);
    SetResourceString(id, "x");
    EXPECT_TRUE(GetResourceString(id).IsEmpty());
  }
}

}  // namespace
