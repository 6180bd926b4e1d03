/*
 * Runs CheckTemplateText over small templates and compares what it returns with tables and single
 * values. The fixture loads the shipped strings before each test, since the check reads templates
 * with them. The first test turns each finding into a line with Shown and compares its start with
 * the expected text, using scratch folders as document root and working folder so that messages
 * naming a path can be tested. The second looks at the statements and columns that the same call
 * gathers for a database check. NameDistance is tested by itself, without the fixture.
 */
#include "check/template_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "resources/load_resource_strings.h"
#include "support/scratch_dir.h"

namespace {

// A finding as "line:column: severity: message".
std::string Shown(const CFinding& finding) {
  // Lines and columns count from 1, so a tag at the very start of a template is at "1:1". Any
  // severity other than kError is shown as a warning.
  return std::to_string(finding.position.line) + ":" + std::to_string(finding.position.column) +
         ": " + (finding.severity == FindingSeverity::kError ? "error" : "warning") + ": " +
         finding.message;
}

// The test framework makes a new fixture object for each test, so neither the string table nor the
// scratch folder carries anything over from one test to the next.
class TemplateCheckTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no template is checked against
  // a table that failed to load.
  void SetUp() override {
    // The resources are found through the source folder that the build passes in as
    // TABLOOM_SOURCE_DIR.
    ASSERT_EQ(
        LoadResourceStrings(CString("-default"),
                            {CString(std::string(TABLOOM_SOURCE_DIR) + "/resources")}, module_),
        1);
  }
  // The shipped module's strings, which the check reads the templates with.
  CResourceStringTable module_;
  CScratchDir scratch_;
};

