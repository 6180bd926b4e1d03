/*
 * Checks how a character stream is cut into text, tags and comments, and which name, attributes
 * and brace flags come out of a tag. The table tests pass literals to ReadRawTexts for the
 * sequence of raw texts or to ReadOneElement for a single element. The later tests call
 * ReadElement and ReadTag on a CCharStream directly, because they depend on the state of the
 * stream from one read to the next. Reading goes on until an element comes back incomplete, and
 * the last tests check that this ends the loop and that long runs come out whole.
 */
#include "template/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/element_reader.h"
#include "template/char_stream.h"
#include "template/template_element.h"

namespace {

using namespace std::string_literals;

// A plain copy of an attribute for expected lists. The defaulted comparison covers all three
// fields, so a wrong brace flag fails a test even when name and value agree.
struct CAttr {
  std::string name;
  std::string value;
  bool brace;
  bool operator==(const CAttr&) const = default;
};

// Lets a failed comparison print readable attributes. A brace after the closing bracket shows the
// flag, as in V=[{a}]{.
std::ostream& operator<<(std::ostream& out, const CAttr& a) {
  return out << a.name << "=[" << a.value << "]" << (a.brace ? "{" : "");
}

std::vector<CAttr> Attributes(const CTemplateElement& element) {
  std::vector<CAttr> attributes;
  for (const CTagAttribute& a : element.GetAttributes()) {
    attributes.push_back({a.GetName().str(), a.GetValue().str(), a.HasBrace()});
  }
  return attributes;
}

// An element that cannot be completed is not reported, and reading stops there: ab<B x=1 gives
// only ab.
TEST(TokenizerTest, SplitsTextIntoElementsAndStopsWhereOneCannotBeCompleted) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> elements;
  };
  // A less-than sign stays in the text before a space, a digit, a byte above 127, another
  // less-than sign or the end of the input. Quotes do not protect a closing bracket: <T C="x>y">
  // ends at the first one and leaves y"> as text. Inputs holding NUL bytes need the s suffix,
  // since a plain literal would be cut at the first NUL.
  const Case kCases[] = {
      {"text then a tag at the end", "Hello <B>", {"Hello ", "<B>"}},
      {"text at the end of the input is an element", "x", {"x"}},
      {"text after the last tag", "<B>tail", {"<B>", "tail"}},
      {"a page's final line break", "<P>x</P>\n", {"<P>", "x", "</P>", "\n"}},
      {"a < before a space is text", "a < b<B>", {"a < b", "<B>"}},
      {"comparisons are text", "5 <= 6, 7<8<B>", {"5 <= 6, 7<8", "<B>"}},
      {"a < before a digit", "<1>x<B>", {"<1>x", "<B>"}},
      {"an empty tag is text", "<>", {"<>"}},
      {"a < before another <", "a<<B>", {"a<", "<B>"}},
      {"a < at the very end is text", "ab<", {"ab<"}},
      {"a lone <", "<", {"<"}},
      {"bytes above 127 open no tag", "<\xC4>", {"<\xC4>"}},
      {"tag without >", "<B x=1", {}},
      {"tag without > after text", "ab<B x=1", {"ab"}},
      {"end tag without >", "x</", {"x"}},
      {"a > inside quotes ends the tag", "<T C=\"x>y\"><E>", {"<T C=\"x>", "y\">", "<E>"}},
      {"end tag and self-closing tag", "</TABLE><BR/>", {"</TABLE>", "<BR/>"}},
      {"line ends kept byte for byte", "a\r\n<B>\r\n<C>", {"a\r\n", "<B>", "\r\n", "<C>"}},
      {"NUL bytes are kept", "a\0b<B\0 x=1>\0"s, {"a\0b"s, "<B\0 x=1>"s, "\0"s}},
      {"bytes above 127 are text", "caf\xE9<B>", {"caf\xE9", "<B>"}},
      {"doctype is a comment ending at >", "<!DOCTYPE x><P>", {"<!DOCTYPE x>", "<P>"}},
      {"a lone <! at the end", "<!", {}},
      {"<! at the end after text", "x<!", {"x"}},
      {"<!- at the end", "<!-", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadRawTexts(c.input), c.elements);
  }
}

