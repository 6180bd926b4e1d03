// tests/app: what a page states in its response header beside its cookies (its own status and
// its error page's, a redirect, a content type) and the escape modes of its fields, by the built
// binary as a web server runs it; and what a batch run writes of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

// Runs the copied program once per page and compares the exact bytes it prints, so that a header
// line too many or a missing one fails a test. Web requests go through Get, whose output is
// checked whole or, for tables of cases, by its beginning; Batch makes a command-line run and
// hands back the output file beside the standard output. Each test works on a table made in SetUp
// and dropped in TearDown, and reads or fills it through Sql, outside the program under test.
// Error pages that a template names by ROOTFILE have to be written under www before the run that
// shows them.
class PageResponseProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = CopyProgram(scratch_);
    table_ = UniqueTableName("notes");
    Sql("create table " + table_ + " (id integer, note varchar(200))");
  }
  void TearDown() override { Sql("drop table " + table_); }

  std::string Sql(const std::string& sql) { return sql_.Run(sql); }

  CProcessRun Get(const std::string& template_text, const std::string& query) {
    return GetPage(scratch_, binary_, template_text, query);
  }

  // A GET of `template_text` with `query` whose response begins with `response_starts`.
  struct CStartCase {
    const char* name;
    std::string template_text;
    std::string query;
    // Only the beginning is compared, so a case can stop before text it does not want to fix, such
    // as the rest of an error message. Where it runs through the blank line that ends the header,
    // it also proves that no other header line is there.
    std::string response_starts;
  };
  void ExpectResponsesStart(std::span<const CStartCase> cases) {
    for (const CStartCase& c : cases) {
      SCOPED_TRACE(c.name);
      const CProcessRun run = Get(c.template_text, c.query);
      // Refused redirects and failing fields also exit with 0, since the program has answered with
      // an error page. The check does not stop the loop, so later cases still run.
      EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
      // substr cuts to what is there, so a response shorter than expected fails the comparison
      // instead of throwing.
      EXPECT_EQ(run.stdout_text.substr(0, c.response_starts.size()), c.response_starts)
          << run.stdout_text;
    }
  }

  // A batch run of `template_text` (default names, so the template comes from PATH_TRANSLATED)
  // into out.html; its standard output and the file's text.
  CProcessRun Batch(const std::string& template_text, const std::vector<std::string>& pairs,
                    std::string& file_text) {
    const std::string page = scratch_.Write("www/batch.html", template_text);
    const std::string out = scratch_.File("work/out.html");
    // Without this, a run that writes nothing could pass on the file left by an earlier one. A
    // file that does not exist is no error here.
    std::filesystem::remove(out);
    std::vector<std::string> argv{binary_, "-default", page, out};
    // Field names and values alternate after the output file: {"id", "1"} makes the form field id
    // hold 1.
    argv.insert(argv.end(), pairs.begin(), pairs.end());
    CEnvironment env{{"PATH_TRANSLATED", page}};
    // The lock folder is the one sql_ was given, so the program and the test's own statements are
    // set up with the same place.
    const CEnvironment odbc = OdbcTestEnvironment(scratch_.File("locks"));
    env.insert(env.end(), odbc.begin(), odbc.end());
    CProcessRun run = RunProcess(argv, env, scratch_.File("work"));
    file_text = ReadWholeFile(out);
    return run;
  }

  CScratchDir scratch_;
  // Has to stay below scratch_: members are initialized in the order they are declared, and this
  // initializer already calls scratch_.File.
  CDefaultSourceSql sql_{scratch_.File("locks")};
  std::string binary_;
  std::string table_;
};

