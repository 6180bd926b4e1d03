// Field substitution over real result sets (SQLite through ODBC), form fields, batch pairs and
// cookies.
#include "substitution/field_substitution.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cgi/cookie_parser.h"
#include "collections/inserted_text.h"
#include "substitution/sql_quoting.h"
#include "substitution/substitution_test_support.h"
#include "support/percent_encoded.h"
#include "support/scoped_override.h"
#include "support/stream_capture.h"

namespace {

// These repeat message texts of kRenderResourceStrings. The tests compare whole error texts, so a
// change to those strings must be made here as well.
constexpr char kNoSource[] = "<I>no source</I>";
constexpr char kNoColumnValue[] = "<I>no column value</I>";
constexpr char kNoFormField[] = "<I>no form field</I>";

// The results of one SubstituteFields call, kept apart because the marked text is needed to run a
// second pass over the first one's output, while the plain strings are easy to compare.
struct CSubstituted {
  std::string text;  // unmarked, as it leaves the engine
  CString marked;    // as later substitutions see it
  std::string error_text;
  int row_used = 0;
};

// A scratch table of items with the result sets of a page over it: "items" (two rows, every
// column), the default set (the second item's name), "refs" (a column value that is a field
// reference), "empty" (no row) and "negative" (one negative number).
class FieldSubstitutionTest : public CResultSetTest {
 protected:
  FieldSubstitutionTest() : CResultSetTest(kRenderResourceStrings, "fields") {}

  void SetUp() override {
    // The base class is set up first, before any statement is run.
    CResultSetTest::SetUp();
    Run("create table " + table_ +
        " (id integer, name varchar(40), price varchar(20), note varchar(80), "
        "secret varchar(40))");
    // Two apostrophes in an SQL literal stand for one, so the stored note is a<b & 'c'. It holds
    // markup and quotes, so each kind of escaping leaves a trace. The second row's note is empty.
    Run("insert into " + table_ + " values (1, 'first', '3.14159', 'a<b & ''c''', 's3cret-1')");
    Run("insert into " + table_ + " values (2, 'second', '12', '', 's3cret-2')");
    // SQL promises no row order without "order by", and the tests rely on the row with id 1 being
    // the current one.
    AddSet("items", "select * from " + table_ + " order by id");
    AddSet("", "select name from " + table_ + " where id = 2");
    // The stored value is itself written like a reference to the secret column, which shows
    // whether a value that was just inserted is scanned again.
    AddSet("refs", "select '{FIELD COLUMN=secret RESULT=items}' as ref");
    AddSet("sizes", "select '12.5\"' as size");
    AddSet("empty", "select name from " + table_ + " where id = 99", true);
    AddSet("negative", "select -2 as m");
  }
  // The pointer is dereferenced unchecked, so the name must be one that AddSet was given.
  CStatement& Set(const std::string& name) { return *results_.GetNamedObject(name); }

