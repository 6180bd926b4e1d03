/*
 * Checks the splitting of a text into words at spaces, and the name and value pairs stored in an
 * array. For both, what counts as absent matters most: blanks make no words, and a pair lacking a
 * name or a value is never found.
 */
#include "collections/word_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collections/name_value_array.h"

namespace {

std::vector<std::string> Words(const char* text) {
  CWordList list(text);
  std::vector<std::string> words;
  for (int i = 0; i < list.Count(); ++i) words.push_back(list.Word(i).str());
  return words;
}

TEST(WordListTest, SplitsOnlyAtSpaces) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> words;
  };
  const Case kCases[] = {
      {"empty", "", {}},
      {"spaces only", "    ", {}},
      {"runs and ends", "  a  b'c d ", {"a", "b'c", "d"}},
      {"tab is a word character", "a\tb c", {"a\tb", "c"}},
      {"quotes do not group", "\"x y\"", {"\"x", "y\""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Words(c.text), c.words);
  }
}

TEST(WordListTest, KeepsWordsBeyondTheLimitSoTheReaderCanRefuse) {
  std::string text;
  for (int i = 0; i < CWordList::kMaxWords; ++i) text += "w ";
  // The text ends in a space, which adds no word, so it holds exactly kMaxWords words and is still
  // allowed. The next "w" makes it one too many.
  EXPECT_FALSE(CWordList(text).ExceedsLimit());
  text += "w";
  EXPECT_TRUE(CWordList(text).ExceedsLimit());
}

TEST(NameValueArrayTest, LookupIsExactFirstWinsAndEmptySlotsNeverMatch) {
  CNameValueArray array;
  array.AddPair("Qty", "1");
  array.AddPair("Qty", "2");
  array.AddPair("empty", "");
  array.AddPair("", "orphan");
  // Incomplete pairs still take a slot and count towards the size, though no lookup finds them.
  EXPECT_EQ(array.Size(), 4u);

  CString value;
  EXPECT_TRUE(array.LookupValue("Qty", value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(array.LookupValue("qty", value));
  EXPECT_FALSE(array.LookupValue("empty", value));
  EXPECT_EQ(array.GetValueLength("Qty"), 1);
  // An empty value reports -1, not 0, so callers can't tell it from a missing name by the length.
  EXPECT_EQ(array.GetValueLength("empty"), -1);
  EXPECT_EQ(array.DuplicateValue("Qty"), std::optional<CString>("1"));
  EXPECT_EQ(array.DuplicateValue(""), std::nullopt);
}

TEST(NameValuePairTest, CopiesOnlyWholePairs) {
  CNameValuePair half;
  half.SetName(CString("flag"));
  const CNameValuePair copy(half);
  // The source has a name but no value, so the copy takes neither and stays empty.
  EXPECT_FALSE(copy.HasName());
  const CNameValuePair whole("a", "1");
  CNameValuePair target;
  target = whole;
  EXPECT_TRUE(target.IsWhole());
  EXPECT_EQ(*target.Value(), "1");
}

}  // namespace