TEST_F(PageResponseProcessTest, PagesAndTheirErrorPagesStateTheStatusTheyName) {
  // The only row has id 1, so the case with id=2 finds none and gets code 100.
  Sql("insert into " + table_ + " values (1, 'one')");
  scratch_.Write("www/missing.html", "<h1>No such note</h1><ERRORTEXT>");
  scratch_.Write("www/other.html", "<h1>Failed</h1>");
  // The first page answers code 100 only. The second names no code and takes the other failures,
  // here the statement on a table that does not exist.
  const std::string pages =
      "<ERRORPAGE CODE=100 STATUS=404 ROOTFILE=\"/missing.html\">"
      "<ERRORPAGE ROOTFILE=\"/other.html\">";
  const std::string lookup =
      "<QUERY RESULT=n SQL=\"select note from " + table_ + " where id = {id}\">";
  struct Case {
    const char* name;
    std::string template_text;
    std::string query;
    std::string response;
  };
  // The last two cases expect neither a Status line nor the word "text": the refused RESPONSE
  // replaces the whole page with the error page, which has no status of its own.
  const Case kCases[] = {
      {"a page without a status states none", lookup + "<FIELD RESULT=n COLUMN=note>", "id=1",
       "Content-type: text/html\n\none"},
      {"a page's own status", "<RESPONSE STATUS=201>" + lookup + "<FIELD RESULT=n COLUMN=note>",
       "id=1", "Content-type: text/html\nStatus: 201 Created\n\none"},
      {"the status of the error page chosen for no row", pages + lookup, "id=2",
       "Content-type: text/html\nStatus: 404 Not Found\n\n<h1>No such note</h1>"},
      {"an error page without one states none",
       pages + "<QUERY SQL=\"select nothing from nowhere\">", "",
       "Content-type: text/html\n\n<h1>Failed</h1>"},
      {"a status a page may not state is an error",
       "<ERRORPAGE ROOTFILE=\"/other.html\"><RESPONSE STATUS=302>text", "",
       "Content-type: text/html\n\n<h1>Failed</h1>"},
      {"nor may it state a number HTTP has no name for",
       "<ERRORPAGE ROOTFILE=\"/other.html\"><RESPONSE STATUS=299>text", "",
       "Content-type: text/html\n\n<h1>Failed</h1>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CProcessRun run = Get(c.template_text, c.query);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    // A beginning is enough, because missing.html ends with an ERRORTEXT whose wording is not
    // fixed here.
    EXPECT_EQ(run.stdout_text.substr(0, c.response.size()), c.response) << run.stdout_text;
  }

  // A batch run states no status: its standard output is the one header line.
  std::string file_text;
  const CProcessRun batch =
      Batch("<RESPONSE STATUS=201><FIELD FORMFIELD=id>", {"id", "1"}, file_text);
  EXPECT_EQ(batch.stdout_text, "Content-type: text/html\n\n") << batch.stderr_text;
  EXPECT_EQ(file_text, "1");
}

TEST_F(PageResponseProcessTest, RedirectFollowsCommittedWorkWithAnEncodedLocation) {
  const std::string insert =
      "<TRANSACTION DATASOURCE=Default>"
      "<QUERY SQL=\"insert into " +
      table_ + " values (7, {note})\"></TRANSACTION>";
  // The note arrives as "Buy milk & eggs #2". The cookie stands before the redirect and is still
  // sent, while the paragraph after it must not appear.
  const CProcessRun run =
      Get(insert +
              "<SETCOOKIE NAME=last VALUE=7>"
              "<REDIRECT LOCATION=\"/list.html?added={FIELD FORMFIELD=note}#n7\">"
              "<p>not shown</p><NOTIFY SUBJECT=never>",
          "note=Buy+milk+%26+eggs+%232");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // The value's & and # become %26 and %23, so they can neither start another parameter nor a
  // fragment; the #n7 written in the template stays as it is.
  const std::string location = "/list.html?added=Buy%20milk%20%26%20eggs%20%232#n7";
  EXPECT_EQ(run.stdout_text,
            "Content-type: text/html\nStatus: 303 See Other\nLocation: " + location +
                "\nSet-Cookie: last=7\n\n<html><body><p>See <a href=\"" + location + "\">" +
                location + "</a>.</p></body></html>\n");
  // Read after the program has ended and over another connection, so the row is found only if the
  // transaction was committed.
  EXPECT_EQ(Sql("select note from " + table_ + " where id = 7"), "Buy milk & eggs #2");

  // Without STATUS a redirect is a 303. In the line break cases, the encoded value stays inside
  // one Location line as %0A, while HTMLESCAPE=no leaves the break raw and the redirect is
  // refused.
  const CStartCase kCases[] = {
      {"a given 3xx", "<REDIRECT STATUS=307 LOCATION=\"https://example.test/a?b=1\">", "",
       "Content-type: text/html\nStatus: 307 Temporary Redirect\n"
       "Location: https://example.test/a?b=1\n\n"},
      {"its run condition does not hold: the page",
       "<REDIRECT WHEN=\"{FIELD FORMFIELD=go}\" THEN=yes LOCATION=\"/x\"><p>stay</p>", "go=no",
       "Content-type: text/html\n\n<p>stay</p>"},
      {"its run condition holds",
       "<REDIRECT WHEN=\"{FIELD FORMFIELD=go}\" THEN=yes LOCATION=\"/x\"><p>stay</p>", "go=yes",
       "Content-type: text/html\nStatus: 303 See Other\nLocation: /x\n\n"},
      {"the first that holds ends the page",
       "<p>a</p><REDIRECT LOCATION=\"/first\"><REDIRECT LOCATION=\"/second\">", "",
       "Content-type: text/html\nStatus: 303 See Other\nLocation: /first\n\n"},
      {"a value cannot add a line: it is encoded",
       "<REDIRECT LOCATION=\"/x?v={FIELD FORMFIELD=v}\">", "v=a%0ASet-Cookie:+b=1",
       "Content-type: text/html\nStatus: 303 See Other\nLocation: /x?v=a%0ASet-Cookie%3A%20b%3D1"
       "\n\n"},
      {"another scheme is refused",
       "<ERRORPAGE ROOTFILE=\"/refused.html\"><REDIRECT LOCATION=\"javascript:alert(1)\">", "",
       "Content-type: text/html\n\nrefused: The location of this redirect is neither"},
      {"an unencoded line break is refused",
       "<ERRORPAGE ROOTFILE=\"/refused.html\"><REDIRECT LOCATION=\"{FIELD FORMFIELD=v "
       "HTMLESCAPE=no}\">",
       "v=/a%0AX:+y", "Content-type: text/html\n\nrefused: The location of this redirect"},
      {"a status that is no redirect is refused",
       "<ERRORPAGE ROOTFILE=\"/refused.html\"><REDIRECT STATUS=200 LOCATION=\"/x\">", "",
       "Content-type: text/html\n\nrefused: The status of this redirect"},
  };
  // The cases above only hold text; the page has to exist by the time the next line runs them.
  scratch_.Write("www/refused.html", "refused: <ERRORTEXT>");
  ExpectResponsesStart(kCases);

  // A batch run writes the note as its page and states neither status nor location.
  std::string file_text;
  const CProcessRun batch =
      Batch("<REDIRECT LOCATION=\"/done?n={FIELD FORMFIELD=note}\">", {"note", "a/b"}, file_text);
  EXPECT_EQ(batch.exit_code, 0) << batch.stderr_text;
  EXPECT_EQ(batch.stdout_text, "Content-type: text/html\n\n");
  // The slash in the value turns into %2F, while the one that begins the template's location is
  // kept.
  EXPECT_EQ(file_text,
            "<html><body><p>See <a href=\"/done?n=a%2Fb\">/done?n=a%2Fb</a>.</p></body></html>\n");
}

TEST_F(PageResponseProcessTest, ContentTypeAndEscapeModesMakeJsonAndCsv) {
  // This row holds a quote, a comma and a real line feed, the characters that make a CSV field
  // need quotes.
  Sql("insert into " + table_ + " values (1, 'say \"hi\", then\nleave')");
  // The second row has a two-byte UTF-8 letter, one backslash and markup, to show what each mode
  // leaves alone.
  Sql("insert into " + table_ + " values (2, 'caf\xC3\xA9 \\ <b>')");
  const std::string select =
      "<QUERY RESULT=n SQL=\"select id, note from " + table_ + " order by id\">";
  // The loop puts a comma after each row, the last one too, so the template closes the array with
  // an empty object to keep the JSON valid.
  const CProcessRun json =
      Get("<RESPONSE CONTENTTYPE=\"application/json\">" + select +
              "[<LOOP>{\"id\": <FIELD RESULT=n COLUMN=id ESCAPE=json>, \"note\": \"<FIELD RESULT=n "
              "COLUMN=note ESCAPE=json>\"},</LOOP>{}]",
          "");
  // JSON mode escapes the quotes, the line feed and the backslash; the UTF-8 bytes and <b> pass
  // unchanged, with no HTML escaping.
  EXPECT_EQ(json.stdout_text,
            "Content-type: application/json\n\n[{\"id\": 1, \"note\": \"say \\\"hi\\\", "
            "then\\nleave\"},{\"id\": 2, \"note\": \"caf\xC3\xA9 \\\\ <b>\"},{}]");
  const CProcessRun csv = Get("<RESPONSE CONTENTTYPE=\"text/csv; charset=utf-8\">" + select +
                                  "<LOOP><FIELD RESULT=n COLUMN=id ESCAPE=csv>,<FIELD RESULT=n "
                                  "COLUMN=note ESCAPE=csv>\r\n</LOOP>",
                              "");
  // The first note is quoted, its inner quotes are doubled and its line feed stays raw. The second
  // needs no quotes and gets none. The \r\n after each row comes from the template.
  EXPECT_EQ(csv.stdout_text,
            "Content-type: text/csv; charset=utf-8\n\n1,\"say \"\"hi\"\", then\nleave\"\r\n"
            "2,caf\xC3\xA9 \\ <b>\r\n");

  // In the script case the value '</script> comes out as \x27\x3C\x2Fscript\x3E, so it can end
  // neither the string nor the script element. In the last case the decoded value carries a CR LF
  // and a Location line.
  const CStartCase kCases[] = {
      {"url in an attribute", "<a href=\"?q={FIELD FORMFIELD=q ESCAPE=url}\">", "q=a+%26+b",
       "Content-type: text/html\n\n<a href=\"?q=a%20%26%20b\">"},
      {"js in a script string",
       "<FIELDSCRIPT><script><!-- var q = '{FIELD FORMFIELD=q ESCAPE=js}'; --></script>",
       "q=%27%3C%2Fscript%3E",
       "Content-type: text/html\n\n<FIELDSCRIPT><script><!-- var q = '\\x27\\x3C\\x2Fscript\\x3E'; "
       "-->"},
      {"no type named: the header line's bytes", "x", "", "Content-type: text/html\n\nx"},
      {"an unknown mode is an error of the field",
       "<ERRORPAGE ROOTFILE=\"/err.html\"><FIELD FORMFIELD=q ESCAPE=xml>", "q=1",
       "Content-type: text/html\n\nerror: The escape mode of this field is not one of"},
      {"a type that could add a line is an error",
       "<ERRORPAGE ROOTFILE=\"/err.html\"><RESPONSE CONTENTTYPE=\"{FIELD FORMFIELD=t}\">x",
       "t=text/plain%0D%0ALocation:+/x",
       "Content-type: text/html\n\nerror: The content type of this response is not"},
  };
  scratch_.Write("www/err.html", "error: <ERRORTEXT>");
  ExpectResponsesStart(kCases);

  // A batch run's one header line names the type too.
  std::string file_text;
  // With no pairs the arguments end at the output file.
  const CProcessRun batch = Batch("<RESPONSE CONTENTTYPE=text/plain>plain", {}, file_text);
  EXPECT_EQ(batch.stdout_text, "Content-type: text/plain\n\n");
  EXPECT_EQ(file_text, "plain");
}

}  // namespace
