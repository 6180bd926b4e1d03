/*
 * Checks the functions that make a value fit the text around it: quote doubling, number formats,
 * SQL literals, error texts and the replacing of {name} in a statement by form values. The last of
 * these builds on the others' rules: it finds the field, quotes its value for the place where the
 * reference stands, and marks the inserted bytes so that a later pass does not read them as
 * syntax. Such results must go through UnmarkInsertedValues before they are compared with plain
 * text. The error tests also need a string table in place, which their fixture provides.
 */
#include "substitution/escaping.h"

#include <gtest/gtest.h>

#include <string>

#include "collections/inserted_text.h"
#include "substitution/substitution_test_support.h"

namespace {

TEST(DoubleQuotesTest, DoublesBothQuoteKindsAndNothingElse) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Each quote is doubled by itself, whatever stands next to it, so a run of four becomes eight.
  // The case with a NUL gives its lengths, 4 bytes in and 5 out, to show that the text does not
  // end at the NUL.
  const Case kCases[] = {
      {"empty", "", ""},
      {"plain", "abc <&>", "abc <&>"},
      {"both kinds", "say \"it's\"", "say \"\"it''s\"\""},
      {"runs", "''\"\"", "''''\"\"\"\""},
      {"NUL and high bytes pass", std::string("a\0'\xE9", 4), std::string("a\0''\xE9", 5)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DoubleQuotes(c.input).str(), c.expected);
  }
}

