/*
 * Tests a single template element: its raw text, its tag name, and the attributes that are read
 * from that text when first asked for. Changing an attribute value makes the text be built anew
 * from the attributes, so many tests ask for the same facts in different orders, before and after
 * a read, change, copy or move. A walk over the attributes, begun by StartAttributes and moved by
 * NextAttribute, belongs to one element object and does not go with its copies. Elements mostly
 * come from ReadOneElement, which reads one from a string.
 */
#include "template/template_element.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/element_reader.h"
#include "support/stream_capture.h"
#include "template/char_stream.h"
#include "template/template_doc.h"
#include "template/tokenizer.h"

namespace {

// What WriteElement writes.
std::string Written(const CTemplateElement& element) {
  return CaptureStream([&element](std::FILE* out) { element.WriteElement(out); });
}

TEST(TemplateElementTest, ConstructedStates) {
  const CTemplateElement empty;
  EXPECT_FALSE(empty.IsComplete());
  EXPECT_TRUE(empty.GetText().IsEmpty());

  // Constructed from a string, an element is text whatever the string looks like: the markup is
  // not parsed, so there is no tag name and no attribute to walk.
  CTemplateElement text(CString("<b>not a tag</b>"));
  EXPECT_TRUE(text.IsComplete());
  EXPECT_FALSE(text.HasBraceAttributes());
  EXPECT_TRUE(text.GetTagName().IsEmpty());
  EXPECT_EQ(text.GetText(), "<b>not a tag</b>");
  EXPECT_FALSE(text.StartAttributes());

  CTemplateElement tag = ReadOneElement("<T A={x}>");
  ASSERT_TRUE(tag.HasBraceAttributes());
  // After Reset the element is like a new one; a brace flag that outlived the attributes would
  // show here.
  tag.Reset();
  EXPECT_FALSE(tag.IsComplete());
  EXPECT_FALSE(tag.HasBraceAttributes());
  EXPECT_TRUE(tag.GetTagName().IsEmpty());
  EXPECT_TRUE(tag.GetText().IsEmpty());
  EXPECT_FALSE(tag.StartAttributes());
}

TEST(TemplateElementTest, AttributeLookupIgnoresCaseAndFindsTheFirst) {
  struct Case {
    const char* tag;
    const char* name;
    const char* value;
  };
  // The whole name has to match, so "x" does not find "Xy", and a stray byte 0xC0 after the X
  // makes another name. An attribute without a value, one with an empty value and a missing one
  // give the same empty string.
  const Case kCases[] = {
      {"<T X=1>", "x", "1"},   {"<T>", "x", ""},          {"<T X>", "x", ""},
      {"<T X=\"\">", "X", ""}, {"<T A=1 a=2>", "a", "1"}, {"<T a=1 A=2>", "A", "1"},
      {"<T Xy=1>", "x", ""},   {"<T X=1>", "X\xC0", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.name);
    EXPECT_EQ(ReadOneElement(c.tag).GetAttributeValue(c.name), c.value);
  }

  const CTemplateElement element = ReadOneElement("<T A=1 a=2>");
  CTagAttribute found;
  ASSERT_TRUE(element.FindAttribute("a", found));
  EXPECT_EQ(found.GetName(), "A");
  EXPECT_EQ(found.GetValue(), "1");
  CTagAttribute untouched = found;
  // Unlike GetAttributeValue, FindAttribute tells a missing attribute from an empty one by its
  // result, and on false it leaves the out argument alone.
  EXPECT_FALSE(element.FindAttribute("b", untouched));
  EXPECT_EQ(untouched.GetName(), "A");
}

TEST(TemplateElementTest, WalkAndSetChangeOnlyTheCurrentAttribute) {
  CTemplateElement element = ReadOneElement("<Q  SQL='a {x}'\n NAME=n  DSN=\"{d}\">");
  ASSERT_TRUE(element.StartAttributes());
  CTagAttribute attribute;
  ASSERT_TRUE(element.NextAttribute(attribute));
  EXPECT_EQ(attribute.GetName(), "SQL");
  ASSERT_TRUE(element.NextAttribute(attribute));
  EXPECT_EQ(attribute.GetName(), "NAME");
  // The change rebuilds the whole tag: blanks and line breaks between attributes become one blank,
  // and the values get double quotes, while the other values stay the same.
  element.SetCurrentAttributeValue("items");
  EXPECT_EQ(element.GetText(), "<Q SQL=\"a {x}\" NAME=\"items\" DSN=\"{d}\">");
  EXPECT_EQ(element.GetAttributeValue("sql"), "a {x}");
  EXPECT_EQ(element.GetAttributeValue("dsn"), "{d}");
  EXPECT_TRUE(element.HasBraceAttributes());

  ASSERT_TRUE(element.NextAttribute(attribute));
  EXPECT_EQ(attribute.GetName(), "DSN");
  // A new value without a brace does not clear the flags set when the tag was read.
  element.SetCurrentAttributeValue("Default");
  EXPECT_TRUE(element.HasBraceAttributes());
  EXPECT_TRUE(element.GetAttributes()[2].HasBrace());

  // The end of the walk leaves the out argument as it was. It still has "{d}", the value handed
  // out before the change to "Default", because it is a copy.
  EXPECT_FALSE(element.NextAttribute(attribute));
  EXPECT_EQ(attribute.GetName(), "DSN");
  EXPECT_EQ(attribute.GetValue(), "{d}");
  // A new walk starts from the first attribute again.
  ASSERT_TRUE(element.StartAttributes());
  ASSERT_TRUE(element.NextAttribute(attribute));
  EXPECT_EQ(attribute.GetName(), "SQL");
}

TEST(TemplateElementTest, SetWithoutAWalkChangesNothing) {
  CTemplateElement element = ReadOneElement("<T A=1>");
  // No attribute is current before StartAttributes and NextAttribute, so the call is ignored. The
  // text is not even rebuilt: it stays A=1 and does not become A="1".
  element.SetCurrentAttributeValue("2");
  EXPECT_EQ(element.GetText(), "<T A=1>");
  EXPECT_EQ(element.GetAttributeValue("A"), "1");
}

TEST(TemplateElementTest, RebuildTextWritesDecodedValuesInUniformQuotes) {
  struct Case {
    const char* name;
    const char* source;
    const char* rebuilt;
  };
  const Case kCases[] = {
      {"no attributes", "<B>", "<B>"},
      {"end tag", "</TABLE>", "</TABLE>"},
      {"self-closing slash is not kept", "<BR/>", "<BR>"},
      {"no value and spacing", "<T A  B='x'>", "<T A=\"\" B=\"x\">"},
      {"empty value", "<T A=>", "<T A=\"\">"},
      {"a double quote chooses apostrophes", "<T N='say \"hi\"'>", "<T N='say \"hi\"'>"},
      {"an apostrophe stays between double quotes", "<T N=\"it's\">", "<T N=\"it's\">"},
      {"values decoded", "<T V=\"a&amp;b&#65;\">", "<T V=\"a&bA\">"},
      {"dropped line break stays dropped", "<T V=\"a\r\n\tb\">", "<T V=\"ab\">"},
      {"names keep their case and repeats", "<tD Class=a class=b>", "<tD Class=\"a\" class=\"b\">"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CTemplateElement element = ReadOneElement(c.source);
    // RebuildText writes the tag from its name and decoded attributes. A value is put in double
    // quotes, or in apostrophes when it contains a double quote but no apostrophe. Decoded
    // characters are written plain: "a&amp;b&#65;" is read as "a&bA" and written as that.
    element.RebuildText();
    EXPECT_EQ(element.GetText(), c.rebuilt);
  }
}

TEST(TemplateElementTest, RebuiltValueCannotAddAttributes) {
  // Substituted values come from the request. Whatever quotes they hold, reading the rebuilt
  // tag back must give the one attribute with the same value.
  const std::vector<std::string> kValues = {
      "x' onclick='alert(1)",
      "x\" onclick=\"alert(1)",
      "x' onclick='alert(1) \"",
      "\"' onclick='alert(1)'",
      "'\"",
      "say \"hi\" and 'bye'",
  };
  // A value with both kinds of quotes goes between double quotes, with its own double quotes
  // written as &quot;. For the value '" this gives "'&quot;", which is read back as the same two
  // characters.
  for (const std::string& value : kValues) {
    SCOPED_TRACE(value);
    CTemplateElement element = ReadOneElement("<INPUT VALUE=\"{v}\">");
    CTagAttribute attribute;
    ASSERT_TRUE(element.StartAttributes());
    ASSERT_TRUE(element.NextAttribute(attribute));
    element.SetCurrentAttributeValue(CString(value));

    const CTemplateElement reread = ReadOneElement(element.GetText().str());
    ASSERT_TRUE(reread.IsComplete());
    // One attribute must come back; a second one would mean that a quote in the value ended it
    // early and the rest was read as onclick.
    ASSERT_EQ(reread.GetAttributes().size(), 1u) << element.GetText();
    EXPECT_EQ(reread.GetAttributeValue("VALUE"), CString(value));
  }
  // Reading turns &quot; into a double quote and rebuilding turns it back, so a tag already in
  // this form does not change.
  CTemplateElement both = ReadOneElement("<T N=\"x' y &quot;\">");
  both.RebuildText();
  EXPECT_EQ(both.GetText(), "<T N=\"x' y &quot;\">");
}

TEST(TemplateElementTest, CopiesAreIndependentAndStartWithoutAWalk) {
  CTemplateElement original = ReadOneElement("<T A={a} B=2>");
  ASSERT_TRUE(original.StartAttributes());
  CTagAttribute attribute;
  ASSERT_TRUE(original.NextAttribute(attribute));

  CTemplateElement copy = original;
  // The original stands at its first attribute, but the copy has no walk until StartAttributes is
  // called on it.
  EXPECT_FALSE(copy.NextAttribute(attribute));
  copy.SetCurrentAttributeValue("changed");  // no walk in the copy: nothing happens
  EXPECT_EQ(copy.GetText(), "<T A={a} B=2>");

  ASSERT_TRUE(copy.StartAttributes());
  ASSERT_TRUE(copy.NextAttribute(attribute));
  copy.SetCurrentAttributeValue("changed");
  EXPECT_EQ(copy.GetText(), "<T A=\"changed\" B=\"2\">");
  EXPECT_EQ(original.GetText(), "<T A={a} B=2>");
  EXPECT_EQ(original.GetAttributeValue("A"), "{a}");

  // The original's walk is its own and goes on where it was.
  original.SetCurrentAttributeValue("mine");
  // The original has just been changed to "mine", and the copy must not follow.
  EXPECT_EQ(copy.GetAttributeValue("A"), "changed");

  CTemplateElement assigned(CString("text"));
  assigned = copy;
  ASSERT_TRUE(assigned.StartAttributes());
  ASSERT_TRUE(assigned.NextAttribute(attribute));
  assigned.SetCurrentAttributeValue("third");
  EXPECT_EQ(copy.GetAttributeValue("A"), "changed");
  // The brace flag comes along with the assignment and stays as read, though A no longer has a
  // brace in its value.
  EXPECT_TRUE(assigned.HasBraceAttributes());
}

// A changed value's text is built only when asked for: whichever way the element travels first
// (copied, assigned, moved, written), the text it gives is the one of its new values, and its
// tag name holds meanwhile.
TEST(TemplateElementTest, AChangedValueIsInTheTextWhereverTheElementGoesFirst) {
  constexpr char kRebuilt[] = "<T A=\"x\" B=\"2\">";
  // Gives an element with a value changed by index, without a walk, whose text has not been asked
  // for since. Each use below begins in that state.
  const auto changed = [] {
    CTemplateElement element = ReadOneElement("<T A={a} B=2>");
    element.SetAttributeValue(0, CString("x"));
    return element;
  };
  CTemplateElement element = changed();
  // The tag name is asked for while the new text is still to be built.
  EXPECT_EQ(element.GetTagNameView(), "T");
  EXPECT_EQ(CTemplateElement(element).GetText(), kRebuilt);
  CTemplateElement assigned(CString("text"));
  assigned = changed();
  CTemplateElement copied_over(CString("text"));
  // The source of this assignment has not been asked for its text either, so the pending change
  // has to pass through two assignments. The source must still give the right text afterwards.
  copied_over = assigned;
  EXPECT_EQ(copied_over.GetText(), kRebuilt);
  EXPECT_EQ(assigned.GetText(), kRebuilt);
  // Above, GetText was called on a temporary copy, so nothing has asked this element for its own
  // text before the move.
  CTemplateElement moved(std::move(element));
  EXPECT_EQ(moved.GetText(), kRebuilt);

  CTemplateElement written = changed();
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  written.WriteElement(out);
  // A stream that was written must be flushed or repositioned before it is read; rewind does both.
  std::rewind(out);
  char buffer[64] = {};
  const std::size_t length = std::fread(buffer, 1, sizeof buffer, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, length), kRebuilt);

  // A second change after the text was built is in it too.
  CTemplateElement twice = changed();
  EXPECT_EQ(twice.GetText(), kRebuilt);
  twice.SetAttributeValue(1, CString("3"));
  EXPECT_EQ(twice.GetText(), "<T A=\"x\" B=\"3\">");
}

// A tag's attributes are read from its raw text when first asked for. The flag can often be
// answered without reading them; it must agree with the attributes whichever is asked first.
TEST(TemplateElementTest, BraceFlagAskedFirstAgreesWithTheAttributes) {
  struct Case {
    const char* name;
    const char* tag;
    bool brace;
  };
  // A brace may be spelled as a reference: 123 is "{", and 379 - 256 = 123 gives it too.
  // "&amp;#123;" decodes once, to the characters "&#123;", and is no brace. A raw "{" does not
  // count where no attribute takes it, so searching the text for the character is not enough.
  const Case kCases[] = {
      {"no brace", "<T A=1 B='x'>", false},
      {"a brace in a later value", "<T A B={b}>", true},
      {"a brace by a numeric reference", "<T A=\"&#123;x}\">", true},
      {"a brace by the low 8 bits of a reference", "<T A=&#379;>", true},
      {"a hexadecimal reference is not decoded", "<T A=&#x7B;>", false},
      {"decoding is one pass", "<T A=&amp;#123;>", false},
      {"a brace in an unclosed quote", "<T A=\"{x}>", false},
      {"a brace after the list has ended", "<T A=1 9{x}=2>", false},
      {"a brace where no name follows the tag name", "<T{x}>", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CTemplateElement element = ReadOneElement(c.tag);
    // The copy is made before either element has read its attributes, so it has to find its answer
    // by itself.
    const CTemplateElement copy = element;
    EXPECT_EQ(element.HasBraceAttributes(), c.brace);
    EXPECT_EQ(copy.HasBraceAttributes(), c.brace);
    bool any_brace = false;
    // GetAttributes makes the element read its list. The flag is asked for again after the loop
    // because it may then be answered from the list instead of the raw text.
    for (const CTagAttribute& attribute : element.GetAttributes()) {
      any_brace = any_brace || attribute.HasBrace();
    }
    EXPECT_EQ(any_brace, c.brace);
    EXPECT_EQ(element.HasBraceAttributes(), c.brace);

    // This element takes the other order: the list is read before the flag is first asked for.
    const CTemplateElement attributes_first = ReadOneElement(c.tag);
    (void)attributes_first.GetAttributes();
    EXPECT_EQ(attributes_first.HasBraceAttributes(), c.brace);
  }
}

// Copies taken before or after the attributes were read, by construction or by assignment,
// each read and change their own.
TEST(TemplateElementTest, CopiesOfATagWhoseAttributesAreUnreadAreIndependent) {
  struct Case {
    const char* name;
    bool read_before_copy;
    bool by_assignment;
  };
  const Case kCases[] = {
      {"copied unread", false, false},
      {"copied after a lookup", true, false},
      {"assigned unread over a tag already read", false, true},
      {"assigned after a lookup over a tag already read", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CTemplateElement original = ReadOneElement("<T A='{a}' B=&amp;2>");
    // The lookup makes the original read its attributes, so the copy is taken from an element in
    // that state; without it the original is still unread.
    if (c.read_before_copy) {
      ASSERT_EQ(original.GetAttributeValue("b"), "&2");
    }
    // The target has already read three attributes of another tag. If the assignment kept that
    // list, X would still be found and the walk below would visit the wrong names.
    CTemplateElement copy = ReadOneElement("<OTHER X=1 Y=2 Z=3>");
    ASSERT_EQ(copy.GetAttributeValue("x"), "1");
    if (c.by_assignment) {
      copy = original;
    } else {
      copy = CTemplateElement(original);
    }
    EXPECT_EQ(copy.GetAttributeValue("x"), "");
    ASSERT_TRUE(copy.StartAttributes());
    CTagAttribute attribute;
    ASSERT_TRUE(copy.NextAttribute(attribute));
    ASSERT_TRUE(copy.NextAttribute(attribute));
    EXPECT_EQ(attribute.GetName(), "B");
    copy.SetCurrentAttributeValue("changed");
    // A is in double quotes now and B has its new value, which shows that the copy was rebuilt
    // from its own list.
    EXPECT_EQ(copy.GetText(), "<T A=\"{a}\" B=\"changed\">");
    EXPECT_TRUE(copy.HasBraceAttributes());

    // The original keeps its source form with apostrophes and the undecoded &amp;, since a change
    // in the copy must not rebuild it.
    EXPECT_EQ(original.GetText(), "<T A='{a}' B=&amp;2>");
    EXPECT_EQ(original.GetAttributeValue("B"), "&2");
    EXPECT_EQ(original.GetAttributes().size(), 2u);
    EXPECT_TRUE(original.HasBraceAttributes());
  }
}

TEST(TemplateElementTest, WalkOverUnreadAttributesVisitsEachInOrder) {
  // More attributes than the reader gathers before it allocates the list.
  CTemplateElement element = ReadOneElement("<T a=1 b=2 c=3 d=4 e=5 f={6} 7g=7>");
  ASSERT_TRUE(element.StartAttributes());
  std::string names;
  CTagAttribute attribute;
  while (element.NextAttribute(attribute)) {
    names += attribute.GetName().str();
    // A change in the middle of the walk must not restart or shift it; f still follows e.
    if (attribute.GetName() == "e") element.SetCurrentAttributeValue("five");
  }
  EXPECT_EQ(names, "abcdef");
  EXPECT_EQ(element.GetText(), "<T a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"five\" f=\"{6}\">");
  EXPECT_TRUE(element.HasBraceAttributes());
}

// Once read, the list is the element's: a regenerated raw text is never read back in its
// place, not by the element, not by its copies.
TEST(TemplateElementTest, AttributesOnceReadOutliveTheTextTheyCameFrom) {
  // The source value "&amp;amp;" is read as "&amp;". Once rebuilt, the text shows "&amp;", and
  // reading that again would give "&", so V reveals any second reading.
  CTemplateElement element = ReadOneElement("<T A=1 V=\"&amp;amp;\">");
  ASSERT_TRUE(element.StartAttributes());
  CTagAttribute attribute;
  ASSERT_TRUE(element.NextAttribute(attribute));
  element.SetCurrentAttributeValue("{x}");
  EXPECT_EQ(element.GetText(), "<T A=\"{x}\" V=\"&amp;\">");
  const CTemplateElement& changed = element;
  const CTemplateElement copy = element;
  // The copy was made after the rebuild, so it too must take the list from the element and not
  // from the new text.
  for (const CTemplateElement* e : {&changed, &copy}) {
    EXPECT_FALSE(e->HasBraceAttributes()) << "flags stay as read";
    EXPECT_FALSE(e->GetAttributes()[0].HasBrace());
    EXPECT_EQ(e->GetAttributeValue("V"), "&amp;") << "read back, the text would give \"&\"";
  }

  CTemplateElement rebuilt = ReadOneElement("<T V=&amp;amp;>");
  rebuilt.RebuildText();
  // The second call must start from the list again; starting from the text of the first would
  // decode once more and leave "&".
  rebuilt.RebuildText();
  EXPECT_EQ(rebuilt.GetText(), "<T V=\"&amp;\">");
  EXPECT_EQ(CTemplateElement(rebuilt).GetAttributeValue("V"), "&amp;");
}

TEST(TemplateElementTest, ReadingIntoAnElementDropsTheAttributesItHad) {
  CCharStream stream("<T A={a}><U B=2>text<V>");
  CTemplateElement element;
  ReadElement(stream, element);
  ASSERT_TRUE(element.HasBraceAttributes());
  ASSERT_TRUE(element.StartAttributes());

  // The element still holds the first tag, its brace flag and a walk begun on it. Reading the next
  // tag into it must replace the three together.
  ReadElement(stream, element);
  CTagAttribute attribute;
  EXPECT_FALSE(element.NextAttribute(attribute)) << "no walk after a read";
  EXPECT_FALSE(element.HasBraceAttributes());
  EXPECT_EQ(element.GetAttributeValue("A"), "");
  EXPECT_EQ(element.GetAttributeValue("B"), "2");

  // A text element after a tag must leave an empty list, not the attributes of the tag before it.
  ReadElement(stream, element);
  EXPECT_EQ(element.GetText(), "text");
  EXPECT_TRUE(element.GetAttributes().empty());
  EXPECT_FALSE(element.StartAttributes());
}

TEST(TemplateElementTest, WriteElementWritesExactlyTheRawText) {
  EXPECT_EQ(Written(ReadOneElement("<!-- x -->")), "<!-- x -->");
  // The element was not changed, so the double blank, the apostrophes and the line break are
  // written as they were read.
  EXPECT_EQ(Written(ReadOneElement("<T  A='1'\r\n>")), "<T  A='1'\r\n>");
  // The length decides how much is written: stopping at the NUL byte, as for a C string, would
  // give "a" alone.
  EXPECT_EQ(Written(CTemplateElement(CString(std::string("a\0b", 3)))), std::string("a\0b", 3));
  EXPECT_EQ(Written(CTemplateElement()), "");
}

}  // namespace

TEST(TemplateElementTest, AMovedFromElementIsEmptyAndIncomplete) {
  // The element is copied out of a temporary document, which is gone at the end of this statement.
  CTemplateElement source = CTemplateDoc::FromText("<LONGTAGNAME A=1 B=2>x").GetElements()[0];
  const CTemplateElement moved(std::move(source));
  EXPECT_EQ(moved.GetTagName(), CString("LONGTAGNAME"));
  // The name must not be read from a raw text that went with the move.
  EXPECT_EQ(source.GetTagNameView(), "");  // NOLINT(bugprone-use-after-move)
  // The move takes the completeness along with the text, so the source is not left as a complete
  // element with nothing in it.
  EXPECT_FALSE(source.IsComplete());
  CTemplateElement assigned;
  assigned = CTemplateDoc::FromText("<B>y").GetElements()[0];
  EXPECT_EQ(assigned.GetText(), CString("<B>"));
}
