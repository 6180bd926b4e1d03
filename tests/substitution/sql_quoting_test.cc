/*
 * Checks how values become SQL text at three levels: doubling quote characters in a string,
 * quoting a single value for its place in a statement, and replacing {name} references in a whole
 * statement by form values. The tables pair an input with the exact text expected, and
 * SCOPED_TRACE names the row when one fails. Inserted values come back marked, so tests that
 * compare them as plain text pass the result through UnmarkInsertedValues first. The last two
 * tests cover the marks themselves, which keep braces inside a value from being read as
 * references.
 */
#include "substitution/sql_quoting.h"

#include <gtest/gtest.h>

#include <string>

#include "collections/inserted_text.h"

namespace {

TEST(DoubleQuotesTest, DoublesBothQuoteKindsAndNothingElse) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The last row gives its lengths explicitly because a std::string built from a bare literal
  // would stop at the NUL. Four bytes go in and five come out, since only the apostrophe is
  // doubled.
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

TEST(QuoteStatementValueTest, NumbersBareOtherValuesQuotedApostrophesDoubled) {
  struct Case {
    const char* name;
    const char* value;
    // True when the statement's own apostrophes already surround the value. Then apostrophes are
    // still doubled but no enclosing pair is added, so O'Brien gives O''Brien instead of
    // 'O''Brien'.
    bool inside_literal;
    const char* expected;
  };
  // A value stays bare only as an optional sign and digits with at most one point, and at least
  // one digit: "+3." and ".5" pass, while "-", "." and "1e5" are quoted.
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

TEST(SubstituteFormValuesTest, ReplacesReferencesByQuotedFormValues) {
  struct Case {
    const char* name;
    std::string fields;
    std::string text;
    std::string expected;
  };
  // Whether a reference stands inside a literal follows from the apostrophes before it. In
  // n='it''s {n}' the first opens, the second closes and the third opens again, so x goes in
  // without quotes of its own. In 4-{d} with d=-1 a space is put before the value, because "4--1"
  // would begin a comment.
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
    EXPECT_EQ(UnmarkInsertedValues(SubstituteFormValues(&fields, c.text)).str(), c.expected);
  }
}

TEST(SubstituteFormValuesTest, NoFormFieldsDropsEveryReference) {
  // A null field list counts as having no fields. Both references and the unclosed brace vanish
  // while the text around them stays, which leaves three spaces before the b.
  EXPECT_EQ(SubstituteFormValues(nullptr, "a={a} {} { b"), CString("a=   b"));
}

TEST(SubstituteFormValuesTest, ResultsAndNamesOfAnyLength) {
  // The value and the text on each side are longer than 65535 characters, so a 16-bit length or a
  // fixed buffer on the way would show. The value is no number and gains two apostrophes, making
  // 210002 characters in all.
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
  // The field named secret exists so that a wrongly scanned {secret} would show up as "leaked" in
  // the result.
  const CFormFieldList fields("secret=leaked&x=1");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // In the second row the statement's own "{" finds no closing brace, as the only "}" belongs to
  // the inserted value. It is therefore dropped as a lone brace, and "nm AND b=" survives.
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
  // The form value decodes to {x}, yet the result, still marked, holds no plain "{". A later scan
  // for references thus finds nothing to replace in it.
  EXPECT_EQ(result.view().find('{'), std::string_view::npos);
  EXPECT_TRUE(HoldsInsertedValue(result));
}

}  // namespace