// Each case a small template and what the check finds in it: the place, the severity and the
// start of the message (enough to tell the finding from every other).
TEST_F(TemplateCheckTest, FindsWhatATemplateDoesThatItsAuthorDidNotMean) {
  struct Case {
    const char* name;
    std::string text;
    // An empty list is a claim too: the template must give no finding at all. Several rows use it
    // to guard against false alarms.
    std::vector<std::string> findings;  // "line:column: severity: message start"
  };
  // Places can be counted by hand. In the row with ">" in a quoted value, the text up to and
  // including the opening quote takes 21 columns and "select * from t where a " another 24, so the
  // ">" is at 1:46. In the last row, two ESC bytes, nine characters of the tag and one more ESC
  // come before the first line break, which puts it at 1:13. Findings are listed in the order of
  // their places, because the loop below compares them by index.
  const Case kCases[] = {
      // What the loader drops or changes.
      {"an unterminated tag at the end",
       "<p>x</p>\n<QUERY SQL=\"select 1\"",
       {"2:1: warning: a tag without its end runs to the end of the template and is dropped"}},
      {"an unterminated comment at the end",
       "<p>\n<!-- note",
       {"2:1: warning: a comment without its end runs"}},
      {"a > inside a quoted value",
       "<QUERY RESULT=n SQL=\"select * from t where a > 0\">",
       {"1:46: warning: this \">\" ends the tag inside the quoted value of SQL"}},
      {"a line break that joins two words",
       "<QUERY RESULT=n SQL=\"SELECT count(*) AS n\nFROM t\">",
       {"1:42: warning: the line break in the value of SQL is removed, not made a space"}},
      {"a continued line that starts with a space is fine",
       "<QUERY RESULT=n SQL=\"SELECT count(*) AS n\n FROM t\">",
       {}},
      // Near misses of the module's names.
      {"a misspelled tag",
       "<p>\n  <QEURY SQL=\"select 1\">",
       {"2:3: warning: unknown tag QEURY, copied to the page as it stands; did you mean QUERY?"}},
      {"a misspelled end tag",
       "<LOOP>x</LOPO>",
       {"1:1: warning: LOOP without /LOOP", "1:8: warning: unknown tag /LOPO"}},
      {"a misspelled attribute",
       "<QUERY SQL=\"select 1\" RESLUT=r>",
       {"1:23: warning: QUERY reads no attribute RESLUT; did you mean RESULT?"}},
      {"the names added later are known",
       "<RESPONSE STATUS=201 CONTENTTYPE=\"text/plain\"><QUERY SQL=\"select 1 as a\" "
       "RESULT=r EMPTY=ok><FIELD COLUMN=a RESULT=r ESCAPE=url><FIELD RESULT=r ROWCOUNT=yes>"
       "<FIELD FORMFIELD=t INDEX=2><FIELD FORMFIELD=t JOIN=\",\"><FIELD COOKIE=c DECODE=url>"
       "<SETCOOKIE NAME=c VALUE=v MAXAGE=60 HTTPONLY=yes SAMESITE=Lax ENCODE=url>"
       "<REDIRECT LOCATION=\"/a\" STATUS=303>",
       {}},
      {"a misspelled name added later",
       "<QUERY SQL=\"select 1\" EMTPY=ok><REDRIECT LOCATION=\"/a\">",
       {"1:23: warning: QUERY reads no attribute EMTPY; did you mean EMPTY?",
        "1:32: warning: unknown tag REDRIECT, copied to the page as it stands; did you mean "
        "REDIRECT?"}},
      {"letter case is no misspelling",
       "<query sql=\"select 1\" Result=r><Field column=a result=r>",
       {}},
      {"HTML is left alone", "<table><tr><td><form><fieldset><label><link><select><option>", {}},
      // Loops.
      {"a loop without its end", "<LOOP>\n<p>x</p>", {"1:1: warning: LOOP without /LOOP"}},
      {"an end without a loop", "<p>x</p></LOOP>", {"1:9: warning: /LOOP without LOOP"}},
      {"loops do not nest",
       "<LOOP>a<LOOP>b</LOOP>c</LOOP>",
       {"1:8: warning: LOOP inside the loop of line 1", "1:23: warning: /LOOP without LOOP"}},
      // Blocks.
      {"content other than queries inside a block",
       "<TRANSACTION DATASOURCE=d>\n<QUERY SQL=\"a\" RESULT=a>\n<p>x</p><QUERY SQL=\"b\" "
       "RESULT=b></TRANSACTION>",
       {"3:1: warning: a block holds QUERY elements only"}},
      {"a block without its end",
       "<TRANSACTION DATASOURCE=d><QUERY SQL=\"a\">",
       {"1:1: error: TRANSACTION without /TRANSACTION"}},
      {"a block inside a block",
       "<TRANSACTION DATASOURCE=d><TRANSACTION DATASOURCE=e></TRANSACTION>",
       {"1:27: error: TRANSACTION inside the block of line 1"}},
      {"a block end without a block",
       "</TRANSACTION>",
       {"1:1: warning: /TRANSACTION without TRANSACTION"}},
      {"a block without a data source",
       "<TRANSACTION><QUERY SQL=\"a\"></TRANSACTION>",
       {"1:1: error: TRANSACTION names no data source (message 32)"}},
      // Queries and result sets.
      {"a query without SQL", "<QUERY RESULT=r>", {"1:1: error: QUERY without SQL (message 34)"}},
      {"two queries of one name",
       "<QUERY SQL=\"a\" RESULT=r>\n<QUERY SQL=\"b\" RESULT=r>",
       {"2:1: error: the result set r is made by the QUERY of line 1 already"}},
      {"two queries without a name",
       "<QUERY SQL=\"a\">\n<QUERY SQL=\"b\">",
       {"2:1: error: the default result set (no RESULT) is made by the QUERY of line 1"}},
      {"queries of one name under run conditions",
       "<QUERY WHEN=\"{x}\" THEN=a SQL=\"a\" RESULT=r><QUERY WHEN=\"{x}\" THEN=b SQL=\"b\" "
       "RESULT=r>",
       {}},
      {"a field of a set no query makes",
       "<QUERY SQL=\"a\" RESULT=r>\n<FIELD COLUMN=x RESULT=s>",
       {"2:1: warning: no query makes the result set s that the field of column x reads"}},
      {"a field without RESULT where every set is named",
       "<QUERY SQL=\"a\" RESULT=r>\n<A HREF=\"{FIELD COLUMN=id}\">",
       {"2:1: warning: the field of column id has no RESULT and reads the default result set, "
        "which no query makes (the queries make r)"}},
      {"a form field is no set's", "<QUERY SQL=\"a\" RESULT=r><FIELD FORMFIELD=x>", {}},
      {"a script comment's field",
       "<QUERY SQL=\"a\" RESULT=r><FIELDSCRIPT>\n<!-- {FIELD COLUMN=x RESULT=q} -->",
       {"2:1: warning: no query makes the result set q"}},
      // Error pages.
      {"an error page that does not exist",
       "<ERRORPAGE CODE=100 FILE=\"no/such.html\">",
       {"1:1: warning: the error page WORK/no/such.html does not exist: the built-in page is "
        "shown"}},
      {"an error page under the root that does not exist",
       "<ERRORPAGE ROOTFILE=\"/gone.html\">",
       {"1:1: warning: the error page ROOT/gone.html does not exist"}},
      {"an error page that exists", "<ERRORPAGE ROOTFILE=\"/here.html\">", {}},
      // Forms, references and braces.
      {"a posted form whose action has a query string",
       "<form method=\"post\" action=\"book.html?step=2\">",
       {"1:1: warning: a posted form whose ACTION has a query string"}},
      {"a posted form without one", "<form method=post action=book.html>", {}},
      {"a reference in the page's text",
       "<p>\n  {FIELD COLUMN=name}</p>",
       {"2:3: warning: a field reference in the page's text is copied as it stands"}},
      {"a form field name in braces is a reference", "<QUERY SQL=\"select '{name}'\">", {}},
      {"braces that are no form field name",
       "<QUERY SQL=\"select {fn NOW()}\">",
       {"1:1: warning: braces in SQL are a form field reference: {fn NOW()} is replaced"}},
      {"a brace without its end",
       "<QUERY SQL=\"select 'a{b'\">",
       {"1:1: warning: this \"{\" in SQL has no \"}\": it is dropped from the statement"}},
      {"a field reference in SQL", "<QUERY SQL=\"select {FIELD FORMFIELD=a}\">", {}},
      // A template's ESC bytes are one column each, as in an editor.
      {"places on a line with ESC bytes",
       "\x1B\x1B<A HREF=\"\x1B\na\n\x1B\"><LOOP>\x1B<QUERY",
       {"1:13: warning: the line break in the value of HREF is removed",
        "2:2: warning: the line break in the value of HREF is removed",
        "3:4: warning: LOOP without /LOOP", "3:11: warning: a tag without its end"}},
  };
  // The row with ROOTFILE="/here.html" expects no finding, so this page must exist before the loop
  // starts. "/gone.html" is deliberately not written.
  scratch_.Write("root/here.html", "<p>x</p>");
  CCheckPlaces places;
  // A ROOTFILE path is looked up below this folder, and a FILE path below working_dir.
  places.document_root = scratch_.File("root");
  // A folder of the test's own: in the current directory a page or vendor_error.html that
  // another test left would change what the check says of a missing page.
  places.working_dir = scratch_.File("work");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CTemplateCheck check = CheckTemplateText(module_, c.text, places);
    std::vector<std::string> shown;
    // All findings are turned into text before anything is compared, so that a wrong count can
    // print the whole list.
    for (const CFinding& finding : check.findings) shown.push_back(Shown(finding));
    // Fatal, because the loop indexes the expected list by the number of findings found. It also
    // catches extra findings, which a comparison of the expected ones alone would miss.
    ASSERT_EQ(shown.size(), c.findings.size()) << ::testing::PrintToString(shown);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // A copy, since the table is const and the folder names are put in below.
      std::string expected = c.findings[i];
      // The scratch folder's path is known only at run time, so the table writes ROOT and WORK in
      // its place. A new row must not use these words in capitals for anything else, or they would
      // be replaced as well.
      for (const auto& [word, folder] :
           {std::pair{"ROOT", places.document_root}, std::pair{"WORK", places.working_dir}}) {
        const std::size_t at = expected.find(word);
        // 4 is the length of both words; a placeholder of another length would need its own count.
        // The first occurrence alone is replaced, so a row can name each folder once.
        if (at != std::string::npos) expected.replace(at, 4, folder);
      }
      // Compares the beginning only, so a row may leave off the rest of a message. A finding
      // shorter than the expected text still fails, because substr then returns all of it and the
      // two differ. The full finding is printed on failure.
      EXPECT_EQ(shown[i].substr(0, expected.size()), expected) << shown[i];
    }
  }
}