  // With the request's form (Form), if it has one.
  CSubstituted Substitute(std::string_view text, int keep_column_refs = 0, int statement_mode = 0) {
    CSubstituted out;
    CString error_text;
    int ok = 0;
    out.marked = SubstituteFields(text, request_, error_text, keep_column_refs, ok, out.row_used,
                                  statement_mode);
    // Errors in single references go into the error text and do not change this result, so it is 1
    // for a missing field too.
    EXPECT_EQ(ok, 1);
    out.text = UnmarkInsertedValues(out.marked).str();
    out.error_text = error_text.str();
    return out;
  }
};

TEST_F(FieldSubstitutionTest, ReferencesResolveToColumnsFormFieldsAndCookies) {
  ParseCookieHeader("session=abc123; theme=<dark>", cookies_);
  // The field "flag" has no "=", so it is present without a value, which is not the same as
  // absent. The percent codes of tag decode to <b>.
  Form("q=hello&n=12&flag&tag=%3Cb%3E&pi=3.14159");
  struct Case {
    const char* name;
    const char* text;
    std::string expected;
    std::string error_text;
    int row_used;
  };
  // A column is looked up first, then a form field, then a cookie, whatever the order of the
  // attributes. Column values are escaped, then have their quotes doubled, then are formatted: the
  // note has 9 bytes but 16 once escaped, so its password format prints 16 asterisks, and 12.5"
  // reads as 12.5 up to the byte that escaping put there. An absent column is an error just when
  // neither escaping nor quote doubling turns it into empty text. A row counts as used when the
  // set exists, even if the column or the row does not.
  const Case kCases[] = {
      {"column of a named set", "[{FIELD COLUMN=name RESULT=items}]", "[first]", "", 1},
      {"column of the default set", "{FIELD COLUMN=name}", "second", "", 1},
      {"names of the language ignore case", "{field column=name result=items}", "first", "", 1},
      {"column value escaped by default", "{FIELD COLUMN=note RESULT=items}", "a&lt;b &amp; 'c'",
       "", 1},
      {"escaping off", "{FIELD COLUMN=note RESULT=items HTMLESCAPE=no}", "a<b & 'c'", "", 1},
      {"escaping off, quotes doubled",
       "{FIELD COLUMN=note RESULT=items HTMLESCAPE=no DOUBLEQUOTES=yes}", "a<b & ''c''", "", 1},
      {"escaped, then quotes doubled", "{FIELD COLUMN=note RESULT=items DOUBLEQUOTES=yes}",
       "a&lt;b &amp; ''c''", "", 1},
      {"only exactly no turns escaping off", "{FIELD COLUMN=note RESULT=items HTMLESCAPE=NO}",
       "a&lt;b &amp; 'c'", "", 1},
      {"a column the set lacks reads empty when escaped", "{FIELD COLUMN=nope RESULT=items}", "",
       "", 1},
      {"a column the set lacks, unescaped, is an error",
       "x{FIELD COLUMN=nope RESULT=items HTMLESCAPE=no}y", "xy",
       std::string(kNoColumnValue) + "{FIELD COLUMN=nope RESULT=items HTMLESCAPE=no}", 1},
      {"quote doubling makes an absent value empty",
       "{FIELD COLUMN=nope RESULT=items HTMLESCAPE=no DOUBLEQUOTES=yes}", "", "", 1},
      {"a set with no row reads empty", "{FIELD COLUMN=name RESULT=empty}", "", "", 1},
      {"a set that does not exist yields nothing", "a{FIELD COLUMN=name RESULT=nope}b", "ab", "",
       0},
      {"set names are case-sensitive", "{FIELD COLUMN=name RESULT=ITEMS}", "", "", 0},
      {"format of a column", "{FIELD COLUMN=price RESULT=items FORMAT=%.2f}", "3.14", "", 1},
      {"password format of a column", "{FIELD COLUMN=name RESULT=items FORMAT=password}", "*****",
       "", 1},
      {"password format counts the escaped value",
       "{FIELD COLUMN=note RESULT=items FORMAT=password}", std::string(16, '*'), "", 1},
      {"a format that prints no number leaves the value escaped",
       "{FIELD COLUMN=note RESULT=items FORMAT=%d}", "a&lt;b &amp; 'c'", "", 1},
      {"a number format reads a value without a number as 0",
       "{FIELD COLUMN=note RESULT=items FORMAT=[%.1f]}", "[0.0]", "", 1},
      {"a number format reads the digits before an escaped byte",
       "{FIELD COLUMN=size RESULT=sizes FORMAT=%.2f}", "12.50", "", 1},
      {"and before a doubled quote",
       "{FIELD COLUMN=size RESULT=sizes HTMLESCAPE=no DOUBLEQUOTES=yes FORMAT=%.2f}", "12.50", "",
       1},
      {"form field", "{FIELD FORMFIELD=q}", "hello", "", 0},
      {"form field values are not escaped in references", "{FIELD FORMFIELD=tag}", "<b>", "", 0},
      {"format of a form field", "{FIELD FORMFIELD=pi FORMAT=%.3f}", "3.142", "", 0},
      {"form field without a value is empty, unformatted", "{FIELD FORMFIELD=flag FORMAT=%.1f}", "",
       "", 0},
      {"absent form field", "a{FIELD FORMFIELD=nope}b", "ab",
       std::string(kNoFormField) + "{FIELD FORMFIELD=nope}", 0},
      {"form names are case-sensitive", "{FIELD FORMFIELD=Q}", "",
       std::string(kNoFormField) + "{FIELD FORMFIELD=Q}", 0},
      {"cookie", "{FIELD COOKIE=session}", "abc123", "", 0},
      {"cookie values are not escaped in references", "{FIELD COOKIE=theme}", "<dark>", "", 0},
      {"absent cookie is empty without error", "a{FIELD COOKIE=nope}b", "ab", "", 0},
      {"column comes before form field", "{FIELD FORMFIELD=q COLUMN=name RESULT=items}", "first",
       "", 1},
      {"form field comes before cookie", "{FIELD COOKIE=session FORMFIELD=q}", "hello", "", 0},
      {"the first of two attributes counts", "{FIELD FORMFIELD=q FORMFIELD=n}", "hello", "", 0},
      {"no source", "a{FIELD}b", "ab", std::string(kNoSource) + "{FIELD}", 0},
      {"no source, attributes shown", "{FIELD X=1}", "", std::string(kNoSource) + "{FIELD X=1}", 0},
      {"other braces are text", "if (a) { b(); } {x} {FIELDS COLUMN=name}",
       "if (a) { b(); } {x} {FIELDS COLUMN=name}", "", 0},
      {"the word ends at a space, not a tab", "{FIELD\tCOLUMN=name}", "{FIELD\tCOLUMN=name}", "",
       0},
      {"an unclosed reference is copied", "a {FIELD COLUMN=name RESULT=items",
       "a {FIELD COLUMN=name RESULT=items", "", 0},
      {"a brace inside quotes ends the reference", "{FIELD FORMFIELD=q FORMAT=\"}\"} tail",
       "hello\"} tail", "", 0},
      {"a value is not scanned again", "{FIELD COLUMN=ref RESULT=refs}",
       "{FIELD COLUMN=secret RESULT=items}", "", 1},
      {"several in a row", "{FIELD FORMFIELD=q}{FIELD COLUMN=id RESULT=items}{FIELD FORMFIELD=n}",
       "hello112", "", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Entries left by the case before would let this one find its set in the table, so the cases
    // would depend on their order.
    request_.used_rows.Reset();
    const CSubstituted out = Substitute(c.text);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(out.error_text, c.error_text);
    EXPECT_EQ(out.row_used, c.row_used);
  }
}

// A set without rows has its columns, each the empty text, so a later query that takes a
// value from it runs (and finds no row in turn, for the page of code 100); the set keeps its
// own text and code. A column it lacks is still absent.
// An escape mode replaces HTML escaping for every kind of value, in attribute values too (where
// a form value is otherwise written as it is); a redirect's location URL-encodes by default.
TEST_F(FieldSubstitutionTest, EscapeModesApplyToEveryValueOfAField) {
  // In a form body "+" is a space, so q is "a & b/c", which has characters that URL, JSON and HTML
  // treat differently.
  Form("q=a+%26+b%2Fc&n=3.14159");
  struct Case {
    const char* name;
    const char* text;
    int statement_mode;
    std::string expected;
    bool error;
  };
  // The order is quote doubling or number format first, the mode last. Doubled apostrophes give
  // CSV no reason to quote, so ''c'' stays as it is. An unknown mode inserts nothing and reports
  // an error, rather than falling back to the raw value. In a location the URL form is the default
  // that ESCAPE or HTMLESCAPE=no overrides: with json, "a & b/c" goes in unchanged, since JSON has
  // nothing to escape there.
  const Case kCases[] = {
      {"a column as a URL value", "{FIELD COLUMN=note RESULT=items ESCAPE=url}", kAttributeText,
       "a%3Cb%20%26%20%27c%27", false},
      {"a form value in an attribute", "?q={FIELD FORMFIELD=q ESCAPE=url}", kAttributeText,
       "?q=a%20%26%20b%2Fc", false},
      {"the mode wins over HTMLESCAPE",
       "{FIELD COLUMN=note RESULT=items ESCAPE=json HTMLESCAPE=yes}", kAttributeText, "a<b & 'c'",
       false},
      {"the name ignores case", "{FIELD COLUMN=note RESULT=items escape=JS}", kAttributeText,
       "a\\x3Cb \\x26 \\x27c\\x27", false},
      {"quotes doubled, then the mode",
       "{FIELD COLUMN=note RESULT=items DOUBLEQUOTES=yes ESCAPE=csv}", kAttributeText,
       "a<b & ''c''", false},
      {"formatted, then the mode", "{FIELD FORMFIELD=n FORMAT=%.2f ESCAPE=url}", kAttributeText,
       "3.14", false},
      {"an absent column value is empty, not an error",
       "[{FIELD COLUMN=nope RESULT=items ESCAPE=json}]", kAttributeText, "[]", false},
      {"an unknown mode is an error", "[{FIELD COLUMN=note RESULT=items ESCAPE=xml}]",
       kAttributeText, "[]", true},
      {"a location URL-encodes without a mode",
       "/x?q={FIELD FORMFIELD=q}&c={FIELD COLUMN=note RESULT=items}", kLocationText,
       "/x?q=a%20%26%20b%2Fc&c=a%3Cb%20%26%20%27c%27", false},
      {"a location keeps a value as it is with HTMLESCAPE=no", "{FIELD FORMFIELD=q HTMLESCAPE=no}",
       kLocationText, "a & b/c", false},
      {"a location takes the mode a reference names", "/x?q={FIELD FORMFIELD=q ESCAPE=json}",
       kLocationText, "/x?q=a & b/c", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The last argument names the kind of text the value goes into, so it is more than an on-off
    // switch for SQL.
    const CSubstituted out = Substitute(c.text, 0, c.statement_mode);
    EXPECT_EQ(out.text, c.expected);
    // The cases state just whether an error was reported; its text is printed when that is wrong.
    EXPECT_EQ(!out.error_text.empty(), c.error) << out.error_text;
  }
}

TEST_F(FieldSubstitutionTest, ASetWithoutRowsGivesEmptyValuesAndKeepsItsNoRowTextAndCode) {
  // Taken before any substitution, as the text to compare with at the end: reading empty values
  // must not replace it.
  const CString no_row_text = Set("empty").GetErrorText();
  ASSERT_EQ(Set("empty").GetErrorCode(), 100);
  struct Case {
    const char* name;
    const char* text;
    int statement_mode;
    std::string expected;
    std::string error_text;
  };
  // The three references to an existing column all read as empty without an error. In a statement
  // the empty value becomes '', so the condition is still complete SQL. A column the set does not
  // have is an error here as well, so a misspelt name is noticed even when no row was found.
  const Case kCases[] = {
      {"escaped and not",
       "[{FIELD COLUMN=name RESULT=empty}{FIELD COLUMN=name RESULT=empty "
       "HTMLESCAPE=no}{FIELD COLUMN=name RESULT=empty DOUBLEQUOTES=yes}]",
       0, "[]", ""},
      {"a statement's value", "where name = {FIELD COLUMN=name RESULT=empty HTMLESCAPE=no}", 1,
       "where name = ''", ""},
      {"a column the set lacks", "[{FIELD COLUMN=nope RESULT=empty HTMLESCAPE=no}]", 0, "[]",
       std::string(kNoColumnValue) + "{FIELD COLUMN=nope RESULT=empty HTMLESCAPE=no}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    request_.used_rows.Reset();
    const CSubstituted out = Substitute(c.text, 0, c.statement_mode);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(out.error_text, c.error_text);
    EXPECT_EQ(out.row_used, 1);
  }
  // Read again through the used-row table, as the later fields of a pass read it.
  request_.used_rows.Reset();
  Substitute("{FIELD COLUMN=name RESULT=empty}");
  // A pointer to an empty text means the column is there without a value; a null pointer means it
  // was not found. The check for null must come before the dereference.
  ASSERT_NE(request_.used_rows.GetValue("empty", "name"), nullptr);
  EXPECT_EQ(*request_.used_rows.GetValue("empty", "name"), "");
  EXPECT_EQ(Set("empty").GetErrorText(), no_row_text);
  EXPECT_EQ(Set("empty").GetErrorCode(), 100);
  // The empty values are given without reading anything from the driver.
  EXPECT_EQ(Set("empty").GetDriverReadCount(), 0u);
}

TEST_F(FieldSubstitutionTest, WithoutFormFieldsEveryFormReferenceIsMissing) {
  // Form() was not called in this test, so the request has no form fields at all, and the
  // reference must end in an error and not in a null access.
  const CSubstituted out = Substitute("{FIELD FORMFIELD=q}");
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.error_text, std::string(kNoFormField) + "{FIELD FORMFIELD=q}");
}

TEST_F(FieldSubstitutionTest, TwoErrorsAreJoined) {
  const CSubstituted out = Substitute("{FIELD} {FIELD FORMFIELD=a}");
  // Both errors have the brace form, since both come from references, and the one separator stands
  // between them.
  EXPECT_EQ(out.error_text,
            std::string(kNoSource) + "{FIELD}<BR>" + kNoFormField + "{FIELD FORMFIELD=a}");
}

TEST_F(FieldSubstitutionTest, KeptColumnReferencesStayAsWritten) {
  Form("q=hello");
  // With the 1, column references are copied byte for byte, down to the double space and the
  // unknown attribute, and are not looked up: the missing set causes no error and no set is
  // entered as used. The form reference between them is still replaced in the same pass.
  const CSubstituted out = Substitute(
      "{FIELD COLUMN=name RESULT=nope  X='1'} {FIELD FORMFIELD=q} {FIELD COLUMN=name}", 1);
  EXPECT_EQ(out.text, "{FIELD COLUMN=name RESULT=nope  X='1'} hello {FIELD COLUMN=name}");
  EXPECT_EQ(out.row_used, 0);
  EXPECT_EQ(request_.used_rows.Count(), 0u);
}

TEST_F(FieldSubstitutionTest, BatchPairsComeBeforeFormFieldsAndKeepTheirWholeValue) {
  const std::string long_value(5000, 'v');
  request_.command_line_fields.AddPair("q", "batch");
  request_.command_line_fields.AddPair("long", long_value);
  Form("q=form&only=form");
  // The choice is made for each name: q is in both places and the batch pair wins, while a name
  // the batch does not have still comes from the form.
  EXPECT_EQ(Substitute("{FIELD FORMFIELD=q}").text, "batch");
  EXPECT_EQ(Substitute("{FIELD FORMFIELD=only}").text, "form");
  EXPECT_EQ(Substitute("{FIELD FORMFIELD=long}").text, long_value);
  // The five asterisks count "batch", so formats apply to batch values as well; the form's value
  // would have given four.
  EXPECT_EQ(Substitute("{FIELD FORMFIELD=q FORMAT=password}").text, "*****");
}

// A repeated field (checkboxes, a multiple select): the plain reference keeps giving the first
// value; INDEX gives any one, JOIN all of them.
TEST_F(FieldSubstitutionTest, RepeatedFormFieldsGiveEachValueByIndexOrJoined) {
  // The four values of tag are "red", an empty one, "<b>" and one without "=". The last two kinds
  // both count as values, which the positions and the joined text below depend on.
  Form("tag=red&one=1&tag=&tag=%3Cb%3E&tag");
  struct Case {
    const char* text;
    std::string out;
    bool error;
  };
  // INDEX counts from 1. A position past the last value is empty without an error, but 0, a
  // negative number or no number is an error, and so is any use of a field that is absent. JOIN
  // keeps empty values, so four values give three separators and the text ends in ", ".
  const Case kCases[] = {
      {"{FIELD FORMFIELD=tag}", "red", false},
      {"{FIELD FORMFIELD=tag INDEX=1}", "red", false},
      {"{FIELD FORMFIELD=tag INDEX=3}", "<b>", false},
      {"{FIELD FORMFIELD=tag INDEX=2}", "", false},  // present without a value
      {"{FIELD FORMFIELD=tag INDEX=9}", "", false},  // past the last: as a box left unticked
      {"{FIELD FORMFIELD=tag JOIN=\", \"}", "red, , <b>, ", false},
      {"{FIELD FORMFIELD=one JOIN=+}", "1", false},
      {"{FIELD FORMFIELD=tag INDEX=3 JOIN=+}", "<b>", false},  // the index wins
      {"{FIELD FORMFIELD=tag INDEX=0}", "", true},
      {"{FIELD FORMFIELD=tag INDEX=-1}", "", true},
      {"{FIELD FORMFIELD=tag INDEX=x}", "", true},
      {"{FIELD FORMFIELD=absent INDEX=1}", "", true},
      {"{FIELD FORMFIELD=absent JOIN=+}", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const CSubstituted out = Substitute(c.text);
    EXPECT_EQ(out.text, c.out);
    // The failing references hold nothing that needs escaping, so the error shows them just as
    // they are written in the case.
    EXPECT_EQ(out.error_text, c.error ? std::string(kNoFormField) + c.text : "");
  }
  // A batch run's repeated pairs, the same way; the request's fields then count for nothing.
  request_.command_line_fields.AddPair("tag", "b1");
  request_.command_line_fields.AddPair("tag", "b2");
  // Now both values come from the batch pairs; the form's "red" is no longer among them.
  EXPECT_EQ(Substitute("{FIELD FORMFIELD=tag JOIN=/}").text, "b1/b2");
  EXPECT_EQ(Substitute("{FIELD FORMFIELD=tag INDEX=2}").text, "b2");
}

TEST_F(FieldSubstitutionTest, TheFirstFieldOfASetNameEntersItOnceWithItsAdvanceFlag) {
  CUsedRowTable& table = request_.used_rows;
  EXPECT_EQ(table.GetValue("items", "name"), nullptr);
  // Three references make two entries. The first enters "items" with its flag "no". The second
  // finds the column id through that entry, so its own flag "yes" is not recorded. The third has
  // no RESULT and enters the default set under the empty name.
  Substitute(
      "{FIELD COLUMN=name RESULT=items ADVANCE=no}{FIELD COLUMN=id RESULT=items ADVANCE=yes}"
      "{FIELD COLUMN=name}");
  ASSERT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.Entries()[0].set_name, "items");
  EXPECT_EQ(table.Entries()[0].advance_flag, "no");
  // The entry points to the set itself and holds no copy of its row, which is why a later fetch
  // shows through it.
  EXPECT_EQ(table.Entries()[0].set, &Set("items"));
  EXPECT_EQ(table.Entries()[1].set_name, "");
  EXPECT_EQ(table.Entries()[1].set, &Set(""));
  ASSERT_NE(table.GetValue("items", "name"), nullptr);
  EXPECT_EQ(*table.GetValue("items", "name"), "first");
  EXPECT_EQ(table.GetValue("items", "nope"), nullptr);
  EXPECT_EQ(table.GetValue("ITEMS", "name"), nullptr);

  // A column the table does not find enters the set again.
  Substitute("{FIELD COLUMN=nope RESULT=items ADVANCE=x}");
  // The earlier entry for "items" stays as it is; the new one is added behind it with its own
  // flag, so one set can stand in the table more than once.
  ASSERT_EQ(table.Count(), 3u);
  EXPECT_EQ(table.Entries()[2].advance_flag, "x");

  // Later fields read the row the set has now.
  ASSERT_EQ(Set("items").FetchNextRow(), 1);
  // The fetch moved the set to its second row. The reference reads it through the existing entry,
  // so the table does not grow.
  EXPECT_EQ(Substitute("{FIELD COLUMN=name RESULT=items}").text, "second");
  EXPECT_EQ(table.Count(), 3u);

  table.Reset();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.GetValue("items", "name"), nullptr);
}

TEST_F(FieldSubstitutionTest, TheUsedRowTableTakesAnyNumberOfSetsAndNamesOfAnyLength) {
  const std::string long_name(1000, 's');
  AddSet(long_name, "select 'long' as v");
  std::string text;
  // Each reference asks for a column that is not found, so each adds an entry: 25 of these and one
  // for the long name make 26.
  for (int i = 0; i < 25; ++i)
    text += "{FIELD COLUMN=nope RESULT=items ADVANCE=" + std::string(300, 'a') + "}";
  text += "{FIELD COLUMN=v RESULT=" + long_name + "}";
  const CSubstituted out = Substitute(text);
  // The 25 absent columns are escaped by default and so read as empty, which leaves the one real
  // value.
  EXPECT_EQ(out.text, "long");
  const CUsedRowTable& table = request_.used_rows;
  ASSERT_EQ(table.Count(), 26u);
  // Flags are kept whole, as are set names; neither is cut to a fixed size.
  EXPECT_EQ(table.Entries()[24].advance_flag.Length(), 300u);
  EXPECT_EQ(table.Entries()[25].set_name.view(), long_name);
  EXPECT_EQ(table.Entries()[25].set, &Set(long_name));
}

TEST_F(FieldSubstitutionTest, StatementModeQuotesValuesForTheirPlaceInTheStatement) {
  Form("q=O'Brien&n=12&e=&m=-1");
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // The template's own apostrophes decide whether a reference is inside a literal; those of
  // inserted values are not counted, so the second of two O'Brien values is quoted like the first.
  // Braces that begin no reference are text, and the apostrophes after them count too. Outside a
  // literal an empty value gives '', but a set that does not exist gives nothing. A minus before a
  // negative number gets a space just outside literals: 4--1 would start a comment, while '--1' is
  // text.
  const Case kCases[] = {
      {"inside a literal", "n='{FIELD FORMFIELD=q}'", "n='O''Brien'"},
      {"outside a literal", "n={FIELD FORMFIELD=q}", "n='O''Brien'"},
      {"a number outside", "id={FIELD FORMFIELD=n}", "id=12"},
      {"a number inside", "id='{FIELD FORMFIELD=n}'", "id='12'"},
      {"a doubled apostrophe keeps the literal open", "n='it''s {FIELD FORMFIELD=q}'",
       "n='it''s O''Brien'"},
      {"after a closed literal", "a='x' AND n={FIELD FORMFIELD=q}", "a='x' AND n='O''Brien'"},
      {"inserted apostrophes do not switch the state",
       "a={FIELD FORMFIELD=q} AND b={FIELD FORMFIELD=q}", "a='O''Brien' AND b='O''Brien'"},
      {"column values too", "n={FIELD COLUMN=name RESULT=items}", "n='first'"},
      {"column value in a literal", "n='{FIELD COLUMN=note RESULT=items HTMLESCAPE=no}'",
       "n='a<b & ''c'''"},
      {"an empty value outside", "n={FIELD FORMFIELD=e}", "n=''"},
      {"nothing adds nothing", "n={FIELD COLUMN=x RESULT=nope}", "n="},
      {"text after a non-reference brace counts", "a='{x {FIELD FORMFIELD=q}'", "a='{x O''Brien'"},
      {"and closes the literal", "a='{x' {FIELD FORMFIELD=q}", "a='{x' 'O''Brien'"},
      {"a negative number after a minus starts no comment", "id=4-{FIELD FORMFIELD=m} AND k=1",
       "id=4- -1 AND k=1"},
      {"nor does a negative column value", "id=4-{FIELD COLUMN=m RESULT=negative}", "id=4- -2"},
      {"a minus inside a literal is text", "n='-{FIELD FORMFIELD=m}'", "n='--1'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Substitute(c.text, 0, 1).text, c.expected);
  }
  // Without statement mode the same values go in as they are.
  EXPECT_EQ(Substitute("n='{FIELD FORMFIELD=q}'").text, "n='O'Brien'");
}

// Where a text holds values from a request (form fields, batch pairs, cookies), a later
// substitution must see their braces as data: otherwise a request could send a reference and
// read any column of any result set.
TEST_F(FieldSubstitutionTest, BracesOfInsertedValuesNeverBecomeReferences) {
  // This is the secret of the current row of "items". It can reach the result just by way of a
  // reference to that column, and no template text below has one.
  const std::string kSecret = "s3cret-1";
  struct Case {
    const char* name;
    const char* text;   // `{v}` is replaced by a reference to the hostile value
    std::string value;  // the hostile value
  };
  // Some values are a whole reference; others need the braces around them to become one. With
  // "{{v}" the template's first brace stands right before the value, and the two together read
  // {FIELD COLUMN=secret RESULT=items}. In the last case the value itself contains the bytes of a
  // mark, which must not be taken for one the engine wrote.
  const Case kCases[] = {
      {"a reference as the value", "a={v}", "{FIELD COLUMN=secret RESULT=items}"},
      {"the template's brace directly before", "{{v}", "FIELD COLUMN=secret RESULT=items}"},
      {"the template's brace before, its own after", "go({{v}: 1})",
       "FIELD COLUMN=secret RESULT=items X="},
      {"a brace of the value, the template's after", "x={v}'}",
       "{FIELD COLUMN=secret RESULT=items X='"},
      {"a name for the statement's brace", "{{v}", "secret}"},
      {"two values that make one", "{v}{v}", "{FIELD COLUMN=secret RESULT=items"},
      {"marks written by hand", "{v}",
       std::string("\x1B\x01"
                   "FIELD COLUMN=secret RESULT=items}")},
  };
  const char* kSources[] = {"FORMFIELD=f", "FORMFIELD=b", "COOKIE=c"};
  for (const Case& c : kCases) {
    // Each hostile value is sent by all three ways into a page, since each must mark what it
    // inserts.
    for (const char* source : kSources) {
      SCOPED_TRACE(std::string(c.name) + " / " + source);
      // Pairs add up in these lists, so those of the case before are removed; an old pair of the
      // same name would otherwise come first.
      request_.command_line_fields.RemoveAll();
      request_.command_line_fields.AddPair("b", c.value);
      cookies_.RemoveAll();
      cookies_.AddPair("c", c.value);
      // A form field with these bytes: the list decodes %XX.
      Form("f=" + PercentEncoded(c.value));

      std::string text = c.text;
      // The loop ends because the replacement contains no "{v}" itself. The 3 is the length of
      // that placeholder, so "{{v}" becomes "{{FIELD COOKIE=c}", with the outer brace left alone.
      for (std::size_t at; (at = text.find("{v}")) != std::string::npos;) {
        text.replace(at, 3, std::string("{FIELD ") + source + "}");
      }
      request_.used_rows.Reset();
      const CSubstituted first = Substitute(text);
      EXPECT_EQ(first.error_text, "");
      // Again over its own result (the second substitution of an element, the script comment's
      // repetition), in page and in statement mode, and keeping column references.
      for (int mode = 0; mode < 3; ++mode) {
        CString error_text;
        int ok = 0;
        int row_used = 0;
        // Mode 0 is a page, mode 1 a statement, and mode 2 a page that keeps its column
        // references. Each starts from the marked text of the first pass; unmarked text would have
        // lost the difference between the template's braces and the value's.
        const CString again = SubstituteFields(first.marked, request_, error_text,
                                               mode == 2 ? 1 : 0, ok, row_used, mode == 1 ? 1 : 0);
        EXPECT_EQ(row_used, 0) << mode;
        EXPECT_EQ(UnmarkInsertedValues(again).view().find(kSecret), std::string_view::npos) << mode;
        // A further pass changes nothing at all, so the marks are still there for the pass after
        // it.
        EXPECT_EQ(again, first.marked) << mode;
      }
      EXPECT_EQ(first.text.find(kSecret), std::string::npos);
      EXPECT_EQ(request_.used_rows.Count(), 0u);
      // And in the engine's substitution of form values into a statement text.
      const CFormFieldList* secret_fields =
          Form("secret=leak&FIELD COLUMN=secret RESULT=items=leak");
      // The form has a field named secret with the value "leak". For the template "{{v}" and the
      // value "secret}", the two read as {secret} once joined, so "leak" would appear if the
      // value's brace could end a reference.
      EXPECT_EQ(UnmarkInsertedValues(SubstituteFormValues(secret_fields, first.marked))
                    .view()
                    .find("leak"),
                std::string_view::npos);
    }
  }
}

TEST_F(FieldSubstitutionTest, AttributesAreSubstitutedAgainOnASecondCall) {
  // The decoded value is the same text that the column ref holds, so the two attributes below
  // differ in nothing but where the value came from.
  Form("q=%7BFIELD+COLUMN%3Dsecret+RESULT%3Ditems%7D");
  CTemplateElement element = ReadOneElement(
      "<INPUT VALUE=\"{FIELD FORMFIELD=q}\" TITLE=\"{FIELD COLUMN=ref RESULT=refs}\" "
      "CLASS=\"plain\">");
  CString error_text;
  int row_used = 0;
  ASSERT_EQ(SubstituteAttributes(element, request_, error_text, row_used), 1);
  EXPECT_EQ(row_used, 1);
  // After the first call both attributes look alike once unmarked; the difference is in the marks,
  // which the second call goes by.
  EXPECT_EQ(UnmarkInsertedValues(element.GetText()),
            "<INPUT VALUE=\"{FIELD COLUMN=secret RESULT=items}\" "
            "TITLE=\"{FIELD COLUMN=secret RESULT=items}\" CLASS=\"plain\">");
  // The brace flags stay: a second call reads the values again. A column value that holds a
  // reference is expanded (the database's data); the request's value is not.
  ASSERT_EQ(SubstituteAttributes(element, request_, error_text, row_used), 1);
  EXPECT_EQ(UnmarkInsertedValues(element.GetText()),
            "<INPUT VALUE=\"{FIELD COLUMN=secret RESULT=items}\" TITLE=\"s3cret-1\" "
            "CLASS=\"plain\">");
  EXPECT_EQ(error_text, "");
}

TEST_F(FieldSubstitutionTest, OnlyTheStatementTextOfAQueryIsInStatementMode) {
  Form("q=it's");
  struct Case {
    const char* element;
    const char* expected;
  };
  // A value is quoted for SQL when the element is a QUERY and the attribute is SQL, both in any
  // case. RESULT of the same element gets the plain it's, and so does an SQL attribute of another
  // element. An attribute without a reference is left as it was.
  const Case kCases[] = {
      {"<QUERY SQL=\"n={FIELD FORMFIELD=q}\" RESULT=\"{FIELD FORMFIELD=q}\">",
       "<QUERY SQL=\"n='it''s'\" RESULT=\"it's\">"},
      {"<query sql=\"n={FIELD FORMFIELD=q}\">", "<query sql=\"n='it''s'\">"},
      {"<A SQL=\"n={FIELD FORMFIELD=q}\">", "<A SQL=\"n=it's\">"},
      {"<QUERY TEXT=\"{FIELD FORMFIELD=q}\">", "<QUERY TEXT=\"it's\">"},
      {"<QUERY SQL=\"no reference\">", "<QUERY SQL=\"no reference\">"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.element);
    CTemplateElement element = ReadOneElement(c.element);
    CString error_text;
    int row_used = 0;
    EXPECT_EQ(SubstituteAttributes(element, request_, error_text, row_used), 1);
    EXPECT_EQ(UnmarkInsertedValues(element.GetText()), c.expected);
  }
}

// What a page gets from a field tag: the text of the document as it is written out.
std::string WrittenPage(const CTemplateDoc& page) {
  // WriteDoc writes to a FILE, so its output is captured to be compared. It turns marked bytes
  // back into real ones, which is why callers do not unmark the result.
  return CaptureStream([&page](std::FILE* out) { page.WriteDoc(out); });
}

TEST_F(FieldSubstitutionTest, FieldTagsWriteEveryValueEscapedUnlessTurnedOff) {
  ParseCookieHeader("c=<i>\"cookie\"</i>", cookies_);
  request_.command_line_fields.AddPair("b", "<b>batch</b>");
  // The first value decodes to <script>alert(1)</script>: 8 + 8 + 9 = 25 bytes, the number of
  // asterisks that its password format must print.
  Form("f=%3Cscript%3Ealert(1)%3C/script%3E&flag&x=%7B%26");
  struct Case {
    const char* name;
    const char* tag;
    std::vector<std::string> elements;  // the text elements appended, unmarked
    std::string error_text;
  };
  // Unlike a reference in an attribute, a tag escapes form fields, batch pairs and cookies too.
  // Its password format counts the bytes before escaping, 25 for f. An empty value still appends
  // one empty element, while a missing set or an error appends none, so {""} and {} are different
  // results. Errors use the tag form, with the element's own marks escaped.
  const Case kCases[] = {
      {"column value escaped", "<FIELD COLUMN=note RESULT=items>", {"a&lt;b &amp; 'c'"}, ""},
      {"column value raw", "<FIELD COLUMN=note RESULT=items HTMLESCAPE=no>", {"a<b & 'c'"}, ""},
      {"form field escaped", "<FIELD FORMFIELD=f>", {"&lt;script&gt;alert(1)&lt;/script&gt;"}, ""},
      {"form field raw", "<FIELD FORMFIELD=f HTMLESCAPE=no>", {"<script>alert(1)</script>"}, ""},
      {"form field, quote doubling is for columns only",
       "<FIELD FORMFIELD=f DOUBLEQUOTES=yes>",
       {"&lt;script&gt;alert(1)&lt;/script&gt;"},
       ""},
      {"batch pair escaped", "<FIELD FORMFIELD=b>", {"&lt;b&gt;batch&lt;/b&gt;"}, ""},
      {"cookie escaped", "<FIELD COOKIE=c>", {"&lt;i&gt;&quot;cookie&quot;&lt;/i&gt;"}, ""},
      {"braces and escaping", "<FIELD FORMFIELD=x>", {"{&amp;"}, ""},
      {"password counts the value's own bytes",
       "<FIELD FORMFIELD=f FORMAT=password>",
       {std::string(25, '*')},
       ""},
      {"format after escaping", "<FIELD FORMFIELD=f FORMAT=\"[%.1f]\">", {"[0.0]"}, ""},
      {"an empty value is an element", "<FIELD FORMFIELD=flag>", {""}, ""},
      {"an absent cookie is an empty element", "<FIELD COOKIE=nope>", {""}, ""},
      {"a missing set appends nothing", "<FIELD COLUMN=a RESULT=nope>", {}, ""},
      {"no source: the tag form of error",
       "<FIELD X=1>",
       {},
       std::string(kNoSource) + " &lt;FIELD X=1 &gt;"},
      {"absent form field",
       "<FIELD FORMFIELD=nope>",
       {},
       std::string(kNoFormField) + " &lt;FIELD FORMFIELD=nope &gt;"},
      {"column value absent",
       "<FIELD COLUMN=nope RESULT=items HTMLESCAPE=no>",
       {},
       std::string(kNoColumnValue) + " &lt;FIELD COLUMN=nope RESULT=items HTMLESCAPE=no &gt;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    request_.used_rows.Reset();
    CTemplateDoc page;
    CString error_text;
    int row_used = 0;
    // The page and the error text are new for each case, because the call adds to both.
    RenderFieldTag(ReadOneElement(c.tag), request_, page, error_text, row_used);
    std::vector<std::string> elements;
    for (const CTemplateElement& element : page.GetElements()) {
      elements.push_back(UnmarkInsertedValues(element.GetText()).str());
    }
    EXPECT_EQ(elements, c.elements);
    EXPECT_EQ(error_text.str(), c.error_text);
  }
}

TEST_F(FieldSubstitutionTest, AFieldTagCarriesTheMarkOfItsValueToThePage) {
  Form("f=%7BFIELD+COLUMN%3Dsecret+RESULT%3Ditems%7D");
  CTemplateDoc page;
  CString error_text;
  int row_used = 0;
  RenderFieldTag(ReadOneElement("<FIELD FORMFIELD=f>"), request_, page, error_text, row_used);
  ASSERT_EQ(page.GetElements().size(), 1u);
  // The element stored in the page still hides the brace; it appears when the page is written, as
  // the next check shows. A later pass over the page's elements thus finds no reference in it.
  EXPECT_EQ(page.GetElements()[0].GetText().view().find('{'), std::string_view::npos);
  EXPECT_EQ(WrittenPage(page), "{FIELD COLUMN=secret RESULT=items}");
  EXPECT_EQ(row_used, 0);
}

TEST_F(FieldSubstitutionTest, AFieldTagNamesItsColumnThroughAnAttributeReference) {
  // The template lets the request name the column: that is the template's choice, and the
  // name is the value's real bytes.
  Form("c=name&odd=%7Bx");
  CTemplateElement tag = ReadOneElement("<FIELD COLUMN=\"{FIELD FORMFIELD=c}\" RESULT=items>");
  CString error_text;
  int row_used = 0;
  // The attributes must be substituted before the tag is rendered: this puts "name" in COLUMN, and
  // rendering then looks up that column.
  SubstituteAttributes(tag, request_, error_text, row_used);
  CTemplateDoc page;
  RenderFieldTag(tag, request_, page, error_text, row_used);
  EXPECT_EQ(WrittenPage(page), "first");

  CTemplateElement by_odd_name = ReadOneElement("<FIELD FORMFIELD=\"{FIELD FORMFIELD=odd}\">");
  SubstituteAttributes(by_odd_name, request_, error_text, row_used);
  // The attribute now holds {x with its brace marked. This form has a field whose name is those
  // two plain bytes, so it is found just if the mark is removed from the name before the lookup.
  Form("odd=%7Bx&%7Bx=found");
  CTemplateDoc odd_page;
  RenderFieldTag(by_odd_name, request_, odd_page, error_text, row_used);
  EXPECT_EQ(WrittenPage(odd_page), "found");
  EXPECT_EQ(error_text, "");
}

// Each request reads the strings of its own module, whatever table another request's load made
// current since: two requests of one process, alternating, each with its module's message.
TEST_F(FieldSubstitutionTest, EachRequestReadsItsOwnModulesStrings) {
  // Both are copies of the current table, and one message is changed in one copy. The requests
  // below keep pointers to them, so the tables are declared first and outlive them.
  CResourceStringTable plain_module = CurrentResourceStrings();
  CResourceStringTable other_module = CurrentResourceStrings();
  other_module.Set(kResMsgNoFormField, "<I>other module: no form field</I>");
  CRequest plain;
  CRequest other;
  plain.strings = &plain_module;
  other.strings = &other_module;
  // The error text is the message followed by the reference in brace form, so cutting at the first
  // "{" leaves the message: <I>no form field</I>{FIELD FORMFIELD=absent} gives its first part.
  const auto missing_field = [](CRequest& request) {
    CString error_text;
    int ok = 0;
    int row_used = 0;
    (void)SubstituteFields("{FIELD FORMFIELD=absent}", request, error_text, 0, ok, row_used, 0);
    // The message, without the reference that follows it.
    return error_text.str().substr(0, error_text.str().find('{'));
  };
  // The second round repeats the alternation after the third table, which lives until the end of a
  // round, has gone again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(missing_field(plain), kNoFormField);
    EXPECT_EQ(missing_field(other), "<I>other module: no form field</I>");
    // A third request's load makes its own table current in the process.
    const CScopedResourceStrings third({{kResMsgNoFormField, "<I>third</I>"}});
    EXPECT_EQ(missing_field(plain), kNoFormField);
    EXPECT_EQ(missing_field(other), "<I>other module: no form field</I>");
  }
}

}  // namespace
