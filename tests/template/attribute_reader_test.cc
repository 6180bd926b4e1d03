/*
 * Tests how a tag's attributes are read from raw characters: a whole list, a single attribute, the
 * entities inside a value, and the byte classes that decide where names and values end. The
 * readers take a CCharStream that stands just after a tag's name and write into objects that
 * already hold something, so leftovers would show. DecodeEntities changes a CString in place and
 * needs no stream.
 */
#include "template/attribute_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/char_stream.h"

namespace {

using namespace std::string_literals;

TEST(AttributeReaderTest, ReadsTheListFromTheTextAfterATagsName) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> names;
    bool brace;
  };
  const Case kCases[] = {
      {"nothing but the bracket", ">", {}, false},
      {"names and values", " A=1 b='{x}' C>", {"A", "b", "C"}, true},
      {"ends at a name not starting with a letter", " A=1 -B=2>", {"A"}, false},
      {"an unclosed quote takes the rest and ends the list", " A=\"{x} B=2>", {"A"}, false},
      {"no bracket at all", " A=1 B", {"A", "B"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Three leftover attributes stand in the list, so a reader that appended to it would give
    // "old" before the names of the row.
    CAttributeList list(3, CTagAttribute("old", "v", true));
    CCharStream stream{std::string_view(c.text)};
    // The result tells whether the list holds a brace: true for b='{x}', but false after the
    // unclosed quote, where A keeps its name and the "{x}" behind it does not count.
    EXPECT_EQ(ReadTagAttributes(stream, list), c.brace);
    std::vector<std::string> names;
    for (const CTagAttribute& attribute : list) {
      EXPECT_TRUE(attribute.HasName());
      names.push_back(attribute.GetName().str());
    }
    EXPECT_EQ(names, c.names) << "the list is emptied first";
  }
}

TEST(AttributeReaderTest, ReadAttributeWithoutANameResetsTheAttribute) {
  // A name cannot begin with 9, so after the two blanks there is no attribute to read.
  CCharStream stream{std::string_view("  9x=1>")};
  CTagAttribute attribute("A", "{v}", true);
  ReadAttribute(stream, attribute);
  EXPECT_FALSE(attribute.HasName());
  EXPECT_FALSE(attribute.HasBrace());
  EXPECT_TRUE(attribute.GetName().IsEmpty());
  EXPECT_TRUE(attribute.GetValue().IsEmpty());
}

TEST(AttributeReaderTest, DecodeEntitiesKnowsFourNamesAndDecimalBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string pad66(66, 'x');
  const Case kCases[] = {
      {"the four names", "&amp;&lt;&gt;&quot;", "&<>\""},
      {"names are case-sensitive", "&AMP;&Lt;&QUOT;", "&AMP;&Lt;&QUOT;"},
      {"other names are kept", "&copy; &nbsp;", "&copy; &nbsp;"},
      {"decoding is one pass", "&amp;amp;", "&amp;"},
      {"no semicolon", "&amp &#65", "&amp &#65"},
      {"name must end at the semicolon", "&ampx;", "&ampx;"},
      {"bare ampersands", "& &; &#; a&", "& &; &#; a&"},
      {"decimal", "&#65;&#037;", "A%"},
      {"hexadecimal is not decoded", "&#x41;", "&#x41;"},
      {"leading digits count, the rest of the candidate goes", "&#65x y;z", "Az"},
      {"low 8 bits", "&#321;", "A"},
      {"low 8 bits of a long number", "&#99999999999999999999;", "\xFF"},
      {"a produced control byte is kept", "a&#9;b&#10;c", "a\tb\nc"},
      {"a reference to a NUL byte stays as written", "a&#0;b&#256;c", "a&#0;b&#256;c"},
      // The value is in the engine's form: the page writer gives back the ESC byte alone, not
      // the "{" that ESC 0x01 stands for.
      {"a reference to ESC gives its mark", "&#27;&#1;&#283;", "\x1B\x02\x01\x1B\x02"},
      {"67-character candidate", "&#65" + std::string(65, 'x') + ";", "A"},
      {"68-character candidate is no reference", "&#65" + pad66 + ";", "&#65" + pad66 + ";"},
      {"67 digits", "&#" + std::string(67, '1') + ";", "\xC7"},
      {"control white space dropped", "a\tb\nc\vd\fe\rf g", "abcdef g"},
      {"NUL and high bytes copied", "a\0b\xFF"s, "a\0b\xFF"s},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Numbers are cut to their low 8 bits: 321 - 256 = 65 gives "A", while 256 gives 0 and stays
    // as written. The length limit counts what stands between "&#" and ";": "65" and 65 x's make
    // 67 characters and decode, one x more does not.
    CString text(c.input);
    DecodeEntities(text);
    EXPECT_EQ(text.str(), c.expected);
  }
}

TEST(AttributeReaderTest, CharacterClassesAreAsciiOnly) {
  // Bytes from 128 up become negative where char is signed, so running through the 256 values also
  // checks that the classes cope with such a char.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    const bool digit = b >= '0' && b <= '9';
    const bool space = b == ' ' || (b >= 9 && b <= 13);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsNameChar(c), letter || digit || b == '.' || b == '-');
    EXPECT_EQ(IsValueEnd(c), space || b == '>');
  }
}

}  // namespace