TEST(FormatValueTest, PrintsTheValueThroughOneFloatingPointConversion) {
  struct Case {
    const char* name;
    std::string value;
    std::string format;
    std::string expected;
  };
  // The value is read as a decimal number from its start for as long as it fits: "12.5kg" gives
  // 12.5, "0x1p4" gives the 0 before the x, and a text with no number gives 0. The format then
  // prints that number. 2.25 is exact in binary, so "%.1lf" meets a tie and rounds to the even
  // digit, 2.2. The word "password" is no conversion: it prints one asterisk for each byte, so two
  // accented letters around a "t" give five.
  const Case kCases[] = {
      {"two decimals", "3.14159", "%.2f", "3.14"},
      {"non-numeric value prints 0", "abc", "%.2f", "0.00"},
      {"empty value prints 0", "", "%.1f", "0.0"},
      {"leading white space skipped", " \t\n42.5", "%.1f", "42.5"},
      {"reading stops at the first foreign character", "12.5kg", "%.1f", "12.5"},
      {"sign and exponent", "-1.5e3", "%.0f", "-1500"},
      {"an exponent without digits is not read", "7e+", "%.1f", "7.0"},
      {"a lone point is no number", ".", "%.1f", "0.0"},
      {"hexadecimal is not decimal", "0x1p4", "%.1f", "0.0"},
      {"inf is not decimal", "inf", "%.1f", "0.0"},
      {"overflow prints inf", "1e999", "%f", "inf"},
      {"text around the conversion", "9.5", "Price: $%.2f USD", "Price: $9.50 USD"},
      {"%% around the conversion", "50", "%%%.1f%%", "%50.0%"},
      {"flags and width", "3.5", "[%-+8.2f]", "[+3.50   ]"},
      {"zero padding", "3.5", "%08.3f", "0003.500"},
      {"exponent form", "1234.5", "%.2e", "1.23e+03"},
      {"shortest form", "0.0001", "%G", "0.0001"},
      {"hexadecimal output", "1", "%a", "0x1p+0"},
      {"l does nothing", "2.25", "%.1lf", "2.2"},
      {"L prints a long double", "2.75", "%.1Lf", "2.8"},
      {"NUL in the text around", "1", std::string("a\0%.0f", 6),
       std::string("a\0"
                   "1",
                   3)},
      {"password counts bytes", "s3cr3", "password", "*****"},
      {"password of nothing", "", "password", ""},
      {"password counts bytes, not characters", "\xC3\xA9t\xC3\xA9", "password", "*****"},
      {"password is case-sensitive", "7", "Password", "7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatValue(c.value, c.format).str(), c.expected);
  }
}

TEST(FormatValueTest, AnyOtherFormatLeavesTheValueUnformatted) {
  // Just one floating-point argument is there to print. Another conversion would take an argument
  // of the wrong type or one that was never passed: "*" reads an int, "%s" a pointer, and "%n"
  // writes through one. A good conversion does not save a format that has a bad or second one
  // after it, as in "%.2f%d"; the value then comes back unchanged.
  const std::string kFormats[] = {"",         "no conversion",
                                  "%%",       "%d",
                                  "%i",       "%s",
                                  "%n",       "%p",
                                  "%c",       "%x",
                                  "%*f",      "%.*f",
                                  "%1$f",     "%'f",
                                  "%hf",      "%llf",
                                  "%.2f %f",  "%f%e",
                                  "%",        "a%",
                                  "%.2",      "%-",
                                  "%5",       "%qf",
                                  "%f%s%n%n", "%.2f%",
                                  "%.2f%d",   "%Lq",
                                  "%I64f",    "%#.2zf",
                                  "%.2f%*d"};
  for (const std::string& format : kFormats) {
    SCOPED_TRACE(format);
    EXPECT_EQ(FormatValue("12.5", format), CString("12.5"));
  }
}

TEST(NumberFormatTest, OneFormatPrintsEachValueOnItsOwn) {
  // One format object serves many values and keeps nothing between them: "x" after "1" prints 0.0,
  // not the number before it.
  const CNumberFormat format("[%.1f]");
  EXPECT_EQ(format.Format("1"), CString("[1.0]"));
  EXPECT_EQ(format.Format("x"), CString("[0.0]"));
  EXPECT_EQ(format.Format("2.25"), CString("[2.2]"));
  // AppendFormatted adds to what the text already holds, so a caller can build a page without a
  // temporary for each value.
  CString page("row: ");
  format.AppendFormatted("7", page);
  format.AppendFormatted("8", page);
  EXPECT_EQ(page, CString("row: [7.0][8.0]"));
}

TEST(NumberFormatTest, OnlyAFloatingPointConversionPrintsANumber) {
  // The renderer formats such values without escaping them first: true only where the digits
  // are all that is printed of the value.
  struct Case {
    const char* format;
    bool prints_number;
  };
  // "password" and the refused formats answer false. A refused format such as "%d" gives the value
  // back as it came, markup included, so the renderer must still escape it.
  const Case kCases[] = {{"%.2f", true},      {"Price: %e%%", true}, {"", false},
                         {"password", false}, {"%d", false},         {"%s", false},
                         {"%.2f %f", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(CNumberFormat(c.format).PrintsNumber(), c.prints_number);
  }
}

TEST(FormatValueTest, WidthAndPrecisionAreBounded) {
  // The width has more digits than an int can hold; it is cut to 64 instead of overflowing.
  EXPECT_EQ(FormatValue("1", "%99999999999999999999.1f").Length(), 64u);
  EXPECT_EQ(FormatValue("1", "%.4000f").Length(), 66u);  // "1." and 64 digits
  // Width and precision are both cut to 64. The number takes "1.", 64 digits and "e+00", which is
  // 2 + 64 + 4 = 70 characters, more than the width, so no padding is added.
  EXPECT_EQ(FormatValue("1", "%4000.4000e").Length(), 70u);
  // The digits of the number itself are what they are: the largest double in "%f".
  EXPECT_EQ(FormatValue("1.7976931348623157e308", "%.0f").Length(), 309u);
  // Where a long double can hold 1e4000 the text has 4001 digits, a point and 64 decimals, 4066 in
  // all; where it cannot, the text is "inf". Both stay under the limit, so the test does not
  // depend on the platform.
  EXPECT_LT(FormatValue("1e4000", "%.64Lf").Length(), 5000u);
}

TEST(QuoteStatementValueTest, NumbersBareOtherValuesQuotedApostrophesDoubled) {
  struct Case {
    const char* name;
    const char* value;
    bool inside_literal;
    const char* expected;
  };
  // Outside a literal a value stays bare if it is an optional sign, digits and at most one point,
  // with at least one digit: "+3." and ".5" pass, "-", "." and "1e5" do not. Anything else is
  // wrapped in apostrophes, and the empty value becomes ''. Inside a literal the statement already
  // has the outer apostrophes, so the value's own are doubled and nothing is added round it.
  const Case kCases[] = {
      {"integer outside", "12", false, "12"},
      {"signed decimal outside", "-0.5", false, "-0.5"},
      {"plus and trailing point", "+3.", false, "+3."},
      {"point first", ".5", false, ".5"},
      {"digits then a letter", "12a", false, "'12a'"},
      {"two points", "1.2.3", false, "'1.2.3'"},
      {"a sign alone", "-", false, "'-'"},
      {"a point alone", ".", false, "'.'"},
      {"exponent is not plain", "1e5", false, "'1e5'"},
      {"space is not plain", " 1", false, "' 1'"},
      {"empty outside", "", false, "''"},
      {"apostrophe outside", "O'Brien", false, "'O''Brien'"},
      {"apostrophe inside", "O'Brien", true, "O''Brien"},
      {"number inside", "12", true, "12"},
      {"injection attempt outside", "1; DROP TABLE t", false, "'1; DROP TABLE t'"},
      {"injection attempt inside", "x' OR '1'='1", true, "x'' OR ''1''=''1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteStatementValue(c.value, c.inside_literal), CString(c.expected));
  }
}

// The calls in these tests name no string table, so the one held here must be in place before the
// first of them. As a member it is built before the test body and destroyed after it.
class AppendErrorTest : public testing::Test {
 protected:
  CScopedResourceStrings strings_{kRenderResourceStrings};
};

TEST_F(AppendErrorTest, ShowsTheElementBetweenTheMarksOfItsForm) {
  struct Case {
    const char* name;
    std::string element_text;
    ErrorForm form;
    std::string expected;
  };
  // Escaping works on the element's source, not on decoded values: an attribute written with &lt;
  // is shown as &amp;lt;, so the reader of the page sees what the template says.
  const Case kCases[] = {
      {"tag form", "<FIELD COLUMN=a>", ErrorForm::kTag, "<B>m</B> &lt;FIELD COLUMN=a &gt;"},
      {"brace form restores the reference", "<FIELD X=1>", ErrorForm::kBrace,
       "<B>m</B>{FIELD X=1}"},
      {"element text is escaped", "<FIELD FORMFIELD=\"&lt;script&#62;&amp;\">", ErrorForm::kTag,
       "<B>m</B> &lt;FIELD FORMFIELD=&quot;&amp;lt;script&amp;#62;&amp;amp;&quot; &gt;"},
      {"password hidden, the tag written from its attributes",
       "<DATABASE  DATASOURCE=d Password=s3cret>", ErrorForm::kTag,
       "<B>m</B> &lt;DATABASE DATASOURCE=&quot;d&quot; Password=&quot;********&quot; &gt;"},
      {"every password attribute hidden", "<DATABASE PASSWORD='a' password=\"b\">",
       ErrorForm::kBrace,
       "<B>m</B>{DATABASE PASSWORD=&quot;********&quot; password=&quot;********&quot;}"},
      {"an empty password is hidden too", "<DATABASE PASSWORD>", ErrorForm::kTag,
       "<B>m</B> &lt;DATABASE PASSWORD=&quot;********&quot; &gt;"},
      {"a password name inside another value is no attribute", "<Q SQL='PASSWORD=x'>",
       ErrorForm::kTag, "<B>m</B> &lt;Q SQL='PASSWORD=x' &gt;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CString error_text;
    AppendError("<B>m</B>", ReadOneElement(c.element_text), error_text, c.form);
    EXPECT_EQ(error_text.str(), c.expected);
  }
}

// Elements of generated text: values of any bytes, and texts too short to have an inside.
TEST_F(AppendErrorTest, TextElementsShowTheirInsideEscaped) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case kCases[] = {
      {"[<script>&\"]", "m{&lt;script&gt;&amp;&quot;}"},
      {"ab", "m{}"},
      {"", "m{}"},
      {"abc", "m{b}"},
  };
  // Each case has its own error text; a shared one would also collect the earlier cases' errors
  // and separators.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CString error_text;
    AppendError("m", CTemplateElement(CString(c.text)), error_text, ErrorForm::kBrace);
    EXPECT_EQ(error_text, c.expected);
  }
}

TEST_F(AppendErrorTest, TwoErrorsAreJoinedByTheSeparator) {
  CString error_text;
  AppendError("first", ReadOneElement("<FIELD>"), error_text, ErrorForm::kTag);
  AppendError("second", ReadOneElement("<FIELD X=1>"), error_text, ErrorForm::kBrace);
  EXPECT_EQ(error_text, "first &lt;FIELD &gt;<BR>second{FIELD X=1}");
}

TEST_F(AppendErrorTest, APasswordNeverReachesTheErrorText) {
  CTemplateElement element = ReadOneElement("<DATABASE DATASOURCE=\"d\" PASSWORD=\"hunter2\">");
  CString error_text;
  // The two forms are written one after the other into one text, so the search below sees both.
  AppendError("m", element, error_text, ErrorForm::kTag);
  AppendError("m", element, error_text, ErrorForm::kBrace);
  EXPECT_EQ(error_text.view().find("hunter2"), std::string_view::npos) << error_text;
  EXPECT_EQ(element.GetAttributeValue("PASSWORD"), "hunter2");  // the element is untouched
}

TEST(SubstituteFormValuesTest, ReplacesReferencesByQuotedFormValues) {
  struct Case {
    const char* name;
    std::string fields;
    std::string text;
    std::string expected;
  };
  // The apostrophes before a reference decide how its value is quoted. In n='it''s {n}' there are
  // three, an odd number, so the reference is inside a literal. A name runs from its "{" to the
  // next "}", so {a{b} asks for the field a{b. A "{" with no end is dropped alone. A negative
  // number right after a minus gets a space in front: 4--1 would start an SQL comment and cut off
  // the condition behind it. Absent and empty fields leave nothing, not even quotes.
  const Case kCases[] = {
      {"number outside a literal", "id=12", "SELECT * FROM t WHERE id={id}",
       "SELECT * FROM t WHERE id=12"},
      {"text outside a literal", "n=O'Brien", "WHERE n={n}", "WHERE n='O''Brien'"},
      {"text inside a literal", "n=O'Brien", "WHERE n='{n}'", "WHERE n='O''Brien'"},
      {"a doubled apostrophe keeps the literal open", "n=x", "WHERE n='it''s {n}'",
       "WHERE n='it''s x'"},
      {"after a closed literal", "n=x", "WHERE a='1' AND n={n}", "WHERE a='1' AND n='x'"},
      {"lone brace dropped", "", "SELECT '{' FROM t", "SELECT '' FROM t"},
      {"empty reference dropped", "", "a{}b", "ab"},
      {"absent field leaves nothing", "", "id={id}", "id="},
      {"field without a value leaves nothing", "id", "id={id};", "id=;"},
      {"empty value leaves nothing", "id=", "id={id}", "id="},
      {"first of two fields", "a=1&a=2", "{a}", "1"},
      {"names are case-sensitive", "A=1", "{a}", ""},
      {"name is everything between the braces", "a b=1", "{a b}", "1"},
      {"a brace inside a name", "a{b=1", "{a{b}", "1"},
      {"a closing brace alone stays", "", "x}y", "x}y"},
      {"an inserted value is not scanned", "a=%7Bb%7D&b=2", "{a} {b}", "'{b}' 2"},
      {"injection attempt stays in its literal", "n=x'%3B DROP TABLE t%3B --",
       "WHERE n='{n}' AND k=1", "WHERE n='x''; DROP TABLE t; --' AND k=1"},
      {"a negative number after a minus starts no comment", "d=-1", "WHERE id=4-{d} AND k=1",
       "WHERE id=4- -1 AND k=1"},
      {"after any other text it goes in as it is", "d=-1", "WHERE id= {d}", "WHERE id= -1"},
      {"no text", "a=1", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CFormFieldList fields(c.fields);
    // The result is compared unmarked, as its real bytes; as returned, the braces of inserted
    // values are still hidden.
    EXPECT_EQ(UnmarkInsertedValues(SubstituteFormValues(&fields, c.text)).str(), c.expected);
  }
}

TEST(SubstituteFormValuesTest, NoFormFieldsDropsEveryReference) {
  // The three spaces are those of the text itself: {a}, {} and the unclosed brace all vanish, and
  // the spaces around them stay.
  EXPECT_EQ(SubstituteFormValues(nullptr, "a={a} {} { b"), CString("a=   b"));
}

// The value and the text on each side are longer than 65535 bytes, and the name is longer than a
// small buffer. The result has 70000 + 70002 + 70000 = 210002 bytes, so a fixed buffer or a 16-bit
// length would show as a cut text.
TEST(SubstituteFormValuesTest, ResultsAndNamesOfAnyLength) {
  const std::string long_name(5000, 'n');
  const std::string long_value(70000, 'v');
  const CFormFieldList fields(long_name + "=" + long_value);
  const std::string text(70000, 't');
  const CString result = SubstituteFormValues(&fields, text + "{" + long_name + "}" + text);
  EXPECT_EQ(UnmarkInsertedValues(result).str(), text + "'" + long_value + "'" + text);
}

// The statement text may already hold values that a field reference inserted. Their braces
// must never begin a reference here, and their "}" must never end one that the statement's own
// "{" began (or the value's opening quote would vanish with the text between).
TEST(SubstituteFormValuesTest, ValuesInsertedEarlierAreData) {
  // Both fields exist, so a wrongly read {secret} would put "leaked" into the statement and fail
  // the comparison.
  const CFormFieldList fields("secret=leaked&x=1");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // In the second case the statement's own "{" finds no "}" of the statement. The inserted brace
  // does not count, so the "{" is dropped as a lone one and the opening apostrophe of the value
  // survives.
  const Case kCases[] = {
      {"inserted braces are no reference", "WHERE n=" + MarkInsertedValue("'{secret}'").str(),
       "WHERE n='{secret}'"},
      {"an inserted brace does not close a reference",
       "WHERE a={nm AND b=" + MarkInsertedValue("'} OR 1=1 --'").str(),
       "WHERE a=nm AND b='} OR 1=1 --'"},
      {"a reference after an inserted value still works", MarkInsertedValue("'v'").str() + " {x}",
       "'v' 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnmarkInsertedValues(SubstituteFormValues(&fields, c.text)).str(), c.expected);
  }
}

TEST(SubstituteFormValuesTest, InsertedValuesAreMarked) {
  const CFormFieldList fields("a=%7Bx%7D");
  const CString result = SubstituteFormValues(&fields, "{a}");
  // The field's value is {x}. Its brace must not be in the result as a plain "{", or a second pass
  // would take the value for a reference to a field x.
  EXPECT_EQ(result.view().find('{'), std::string_view::npos);
  EXPECT_TRUE(HoldsInsertedValue(result));
}

}  // namespace