// The database check gets each statement without field references, with the data source the
// engine would use, and the columns the fields name.
TEST_F(TemplateCheckTest, HandsTheDatabaseCheckItsStatementsAndColumns) {
  const CTemplateCheck check = CheckTemplateText(
      module_,
      "<DATABASE DATASOURCE=Shop USER=u PASSWORD=p>\n"
      "<QUERY RESULT=r SQL=\"select a from t\">\n"
      "<QUERY RESULT=s DATASOURCE=Other SQL=\"select b from t where c = {id}\">\n"
      "<FIELD COLUMN=A RESULT=r><A HREF=\"{FIELD COLUMN=b RESULT=s}\">\n"
      "<TRANSACTION DATASOURCE=Block USER=b><QUERY RESULT=t DATASOURCE=Other SQL=\"select 2\">"
      "</TRANSACTION>",
      CCheckPlaces{});
  // Three queries but two statements: the one for s holds {id}, whose value comes with a request,
  // so there is no complete SQL to hand over. The statement of the block therefore has index 1.
  ASSERT_EQ(check.statements.size(), 2u);
  // Inside a block the block's data source and user apply, even though this QUERY names Other
  // itself.
  EXPECT_EQ(check.statements[1].data_source, "Block");
  EXPECT_EQ(check.statements[1].user, "b");
  EXPECT_EQ(check.statements[0].sql, "select a from t");
  // This query names no data source, so it takes Shop and the user u from the DATABASE tag before
  // it.
  EXPECT_EQ(check.statements[0].data_source, "Shop");
  EXPECT_EQ(check.statements[0].user, "u");
  EXPECT_EQ(check.statements[0].position.line, 2u);
  // One column comes from a FIELD tag and one from a reference inside an attribute value; both
  // ways of naming a column are gathered.
  ASSERT_EQ(check.columns.size(), 2u);
  // The name keeps the letter case of the template, although the query's text has a small "a".
  EXPECT_EQ(check.columns[0].column, "A");
  EXPECT_EQ(check.columns[0].position.line, 4u);
  // The column of s is handed over although the statement of s is not, so code that matches
  // columns to statements by result name must expect to find none.
  EXPECT_EQ(check.columns[1].result_name, "s");
}

// The distance is the smallest number of single letters to insert, remove or replace.
TEST(NameDistanceTest, CountsEditsIgnoringCase) {
  EXPECT_EQ(NameDistance("QUERY", "query"), 0u);
  // Two swapped neighbours cost 2, as a swap is not an edit of its own. A limit of 1 on the
  // distance would therefore miss this common slip.
  EXPECT_EQ(NameDistance("QEURY", "QUERY"), 2u);
  // One letter, the U, is inserted.
  EXPECT_EQ(NameDistance("RESLT", "RESULT"), 1u);
  // Against an empty name the distance is the other name's length.
  EXPECT_EQ(NameDistance("", "LOOP"), 4u);
  // The names share just the L in fourth place; the other four letters are replaced.
  EXPECT_EQ(NameDistance("TABLE", "FIELD"), 4u);
}

}  // namespace
