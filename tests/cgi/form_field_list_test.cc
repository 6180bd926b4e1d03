#include "cgi/form_field_list.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// One line per slot: "(empty)", "name -> (none)" or "name -> 'value'".
std::vector<std::string> DescribeSlots(const CFormFieldList& list) {
  std::vector<std::string> slots;
  for (std::size_t i = 0; i < list.Size(); ++i) {
    const CNameValuePair& pair = list.At(i);
    // HasName() must be asked before Name() is dereferenced. It is also true for a name that
    // decodes to nothing, which prints as " -> ..." and not as "(empty)".
    if (!pair.HasName()) {
      slots.push_back("(empty)");
    } else {
      // The quotes keep an empty value apart from a missing one: "t=%zz" prints '' while "name="
      // prints (none).
      slots.push_back(pair.Name()->str() + " -> " +
                      (pair.HasValue() ? "'" + pair.Value()->str() + "'" : "(none)"));
    }
  }
  return slots;
}

TEST(FormFieldListTest, SplitsTextIntoSlotsInTextOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> slots;
  };
  // Non-empty text yields one slot more than it has separators, so "&;&" gives four. Empty pieces
  // do not hold their place: later pieces move forward and the unused slots end up last, as in
  // "a=1&&b=2", which gives a, b, (empty). A piece such as "=x" does hold its place, though its
  // slot has no name. Splitting comes before decoding, so "%26=%3B" stays one field. The zero-byte
  // case passes the length 7 explicitly, because a plain literal would already end at that byte.
  const Case kCases[] = {
      {"empty text has no slots", "", {}},
      {"both separators", "a=1&b=2;c=3", {"a -> '1'", "b -> '2'", "c -> '3'"}},
      {"adjacent separators leave the last slot empty",
       "a=1&&b=2",
       {"a -> '1'", "b -> '2'", "(empty)"}},
      {"leading separator", "&a=1", {"a -> '1'", "(empty)"}},
      {"trailing separator", "a=1;", {"a -> '1'", "(empty)"}},
      {"piece without a name stays empty", "=x", {"(empty)"}},
      {"nameless piece still takes its slot", "=x&a=1", {"(empty)", "a -> '1'"}},
      {"no equals sign: no value", "flag", {"flag -> (none)"}},
      {"nothing after equals: no value", "name=", {"name -> (none)"}},
      {"value decoded", "x=%41%42+c", {"x -> 'AB c'"}},
      {"name decoded after the split", "a%3Db=c", {"a=b -> 'c'"}},
      {"encoded separators stay data", "%26=%3B", {"& -> ';'"}},
      {"only the first equals splits", "a=b=c", {"a -> 'b=c'"}},
      {"plus in name and value", "a+b=c+d", {"a b -> 'c d'"}},
      {"CR LF pair in a value", "t=one%0D%0Atwo", {"t -> 'one\ntwo'"}},
      {"lone CR in a value", "t=one%0Dtwo", {"t -> 'one\rtwo'"}},
      {"CR before another escape", "t=one%0D%41", {"t -> 'one\rA'"}},
      {"trailing escape ends the value", "t=ab%", {"t -> 'ab'"}},
      {"escape to zero leaves an empty value, not none", "t=%zz", {"t -> ''"}},
      {"the text ends at a zero byte", std::string("a=1\0b=2", 7), {"a -> '1'"}},
      {"a name that decodes to nothing is still a name",
       "%00=x&%&%0=",
       {" -> 'x'", " -> (none)", " -> (none)"}},
      {"later pieces move up over shrunken escapes",
       "a=%41%42&&b=%43%0D%0A;c&%3D=%3D",
       {"a -> 'AB'", "b -> 'C\n'", "c -> (none)", "= -> '='", "(empty)"}},
      {"a value that decodes to nothing at the very end", "a=1&b=%", {"a -> '1'", "b -> ''"}},
      {"separators only", "&;&", {"(empty)", "(empty)", "(empty)", "(empty)"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CFormFieldList list(c.text);
    EXPECT_EQ(DescribeSlots(list), c.slots);
    // A request body is decoded over itself; the slots must not differ.
    EXPECT_EQ(DescribeSlots(CFormFieldList::FromOwnedText(c.text)), c.slots);
  }
}

TEST(FormFieldListTest, LookupGivesTheFirstExactMatchAndSetsFound) {
  const CFormFieldList list("a=1&a=2&flag&operation_mode=x&&=hidden");
  struct Case {
    const char* key;
    bool found;
    std::optional<CString> value;
  };
  // "flag" and a miss both return nullopt, so only the found flag tells them apart. The empty key
  // matches neither the empty piece nor "=hidden", since those slots have no name.
  const Case kCases[] = {
      {"a", true, CString("1")},
      {"flag", true, std::nullopt},
      {"operation_mode", true, CString("x")},
      {"OPERATION_MODE", false, std::nullopt},
      {"A", false, std::nullopt},
      {"", false, std::nullopt},
      {"hidden", false, std::nullopt},
      {"fla", false, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    // Reset for every case, because a miss leaves the flag untouched and a hit from the case
    // before would show through.
    bool found = false;
    EXPECT_EQ(list.Lookup(c.key, found), c.value);
    EXPECT_EQ(found, c.found);
  }
}

TEST(FormFieldListTest, LookupTellsNamesThatArePrefixesOfEachOtherApart) {
  // Names and values lie one after the other in one buffer: a key must match a whole name,
  // never the start of a longer one, nor run on into the value.
  const CFormFieldList list("abc=1&ab&a=2&%00=empty&x=y=z");
  struct Case {
    const char* key;
    bool found;
    std::optional<CString> value;
  };
  // "abc1" would match if the comparison ran from the name "abc" into its value "1". The empty key
  // is found here because "%00" decodes to a name of zero length, which is different from having
  // no name.
  const Case kCases[] = {
      {"a", true, CString("2")},     {"ab", true, std::nullopt},   {"abc", true, CString("1")},
      {"abc1", false, std::nullopt}, {"", true, CString("empty")}, {"x", true, CString("y=z")},
      {"x=y", false, std::nullopt},  {"b", false, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    bool found = false;
    EXPECT_EQ(list.Lookup(c.key, found), c.value);
    EXPECT_EQ(found, c.found);
  }
}

TEST(FormFieldListTest, LargeBodiesKeepTheirSlots) {
  // 100,000 fields behind 100,000 separators: slot numbers and lookups past the first pieces.
  std::string body(100000, '&');
  for (int i = 0; i < 100000; ++i) {
    const std::string n = std::to_string(i);
    body.append("f").append(n).append("=").append(n).append(";");
  }
  const CFormFieldList list = CFormFieldList::FromOwnedText(body);
  // 100,000 leading separators plus one after each of the 100,000 fields make 200,000, hence
  // 200,001 slots.
  EXPECT_EQ(list.Size(), 200001u);
  bool found = false;
  EXPECT_EQ(list.Lookup("f99999", found), CString("99999"));
  EXPECT_TRUE(found);
  // The named fields fill slots 0 to 99,999 although their pieces follow all the leading
  // separators. The empty slots come after them, from 100,000 to 200,000.
  EXPECT_EQ(*list.At(99999).Name(), CString("f99999"));
  EXPECT_FALSE(list.At(100000).HasName());
  EXPECT_FALSE(list.At(200000).HasName());
}

TEST(FormFieldListTest, ManyRepeatedNamesGiveTheFirstValueAndEveryValueInTextOrder) {
  // Names found through the list's index: each name repeats among thousands, some without a
  // value, between nameless pieces and empty slots; the first value is the one a field tag
  // shows, every value in text order is what JOIN joins, and slots keep their numbers. The
  // same through a decoded body and through a multipart body's fields.
  std::string body;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;
  std::map<std::string, std::vector<std::optional<CString>>> expected;
  for (int i = 0; i < 20000; ++i) {
    std::string name = "n";
    name += std::to_string(i % 997);  // appended: g++ 12 -O3 warns (-Wrestrict) on "n" + ...
    const std::string value = std::to_string(i);
    if (i % 7 == 3) {
      body += name + "&";
      fields.emplace_back(name, std::nullopt);
      expected[name].emplace_back();
    } else {
      body += name + "=" + value + "&";
      fields.emplace_back(name, value);
      expected[name].emplace_back(CString(value));
    }
    if (i % 1000 == 5) {
      body += "=hidden&";
      fields.emplace_back("", "hidden");
    }
  }
  const CFormFieldList lists[] = {CFormFieldList::FromOwnedText(body),
                                  CFormFieldList::FromFields(fields)};
  for (const CFormFieldList& list : lists) {
    for (const auto& [name, values] : expected) {
      SCOPED_TRACE(name);
      bool found = false;
      EXPECT_EQ(list.Lookup(name, found), values.front());
      EXPECT_TRUE(found);
      EXPECT_EQ(list.LookupAll(name), values);
    }
    bool found = false;
    EXPECT_EQ(list.Lookup("n997", found), std::nullopt);
    EXPECT_EQ(list.Lookup("hidden", found), std::nullopt);
    EXPECT_EQ(list.Lookup("n1", found), CString("1"));  // a prefix of n10, n100, ...
    EXPECT_TRUE(list.LookupAll("").empty());
    EXPECT_TRUE(list.LookupAll("n").empty());
    EXPECT_EQ(*list.At(1000).Name(), CString("n2"));  // field 999: one nameless slot before
    EXPECT_FALSE(list.At(6).HasName());               // the nameless piece after field 5
  }
}

TEST(FormFieldListTest, RefusedBodyHasNoFields) {
  // The announced size comes first and the limit second. Both stay readable from the list, which
  // has no slots to look through.
  const CFormFieldList refused = CFormFieldList::RefusedBody(20, 10);
  EXPECT_TRUE(refused.IsBodyRefused());
  EXPECT_EQ(refused.GetAnnouncedBodyBytes(), 20u);
  EXPECT_EQ(refused.GetBodyLimitBytes(), 10u);
  EXPECT_EQ(refused.Size(), 0u);
  EXPECT_FALSE(CFormFieldList("a=1").IsBodyRefused());
}

TEST(FormFieldListTest, MissLeavesTheFoundFlagAsItWas) {
  // Callers look a name up in several sources with one flag; a miss must not clear it.
  const CFormFieldList list("a=1");
  // Starts as true, as if an earlier source had already supplied the name.
  bool found = true;
  EXPECT_EQ(list.Lookup("b", found), std::nullopt);
  EXPECT_TRUE(found);
}

TEST(FormFieldListTest, EmptyListFindsNothing) {
  const CFormFieldList list("");
  bool found = false;
  // With no slots there is nothing for even the empty key to match, and the flag keeps its initial
  // false.
  EXPECT_EQ(list.Lookup("", found), std::nullopt);
  EXPECT_FALSE(found);
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