TEST(TokenizerTest, CommentsCloseOnlyOnAnEvenRunOfHyphensBeforeTheBracket) {
  struct Case {
    const char* name;
    const char* input;
    bool complete;
  };
  // Only hyphens after the opener count, and the run directly before the bracket must be even and
  // not empty. So <!--> leaves none and <!---> one, and neither closes, while <!----> leaves two
  // and does. A line feed that splits the opener makes the element a declaration, which ends at
  // the first closing bracket.
  const Case kCases[] = {
      {"plain", "<!-- x -->", true},
      {"double hyphen inside", "<!-- a -- b -->", true},
      {"empty", "<!---->", true},
      {"four hyphens", "<!-- a ---->", true},
      {"three hyphens", "<!-- x --->", false},
      {"five hyphens", "<!-- x ----->", false},
      {"bracket right after the opener", "<!-->", false},
      {"one hyphen after the opener", "<!--->", false},
      {"no closing sequence", "<!-- x", false},
      {"single hyphen then bracket", "<!-- x ->", false},
      {"line feed right after <! makes a declaration", "<!\n-- x >", true},
      {"line feed in the opener", "<!-\n- x >", true},
      {"declaration without >", "<!DOCTYPE x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CTemplateElement element = ReadOneElement(c.input);
    EXPECT_EQ(element.IsComplete(), c.complete);
    // The text is compared only for complete elements, but the checks below hold for both: a
    // comment has no tag name and no attributes.
    if (c.complete) {
      EXPECT_EQ(element.GetText(), c.input);
    }
    EXPECT_TRUE(element.GetTagName().IsEmpty());
    EXPECT_TRUE(element.GetAttributes().empty());
  }
}

TEST(TokenizerTest, OddHyphenRunRunsOnToTheNextClosingSequence) {
  // Three hyphens stand before the first bracket, so the comment runs on through y to the next
  // pair, and z is the first text after it.
  EXPECT_EQ(ReadRawTexts("<!-- x --->y -->z<B>"),
            (std::vector<std::string>{"<!-- x --->y -->", "z", "<B>"}));
  // The first bracket directly follows the opener and has no hyphens of its own, so the comment
  // closes at the second one.
  EXPECT_EQ(ReadRawTexts("<!-->--><B>"), (std::vector<std::string>{"<!-->-->", "<B>"}));
}

TEST(TokenizerTest, ReadsTagNamesAndAttributes) {
  // The raw text is given apart from the input because a tag can end before its input does, at a
  // closing bracket inside quotes.
  struct Case {
    const char* name;
    std::string input;
    std::string raw;
    std::string tag_name;
    std::vector<CAttr> attributes;
  };
  // A name must start with a letter, so 9C=1 ends the list and takes D=2 with it. Spaces around
  // the equals sign are allowed. A quote that never closes takes the rest of the raw tag, final
  // bracket included, without decoding and without a brace flag. Otherwise &amp;, &lt;, &gt;,
  // &quot; and decimal references are decoded, while &AMP;, &copy; and hexadecimal references stay
  // as written.
  const Case kCases[] = {
      {"unquoted", "<T X=1>", "<T X=1>", "T", {{"X", "1", false}}},
      {"no attributes", "<T>", "<T>", "T", {}},
      {"no value", "<T X>", "<T X>", "T", {{"X", "", false}}},
      {"empty quoted value", "<T X=\"\">", "<T X=\"\">", "T", {{"X", "", false}}},
      {"empty unquoted value", "<T A=>", "<T A=>", "T", {{"A", "", false}}},
      {"repeated names all kept",
       "<T A=1 a=2>",
       "<T A=1 a=2>",
       "T",
       {{"A", "1", false}, {"a", "2", false}}},
      {"end tag keeps its slash", "</TABLE>", "</TABLE>", "/TABLE", {}},
      {"end tag with an attribute", "</T A=1>", "</T A=1>", "/T", {{"A", "1", false}}},
      {"self-closing", "<BR/>", "<BR/>", "BR", {}},
      {"name characters", "<A.B-c1 x=1>", "<A.B-c1 x=1>", "A.B-c1", {{"x", "1", false}}},
      {"case kept", "<tAg nAmE=v>", "<tAg nAmE=v>", "tAg", {{"nAmE", "v", false}}},
      {"quoting styles and a > inside quotes",
       "<T A=1 B='two words' C=\"x>y\">",
       "<T A=1 B='two words' C=\"x>",
       "T",
       {{"A", "1", false}, {"B", "two words", false}, {"C", "x>", false}}},
      {"the list ends at a name not starting with a letter",
       "<T A B = \"v\" 9C=1 D=2>",
       "<T A B = \"v\" 9C=1 D=2>",
       "T",
       {{"A", "", false}, {"B", "v", false}}},
      {"a stray = ends the list", "<T A=1 =2 B=3>", "<T A=1 =2 B=3>", "T", {{"A", "1", false}}},
      {"quotes inside an unquoted value are ordinary",
       "<T A=x\"y B=2>",
       "<T A=x\"y B=2>",
       "T",
       {{"A", "x\"y", false}, {"B", "2", false}}},
      {"no space after a closing quote",
       "<T A=\"x\"B=2>",
       "<T A=\"x\"B=2>",
       "T",
       {{"A", "x", false}, {"B", "2", false}}},
      {"tab and line break between attributes",
       "<T A=1\tB=2\r\nC=3>",
       "<T A=1\tB=2\r\nC=3>",
       "T",
       {{"A", "1", false}, {"B", "2", false}, {"C", "3", false}}},
      {"unterminated quote: rest of the tag, undecoded, and the last attribute",
       "<T A='x &amp; B=2>",
       "<T A='x &amp; B=2>",
       "T",
       {{"A", "x &amp; B=2>", false}}},
      {"unterminated quote with a brace leaves the flag clear",
       "<T A=\"{x}>",
       "<T A=\"{x}>",
       "T",
       {{"A", "{x}>", false}}},
      {"value decoded",
       "<T V=\"a&amp;b &lt;c&gt; &quot;q&quot; &AMP; &copy; &#65;&#x41;\">",
       "<T V=\"a&amp;b &lt;c&gt; &quot;q&quot; &AMP; &copy; &#65;&#x41;\">",
       "T",
       {{"V", "a&b <c> \"q\" &AMP; &copy; A&#x41;", false}}},
      {"brace marks a field reference",
       "<T A=1 V='{NAME}'>",
       "<T A=1 V='{NAME}'>",
       "T",
       {{"A", "1", false}, {"V", "{NAME}", true}}},
      {"brace in an unquoted value",
       "<T V=&amp;{b}>",
       "<T V=&amp;{b}>",
       "T",
       {{"V", "&{b}", true}}},
      {"value across lines is joined",
       "<T V=\"one\r\n\ttwo\">",
       "<T V=\"one\r\n\ttwo\">",
       "T",
       {{"V", "onetwo", false}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CTemplateElement element = ReadOneElement(c.input);
    // The checks below mean nothing for an incomplete element, so the case ends here if the tag
    // was not read.
    ASSERT_TRUE(element.IsComplete());
    EXPECT_EQ(element.GetText(), CString(c.raw));
    EXPECT_EQ(element.GetTagName(), CString(c.tag_name));
    EXPECT_EQ(Attributes(element), c.attributes);
    // The flag of the element must be the logical or of the flags of its attributes, so it is
    // derived from the expected list.
    bool any_brace = false;
    for (const CAttr& a : c.attributes) any_brace = any_brace || a.brace;
    EXPECT_EQ(element.HasBraceAttributes(), any_brace);
  }
}

TEST(TokenizerTest, EveryAttributeIsKeptInOrderHoweverMany) {
  // Starts at zero for a tag without attributes and goes up one at a time, so no size at which the
  // list might grow is skipped.
  for (int n = 0; n <= 20; ++n) {
    SCOPED_TRACE(n);
    std::string tag = "<T";
    std::vector<CAttr> expected;
    for (int i = 0; i < n; ++i) {
      // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal plus a
      // temporary string.
      std::string name = "a";
      name += std::to_string(i);
      // Every third value is a field reference: attribute 3 gets {v3}, attribute 4 just 4. This
      // shows a flag that lands on the wrong attribute.
      std::string value = i % 3 == 0 ? "{v" : "";
      value += std::to_string(i);
      if (i % 3 == 0) value += '}';
      tag += ' ';
      tag += name;
      tag += "='";
      tag += value;
      tag += '\'';
      expected.push_back({name, value, i % 3 == 0});
    }
    // The trailing 9stop ends the list because of its digit and must not appear as an attribute
    // for any count.
    const CTemplateElement element = ReadOneElement(tag + " 9stop=1>");
    EXPECT_EQ(Attributes(element), expected);
    // Attribute 0 always has a brace, so the flag is set as soon as there is one attribute.
    EXPECT_EQ(element.HasBraceAttributes(), n > 0);
  }
}

TEST(TokenizerTest, ALessThanThatOpensNoTagIsTextAndNoTagWhenReadAsOne) {
  for (const char* input : {"< B>", "<1>", "<>", "<=x>", "<\xC4>", "<"}) {
    SCOPED_TRACE(input);
    // Read as the next element, each input is text as a whole, including its closing bracket.
    const CTemplateElement element = ReadOneElement(input);
    EXPECT_TRUE(element.IsComplete());
    EXPECT_EQ(element.GetText(), CString(input));
    EXPECT_TRUE(element.GetTagName().IsEmpty());

    // ReadTag is called directly on the same input, without the check that would have made it
    // text. It must then give an incomplete, empty element and not a tag without a name.
    CCharStream stream(input);
    CTemplateElement tag;
    ReadTag(tag, stream);
    EXPECT_FALSE(tag.IsComplete());
    EXPECT_TRUE(tag.GetText().IsEmpty()) << "an incomplete element holds nothing";
  }
}

TEST(TokenizerTest, ReachingTheEndWithTextFailsOnlyTheNextRead) {
  CCharStream stream("x");
  CTemplateElement element;
  ReadElement(stream, element);
  ASSERT_TRUE(element.IsComplete());
  // Text that runs up to the end is a complete element and does not fail the stream. Only the next
  // read, which finds nothing, does.
  EXPECT_FALSE(stream.IsFailed());
  ReadElement(stream, element);
  EXPECT_FALSE(element.IsComplete());
  ASSERT_TRUE(stream.IsFailed());

  // From then on a read leaves the element as it was.
  CTemplateElement kept(CString("kept"));
  // An element filled earlier still looks complete after a read from a failed stream, so its state
  // alone does not show that this read gave nothing.
  ReadElement(stream, kept);
  EXPECT_TRUE(kept.IsComplete());
  EXPECT_EQ(kept.GetText(), "kept");
}

TEST(TokenizerTest, ReadingIntoOneElementEndsAfterTheLastOne) {
  for (const std::string input : {"a<B>c", "a<B>", "<B>", "a < b", "x<", "a<B", ""}) {
    SCOPED_TRACE(input);
    CCharStream stream(input);
    CTemplateElement element;
    std::string read;
    int count = 0;
    // The first read that finds nothing marks the element incomplete, and that ends the loop. The
    // limit of 10 turns an endless loop into a failed test.
    for (ReadElement(stream, element); element.IsComplete() && count < 10;
         ReadElement(stream, element)) {
      read += element.GetText().str();
      ++count;
    }
    EXPECT_LT(count, 10) << "the loop must end";
    // Joined together, the elements must give back the input byte for byte. The exception is a<B,
    // whose tag never closes and is left out.
    EXPECT_EQ(read, input == "a<B" ? "a" : input);
  }
}

TEST(TokenizerTest, RunLengthsAcrossChunkBoundariesReadWhole) {
  // The lengths cover 255 and 256, their doubles 510 and 512, and neighbours of these, so a run
  // ends just before, at and just after such a boundary.
  for (std::size_t n : {254u, 255u, 256u, 257u, 510u, 511u, 512u, 1000u}) {
    SCOPED_TRACE(n);
    const std::string run(n, 'x');
    const std::string dashes(n, '-');
    EXPECT_EQ(ReadRawTexts(run + "<B>"), (std::vector<std::string>{run, "<B>"}));
    EXPECT_EQ(ReadRawTexts("<!--" + run + "-->"), (std::vector<std::string>{"<!--" + run + "-->"}));
    EXPECT_EQ(ReadRawTexts("<!" + run + ">"), (std::vector<std::string>{"<!" + run + ">"}));
    // An even run of hyphens closes, an odd one does not.
    const std::string even = "<!--" + std::string(n - n % 2, '-') + ">";
    // Subtracting n % 2 rounds an odd length down, so 255 gives 254 hyphens after the opener.
    EXPECT_EQ(ReadRawTexts(even), (std::vector<std::string>{even}));
    // Setting the lowest bit rounds an even length up, so 254 gives 255 hyphens. The comment stays
    // open and nothing is returned.
    EXPECT_EQ(ReadRawTexts("<!--" + std::string(n | 1, '-') + ">"), std::vector<std::string>{});

    // One tag carries the run in double quotes, in apostrophes and unquoted, since each form ends
    // at a different character.
    const CTemplateElement quoted =
        ReadOneElement("<T A=\"" + run + "\" B='" + run + "' C=" + run + ">");
    EXPECT_EQ(Attributes(quoted),
              (std::vector<CAttr>{{"A", run, false}, {"B", run, false}, {"C", run, false}}));
    // Names can be long too: the run is part of the tag name and also the whole attribute name,
    // valid because it starts with a letter.
    const CTemplateElement named = ReadOneElement("<T" + run + " " + run + "=1>");
    EXPECT_EQ(named.GetTagName(), CString("T" + run));
    EXPECT_EQ(Attributes(named), (std::vector<CAttr>{{run, "1", false}}));
  }
}

}  // namespace
