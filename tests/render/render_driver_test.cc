// The render driver over small templates and real result sets (SQLite through ODBC): the
// dispatch of each tag, loops and the used-row table, choose, script blocks, cookies and mail.
#include "render/render_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cgi/cookie_parser.h"
#include "collections/inserted_text.h"
#include "render/cookie_line.h"
#include "substitution/field_substitution.h"
#include "substitution/substitution_test_support.h"
#include "support/fake_process_runner.h"
#include "support/mail_tag.h"
#include "support/percent_encoded.h"
#include "support/scoped_current_dir.h"
#include "support/scoped_override.h"
#include "support/scratch_dir.h"
#include "support/stream_capture.h"

namespace {

// Every byte from `first` to 0xFF, in order.
std::string BytesFrom(int first) {
  // The bytes come from a counter instead of a literal, so the result holds control characters,
  // both quotes, the markup characters and bytes above 0x7F without any of them being written in
  // the source. BytesFrom(1) is 255 bytes long.
  std::string bytes;
  // The counter is an int: as an unsigned char it would wrap from 0xFF to 0, `b <= 0xFF` would
  // stay true and the loop would not end.
  for (int b = first; b <= 0xFF; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// Bytes that read as the engine's marks (ESC followed by 0x01, 0x02 or 0x03), then every byte
// from 0x01 to 0xFF: a value each source of a page can hold.
std::string EveryByteValue() {
  // The literal is split after \x01 because a hexadecimal escape takes in every hex digit that
  // follows: "\x01b" would be the single byte 0x1B. The last ESC of the literal meets the 0x01
  // that BytesFrom(1) starts with, which makes one more false mark. There is no NUL in the value;
  // the test that wants one adds it itself.
  return "a\x1B\x01"
         "b\x1B\x02\x1B\x03\x1B" +
         BytesFrom(1);
}

// `text` with each of `from`'s bytes replaced by its text in `to`.
std::string Replaced(std::string_view text, std::string_view from,
                     const std::vector<std::string>& to) {
  // `from` and `to` run in step: the byte at index i of `from` becomes `to[i]`, so `to` needs at
  // least as many entries as `from` has bytes. With "&<>\"" as `from`, a "<" is found at 1 and
  // gives "&lt;". An empty entry deletes the byte.
  std::string out;
  for (const char c : text) {
    const std::size_t at = from.find(c);
    // Only the input is searched, not what was already put out, so the "&" of an inserted "&lt;"
    // is not escaped again. An approach that replaced one character after another over the whole
    // text would depend on their order.
    out += at == std::string_view::npos ? std::string(1, c) : to[at];
  }
  return out;
}

// `bytes` as an SQL text literal: a blob of their hexadecimal digits read as text.
std::string SqlTextOf(std::string_view bytes) {
  // Hexadecimal digits spare the SQL text any quoting: quotes, control characters and bytes above
  // 0x7F all arrive as plain digits. "a" followed by ESC becomes cast(x'611B' as text).
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "cast(x'";
  // The bytes are read as unsigned char because a negative char would give a negative index into
  // kHex. For 0xFF the two halves are 15 and 15, which gives "FF".
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "' as text)";
}

// The field substitution names, and the renderer's own tags and messages as the shipped module
// has them.
std::map<int, std::string> RendererStrings() {
  // This is a copy, to which both inserts below add. Inserting into a map leaves an existing key
  // as it is, so where a number occurs twice the text that came first stays: an entry here cannot
  // change one of kRenderResourceStrings.
  std::map<int, std::string> strings = kRenderResourceStrings;
  strings.insert({
      {kResTagDatabase, "DATABASE"},
      {kResTagErrorPage, "ERRORPAGE"},
      {kResTagErrorText, "ERRORTEXT"},
      {kResTagLoop, "LOOP"},
      {kResTagLoopEnd, "/LOOP"},
      {kResMsgCookieNoName, "<I>cookie without a name</I>"},
      {kResTagBlockBegin, "TRANSACTION"},
      {kResTagBlockEnd, "/TRANSACTION"},
      {kResTagScript, "FIELDSCRIPT"},
      {kResTagCookie, "SETCOOKIE"},
      {kResTagChoose, "CHOOSE"},
      {kResAttrChooseValue, "VALUE"},
      {kResAttrChooseCase, "CASE"},
      {kResAttrChooseText, "THEN"},
      {kResAttrChooseDefault, "ELSE"},
      {kResAttrRunIf, "WHEN"},
  });
  // The mail texts come last, so they too give way to a number already present. Without them the
  // NOTIFY tag of the tests below would have no name to be recognised by.
  strings.insert(kMailResourceStrings.begin(), kMailResourceStrings.end());
  return strings;
}

// What one rendering left behind, copied into plain strings and numbers so that a test can compare
// it after the output document and the result sets have gone or been rebuilt. Render fills it; the
// defaults of the fields below are what a test sees for anything a page did not set.
struct CRendered {
  std::string page;  // as written: marks turned back into the values' bytes
  // The messages in page order, with the elements they quote already escaped for HTML, so the
  // tests compare against "&lt;FIELD" and not "<FIELD".
  std::string error_text;
  std::vector<std::string> header_lines;
  std::vector<std::string> mails;  // the mail tags the sender got, unmarked
  // What RenderPage returned: 1 when another pass would find rows, 0 when not. The initial -1 is
  // neither of the two, so a value that was not filled in cannot pass for an answer.
  int result = -1;
  // How many elements the output document holds, which can be far fewer than the tags on the page,
  // since text is gathered into runs. The test of large pages uses it to see that this gathering
  // took place.
  std::size_t output_elements = 0;
  // 0 stands for a page on which no response or redirect tag set a status; the tests of refused
  // values rely on it.
  int status_code = 0;
  std::string content_type;
  std::string location;
};

// A template, the form it is rendered with, and the page and error text it must give.
struct CPageCase {
  // The cases are written as plain lists, so the order of these members matters: the form and the
  // expected error come last because they have defaults and can be left out. A case without an
  // expected error therefore asserts that there is none. The texts are C strings and end at their
  // first NUL; a test that needs a NUL in a template declares its own case type with std::string.
  const char* name;
  const char* text;
  const char* expected_page;
  const char* form = "";
  const char* expected_error = "";
};

// Fresh result sets for every rendering, since loops move them:
//   "three"  rows Alpha, Beta, Gamma (columns name, id, note)
//   "two"    rows Alpha, Beta
//   "one"    row Alpha
//   "none"   no row (its first fetch found none)
//   "empty"  no row, which its query allowed (columns name, id)
//   ""       the default set: row Beta
//   "refs"   a column value that is a field reference to "one"
//   "grow"   a column value that re-creates its own reference with one more "x"
//   "cols"   rows name, note, id: column names of "three"
//   "fork"   a column value that holds its own reference twice
//   "long"   8000 "x" and its own reference
//   "bytes"  a column value of EveryByteValue()
class RenderDriverTest : public CResultSetTest {
 protected:
  RenderDriverTest() : CResultSetTest(RendererStrings(), "render") {}

  // The table is made once for a test, while BuildSets makes the result sets over it anew for
  // every rendering. The base class's set-up runs first, ahead of the statements that fill the
  // table.
  void SetUp() override {
    CResultSetTest::SetUp();
    Run("create table " + table_ + " (id integer, name varchar(40), note varchar(40))");
    // Between them the three notes hold "<", "&" and double quotes, so a page shows at once
    // whether a note was escaped, and the ids follow the order of the names, so "order by id"
    // gives Alpha, Beta, Gamma.
    Run("insert into " + table_ + " values (1, 'Alpha', 'a<b')");
    Run("insert into " + table_ + " values (2, 'Beta', 'c&d')");
    Run("insert into " + table_ + " values (3, 'Gamma', '\"e\"')");
  }
  // Render calls this before each page, and a test that calls RenderPage or RenderPass directly
  // has to call it too. The used-row table is emptied together with the sets: rows remembered from
  // the page before must not answer for the new sets, which have the same names.
  void BuildSets() {
    request_.used_rows.Reset();
    results_.Clear();
    const std::string from = " from " + table_;
    AddSet("three", "select name, id, note" + from + " order by id");
    AddSet("two", "select name, id" + from + " where id <= 2 order by id");
    AddSet("one", "select name, id" + from + " where id = 1");
    // The last argument is given for the two sets whose query finds no row, this one and "empty";
    // the other sets leave it out.
    AddSet("none", "select name" + from + " where id = 99", true);
    AddSet("empty", "select name, id" + from + " where id = 99", true);
    // This call is the whole difference between "empty" and "none", as both ask for id 99. A loop
    // over "none" still makes one pass with empty values and gives "().", a loop over "empty"
    // makes no pass and gives ".".
    results_.GetNamedObject("empty")->AllowNoRows();
    AddSet("", "select name" + from + " where id = 2");
    AddSet("refs", "select '{FIELD COLUMN=name RESULT=one}' as ref");
    // Expanding this reference yields one "x" and the same reference again, so the number of "x"
    // on the page tells how many rounds the repetition ran: 16 rounds leave 16 of them and one
    // reference.
    AddSet("grow", "select 'x{FIELD COLUMN=v RESULT=grow}' as v");
    // The rows are name, note and id in this order, so a field tag that takes its COLUMN from here
    // reads another column of "three" in each pass: Alpha from the first row, the note from the
    // second, the number 3 from the third.
    AddSet("cols", "select case id when 1 then 'name' when 2 then 'note' else 'id' end as col" +
                       from + " order by id");
    AddSet("fork", "select '{FIELD COLUMN=v RESULT=fork}{FIELD COLUMN=v RESULT=fork}' as v");
    // zeroblob(4000) is 4000 zero bytes, hex() makes 8000 digits "0" of them and replace() turns
    // those into "x". SQLite builds the long value, so the statement itself stays short.
    AddSet("long",
           "select replace(hex(zeroblob(4000)), '0', 'x') || "
           "'{FIELD COLUMN=v RESULT=long}' as v");
    AddSet("bytes", "select " + SqlTextOf(EveryByteValue()) + " as v");
  }

  // The path every page of these tests takes unless it needs a sender or a cursor of its own:
  // fresh sets, the template parsed from text, the form's fields, one RenderPage, then everything
  // worth checking copied out. Cookies and command line fields are not arguments: a test puts them
  // into the fixture beforehand, and they serve all its renderings.
  CRendered Render(std::string_view text, std::string_view form_text = "") {
    BuildSets();
    CRendered out;
    CTemplateDoc document = CTemplateDoc::FromText(text);
    Form(form_text);
    CTemplateDoc output;
    CString error_text;
    // The sender keeps the tag's text and starts no process. It holds `out` by reference, which is
    // fine because it is called during RenderPage, while `out` is alive. The marks are taken off
    // here since the tag arrives with its values still marked.
    const CMailSender mailer = [&out](const CTemplateElement& mail_tag) {
      out.mails.push_back(UnmarkInsertedValues(mail_tag.GetText()).str());
    };
    // The fields of `out` below are read from `output` and `error_text`, so they have to come
    // after this call; `mails` is the exception, filled by the sender while the page is rendered.
    out.result = RenderPage(document, request_, output, error_text, mailer);
    out.page = PageText(output);
    out.error_text = UnmarkInsertedValues(error_text).str();
    for (const CString& line : output.GetHeaderLines()) out.header_lines.push_back(line.str());
    out.output_elements = output.GetElements().size();
    out.status_code = output.GetStatusCode();
    out.content_type = output.GetContentType().str();
    out.location = output.GetLocation().str();
    return out;
  }

  // Runs each case as a page of its own, and checks the error text as well as the page. The checks
  // are EXPECTs, so a failing case does not keep the later ones from running; the trace names the
  // case that failed.
  void ExpectPages(std::span<const CPageCase> cases) {
    for (const CPageCase& c : cases) {
      SCOPED_TRACE(c.name);
      const CRendered rendered = Render(c.text, c.form);
      EXPECT_EQ(rendered.page, c.expected_page);
      EXPECT_EQ(rendered.error_text, c.expected_error);
    }
  }

  // The page is taken from what WriteDoc writes to a stream and not from the document's elements,
  // because the elements still hold marks where values were inserted; only the written form can be
  // compared with the bytes a browser would get.
  static std::string PageText(const CTemplateDoc& page) {
    return CaptureStream([&page](std::FILE* out) { page.WriteDoc(out); });
  }
};

TEST_F(RenderDriverTest, EachTagIsDispatchedByItsName) {
  // Several cases differ only in where a value came from. The column value of "refs" is itself a
  // reference: the first substitution gives {FIELD COLUMN=name RESULT=one}, the second gives
  // Alpha. The same kind of text sent in the form stays as it is, because a request must not be
  // able to name columns. In "q=a+b" the plus is the form's way to write a space, hence "a b" in
  // the link.
  const CPageCase kCases[] = {
      {"the engine's and error pages' tags leave no trace",
       "<P><QUERY SQL=\"select 1\" RESULT=q><DATABASE DATASOURCE=Secret>"
       "<TRANSACTION DATASOURCE=Secret USER=bob PASSWORD=hunter2></TRANSACTION>"
       "<ERRORPAGE FILE=oops.html CODE=1><ERRORTEXT></P>",
       "<P></P>"},
      {"tag names ignore case", "<P><transaction datasource=Secret password=hunter2></P>",
       "<P></P>"},
      {"a field tag becomes its value", "<P><FIELD COLUMN=name RESULT=one></P>", "<P>Alpha</P>"},
      {"field tags read the default set and escape",
       "<P><field column=name><FIELD "
       "COLUMN=note RESULT=three></P>",
       "<P>Betaa&lt;b</P>"},
      {"a loop end tag outside a loop is dropped", "<P>a</LOOP>b</P>", "<P>ab</P>"},
      {"a template without renderer tags keeps its bytes",
       "<!DOCTYPE html>\n<P CLASS='x' id=\"a b\">Text &amp; more<!-- {FIELD COLUMN=name} --></P>",
       "<!DOCTYPE html>\n<P CLASS='x' id=\"a b\">Text &amp; more<!-- {FIELD COLUMN=name} --></P>"},
      {"references in attribute values are replaced",
       "<A HREF=\"?n={FIELD COLUMN=name RESULT=one}&q={FIELD FORMFIELD=q}\">x</A>",
       "<A HREF=\"?n=Alpha&q=a b\">x</A>", "q=a+b"},
      {"what the first substitution brought in is substituted once more",
       "<A TITLE=\"{FIELD COLUMN=ref RESULT=refs}\">x</A>", "<A TITLE=\"Alpha\">x</A>"},
      {"a request value that reads like a reference stays data",
       "<A TITLE=\"{FIELD FORMFIELD=q}\">x</A>", "<A TITLE=\"{FIELD COLUMN=name}\">x</A>",
       "q=%7BFIELD+COLUMN%3Dname%7D"},
      {"a choose tag becomes the chosen text",
       "<P><CHOOSE VALUE=b CASE=a THEN=A CASE=b THEN=B></P>", "<P>B</P>"},
      {"a cookie tag becomes its META element", "<P><SETCOOKIE NAME=n VALUE=v></P>",
       "<P><META HTTP-EQUIV=\"set-cookie\" CONTENT=\"n=v\"></P>"},
      {"a mail tag adds nothing to the page", "<P><NOTIFY SERVER=s SENDER=a RECIPIENT=b></P>",
       "<P></P>"},
      {"a script tag is kept, its comment substituted",
       "<FIELDSCRIPT><!-- {FIELD COLUMN=name RESULT=one} --></P>",
       "<FIELDSCRIPT><!-- Alpha --></P>"},
  };
  ExpectPages(kCases);
}

// Marks of the engine's own (ESC followed by 0x01, 0x02 or 0x03) must never be confused with
// the same bytes in a page's sources: each source's bytes, all of them, reach the page as they
// came, and only the escaping the field asks for changes any.
TEST_F(RenderDriverTest, EveryByteOfEverySourceReachesThePageAsItCame) {
  // One value goes through all the sources below, so a difference between two cases comes from the
  // source or from the escaping the tag asks for, not from the data.
  const std::string bytes = EveryByteValue();
  // A cookie holds every byte but the ";" that ends it.
  const std::string cookie = Replaced(bytes, ";", {""});
  // The cookie and the command line pair are set once, ahead of the loop, and read by every
  // rendering in it; the form is passed to each Render instead.
  ParseCookieHeader("c=" + cookie, cookies_);
  request_.command_line_fields.AddPair("b", bytes);
  // Percent encoding is needed here because "&", "=", "+" and "%" are all among the bytes and
  // would otherwise be read as the form's own syntax.
  const std::string form = "f=" + PercentEncoded(bytes);
  // Both lists follow the same order, & < > and the double quote. The single quote is not among
  // them: field escaping leaves it alone.
  const std::string escaped = Replaced(bytes, "&<>\"", {"&amp;", "&lt;", "&gt;", "&quot;"});
  const std::string marks =
      "a\x1B\x01"
      "b\x1B\x02\x1B\x03\x1B";  // and a lone ESC
  // The texts are std::string here, not C strings as in CPageCase, because the first case starts
  // with a NUL byte and would be empty as a C string.
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Even with HTMLESCAPE=no a double quote inside an attribute value becomes "&quot;", since it
  // would end the attribute; in the page's text the same tag changes nothing. The format cases
  // show what a number format makes of its value: id 1 gives "1.0", and a value that starts with a
  // letter counts as zero and gives "0.0", with the format's own ESC and 0x01 standing before it
  // in both.
  const Case kCases[] = {
      {"the template's own text, NUL too", std::string(1, '\0') + bytes,
       std::string(1, '\0') + bytes},
      {"the template's marks around a field", marks + "<FIELD FORMFIELD=b HTMLESCAPE=no>" + marks,
       marks + bytes + marks},
      {"a reference to ESC in an attribute value",
       "<P TITLE=\"&#27;&#1;{FIELD COLUMN=name RESULT=one}&#27;&#3;\">",
       "<P TITLE=\"\x1B\x01"
       "Alpha\x1B\x03\">"},
      {"a column value", "<FIELD COLUMN=v RESULT=bytes HTMLESCAPE=no>", bytes},
      {"a column value read again from the used-row table",
       "<FIELD COLUMN=v RESULT=bytes HTMLESCAPE=no>|<FIELD COLUMN=v RESULT=bytes HTMLESCAPE=no>",
       bytes + "|" + bytes},
      {"a column value escaped", "<FIELD COLUMN=v RESULT=bytes>", escaped},
      {"a column value with its quotes doubled",
       "<FIELD COLUMN=v RESULT=bytes HTMLESCAPE=no DOUBLEQUOTES=yes>",
       Replaced(bytes, "\"'", {"\"\"", "''"})},
      {"a column value in an attribute value",
       "<P TITLE=\"{FIELD COLUMN=v RESULT=bytes "
       "HTMLESCAPE=no}\">",
       "<P TITLE=\"" + Replaced(bytes, "\"", {"&quot;"}) + "\">"},
      // A FORMAT's own text is the template's: its ESC stays a byte, for a value of any source.
      {"a format's text around a column value",
       "<FIELD COLUMN=id RESULT=one FORMAT=\"&#27;&#1;%.1f\">",
       "\x1B\x01"
       "1.0"},
      {"a format's text around a request value", "<FIELD FORMFIELD=b FORMAT=\"&#27;&#1;%.1f\">",
       "\x1B\x01"
       "0.0"},
      {"a form field", "<FIELD FORMFIELD=f HTMLESCAPE=no>", bytes},
      {"a form field escaped", "<FIELD FORMFIELD=f>", escaped},
      {"a form field in an attribute value", "<P TITLE=\"{FIELD FORMFIELD=f}\">",
       "<P TITLE=\"" + Replaced(bytes, "\"", {"&quot;"}) + "\">"},
      {"a batch pair", "<FIELD FORMFIELD=b HTMLESCAPE=no>", bytes},
      {"a cookie", "<FIELD COOKIE=c HTMLESCAPE=no>", cookie},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The expected error text is empty for all sources: odd bytes in a value are not an error,
    // whether or not they look like marks.
    const CRendered rendered = Render(c.text, form);
    EXPECT_EQ(rendered.page, c.expected);
    EXPECT_EQ(rendered.error_text, "");
  }
}

TEST_F(RenderDriverTest, FieldErrorsAreCollectedAndThePageIsRenderedToItsEnd) {
  // Four elements fail here, each in its own way: a field without a source, a form field that was
  // not sent, a cookie without a name, and a column that does not exist, named inside an
  // attribute. The digits between them show that the text around a failed element is kept, and the
  // last field shows that a good one still works after the failures.
  const CRendered rendered = Render(
      "<P><FIELD>1<FIELD FORMFIELD=absent>2<SETCOOKIE VALUE=v>3"
      "<A HREF=\"{FIELD COLUMN=nope RESULT=one HTMLESCAPE=no}\">4</A>"
      "<FIELD COLUMN=name RESULT=one>end</P>");
  // A failed tag leaves nothing behind, but a failed reference leaves its attribute in place with
  // an empty value, so the link is still a link.
  EXPECT_EQ(rendered.page, "<P>123<A HREF=\"\">4</A>Alphaend</P>");
  // Each message with its element, in page order; the attribute's reference shows in its
  // brace form, the tags in their tag form.
  EXPECT_EQ(rendered.error_text,
            "<I>no source</I> &lt;FIELD &gt;<BR><I>no form field</I> &lt;FIELD FORMFIELD=absent "
            "&gt;<BR><I>cookie without a name</I> &lt;SETCOOKIE VALUE=v &gt;<BR><I>no column "
            "value</I>{FIELD COLUMN=nope RESULT=one HTMLESCAPE=no}");
  // The cookie without a name yields neither a META element nor a header line, only its message.
  EXPECT_TRUE(rendered.header_lines.empty());
}

TEST_F(RenderDriverTest, LoopRendersItsBodyOncePerRowOfTheSetsItAdvances) {
  // A pass reads each set at its current row, and the sets that advance move on for the next pass.
  // In the case with two and three rows the passes give 11 and 22; then "two" has run out and the
  // loop ends. "three" has been moved on by then, which is why the last case reads 3 from it after
  // the loop, though no pass showed that row. ADVANCE=no keeps a set where it is and out of the
  // decision whether to go on.
  const CPageCase kCases[] = {
      {"three rows", "<P><LOOP>(<FIELD COLUMN=name RESULT=three>)</LOOP>.</P>",
       "<P>(Alpha)(Beta)(Gamma).</P>"},
      {"one row", "<P><LOOP>(<FIELD COLUMN=name RESULT=one>)</LOOP>.</P>", "<P>(Alpha).</P>"},
      // The body runs before any fetch can tell that there is no row; the set's own error
      // text is what makes such a request show its error page.
      {"no row: once, with empty values", "<P><LOOP>(<FIELD COLUMN=name RESULT=none>)</LOOP>.</P>",
       "<P>().</P>"},
      {"a second field of the set reads the same row",
       "<P><LOOP>(<FIELD COLUMN=name RESULT=three>-<FIELD COLUMN=id RESULT=three>)</LOOP></P>",
       "<P>(Alpha-1)(Beta-2)(Gamma-3)</P>"},
      {"references in the body's attributes follow the rows",
       "<UL><LOOP><LI ID=\"r{FIELD COLUMN=id RESULT=two}\"></LOOP></UL>",
       "<UL><LI ID=\"r1\"><LI ID=\"r2\"></UL>"},
      {"a set that does not advance beside one that does: as many passes as the one has rows",
       "<P><LOOP>(<FIELD COLUMN=name RESULT=three ADVANCE=no>-<FIELD COLUMN=id "
       "RESULT=two>)</LOOP></P>",
       "<P>(Alpha-1)(Alpha-2)</P>"},
      {"\"yes\" advances as the default does",
       "<P><LOOP>(<FIELD COLUMN=id RESULT=two ADVANCE=yes>)</LOOP></P>", "<P>(1)(2)</P>"},
      {"the shorter of two advancing sets ends the loop",
       "<P><LOOP>(<FIELD COLUMN=id RESULT=three><FIELD COLUMN=id RESULT=two>)</LOOP></P>",
       "<P>(11)(22)</P>"},
      {"a body that reads no set renders once", "<P><LOOP>(body)</LOOP></P>", "<P>(body)</P>"},
      {"every row of a body's field tags is escaped and formatted",
       "<P><LOOP>[<FIELD COLUMN=id RESULT=three FORMAT=%.1f>|<FIELD COLUMN=note "
       "RESULT=three>|<FIELD COLUMN=note RESULT=three HTMLESCAPE=no DOUBLEQUOTES=yes>]</LOOP></P>",
       "<P>[1.0|a&lt;b|a<b][2.0|c&amp;d|c&d][3.0|&quot;e&quot;|\"\"e\"\"]</P>"},
      {"a field tag whose attributes hold a reference reads them anew in every pass",
       "<P><LOOP>(<FIELD COLUMN=\"{FIELD COLUMN=col RESULT=cols}\" RESULT=three>)</LOOP></P>",
       "<P>(Alpha)(c&amp;d)(3)</P>"},
      {"a body that advances no set renders once",
       "<P><LOOP>(<FIELD COLUMN=name RESULT=three ADVANCE=no>)</LOOP></P>", "<P>(Alpha)</P>"},
      {"a body whose only field fails renders once",
       "<P><LOOP>(<FIELD COLUMN=nope RESULT=three HTMLESCAPE=no>)</LOOP></P>", "<P>()</P>", "",
       "<I>no column value</I> &lt;FIELD COLUMN=nope RESULT=three HTMLESCAPE=no &gt;"},
      {"a script block in the body finds its comment after other text",
       "<P><LOOP><FIELD COLUMN=id RESULT=two><FIELDSCRIPT>a<B>b<!-- {FIELD COLUMN=name "
       "RESULT=two} --><I></LOOP></P>",
       "<P>1<FIELDSCRIPT>a<B>b<!-- Alpha --><I>2<FIELDSCRIPT>a<B>b<!-- Beta --><I></P>"},
      {"a loop without an end tag takes the rest of the page",
       "<P><LOOP>(<FIELD COLUMN=id RESULT=two>)</P>", "<P>(1)</P>(2)</P>"},
      {"loops do not nest: the first end tag closes, a later one is dropped",
       "<P><LOOP>(<LOOP><FIELD COLUMN=id RESULT=two></LOOP>)</LOOP>.</P>", "<P>(12).</P>"},
      {"an empty set: no pass at all", "<P><LOOP>(<FIELD COLUMN=name RESULT=empty>)</LOOP>.</P>",
       "<P>.</P>"},
      {"an empty set beside one with rows: no pass, the other set stays at its first row",
       "<P><LOOP>(<FIELD COLUMN=id RESULT=two>-<FIELD COLUMN=id RESULT=empty>)</LOOP>"
       "<FIELD COLUMN=id RESULT=two></P>",
       "<P>1</P>"},
      {"an empty set read only through a reference of the body",
       "<UL><LOOP><LI ID=\"r{FIELD COLUMN=id RESULT=empty}\">x</LOOP></UL>", "<UL></UL>"},
      {"an empty set that the body does not advance leaves the pass",
       "<P><LOOP>(<FIELD COLUMN=id RESULT=empty ADVANCE=no>)</LOOP></P>", "<P>()</P>"},
      {"after the loop a set is as the loop left it",
       "<P><LOOP><FIELD COLUMN=id RESULT=two><FIELD COLUMN=id RESULT=three></LOOP>|"
       "<FIELD COLUMN=id RESULT=three></P>",
       "<P>1122|3</P>"},
  };
  // With the default expected error, all but one of these cases also assert that looping itself
  // reports nothing, including loops that end because a set ran out or had no rows.
  ExpectPages(kCases);
}

// A loop over an empty set renders nothing, so nothing its body would have done happens: no
// text, no mail, no cookie, no error. A loop with rows after it, and one inside it, are not
// affected.
TEST_F(RenderDriverTest, ALoopOverAnEmptySetTakesBackAllItsFirstPassDid) {
  // The body does one of each thing that has to be undone: a mail, a cookie, a cookie without a
  // name and a field without a source (both errors), and text. The field that reveals the empty
  // set at the end of the body comes after all of them, though the mail and the first cookie refer
  // to that set as well.
  const std::string body =
      "<LOOP>[<NOTIFY SUBJECT=\"s{FIELD COLUMN=id RESULT=empty}\">"
      "<SETCOOKIE NAME=\"c{FIELD COLUMN=id RESULT=empty}\" VALUE=1><SETCOOKIE><FIELD>"
      "<FIELD COLUMN=name RESULT=empty>]</LOOP>";
  // The cookie before the loop shows that the undoing goes back no further than the start of the
  // loop, and the second loop, over a set with two rows, that what comes later is collected as
  // usual.
  const CRendered rendered =
      Render("<P><SETCOOKIE NAME=before VALUE=1>" + body +
             "<LOOP><NOTIFY SUBJECT=\"t{FIELD COLUMN=id RESULT=two}\"><SETCOOKIE NAME=\"d{FIELD "
             "COLUMN=id RESULT=two}\" VALUE=2></LOOP></P>");
  EXPECT_EQ(rendered.page,
            "<P><META HTTP-EQUIV=\"set-cookie\" CONTENT=\"before=1\">"
            "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"d1=2\">"
            "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"d2=2\"></P>");
  // The line of "before" is still there and in front, and the lines d1 and d2 follow directly:
  // nothing marks the place of the loop that rendered nothing.
  EXPECT_EQ(
      rendered.header_lines,
      (std::vector<std::string>{"Set-Cookie: before=1", "Set-Cookie: d1=2", "Set-Cookie: d2=2"}));
  // An ASSERT, because the next line reads the first mail. The two come from the loop over "two",
  // so the first subject is "t1"; a mail kept from the empty loop would make three.
  ASSERT_EQ(rendered.mails.size(), 2u);
  EXPECT_NE(rendered.mails[0].find("SUBJECT=\"t1\""), std::string::npos) << rendered.mails[0];
  EXPECT_EQ(rendered.error_text, "");

  // The same body over a set with rows: the first pass's mail, cookie and errors stay, in the
  // order the pass met them.
  std::string with_rows = body;
  // "empty" occurs three times in the body, and each turn replaces one. The search can start from
  // the beginning every time and still ends, since "one" does not bring the word back. The 5 is
  // the length of "empty".
  for (std::size_t at = with_rows.find("empty"); at != std::string::npos;
       at = with_rows.find("empty")) {
    with_rows.replace(at, 5, "one");
  }
  // "one" has a single row, so there is one pass: one mail with "s1" and one cookie "c1". The
  // errors of that pass are now expected, where the empty set took them back.
  const CRendered one = Render("<P>" + with_rows + "</P>");
  EXPECT_EQ(one.header_lines, std::vector<std::string>{"Set-Cookie: c1=1"});
  ASSERT_EQ(one.mails.size(), 1u);
  EXPECT_NE(one.mails[0].find("SUBJECT=\"s1\""), std::string::npos) << one.mails[0];
  EXPECT_NE(one.error_text.find("cookie without a name"), std::string::npos) << one.error_text;
  // The bracket closes the body, so finding it right after the name shows that the pass ran to its
  // end in spite of the two errors before it.
  EXPECT_NE(one.page.find("Alpha]"), std::string::npos) << one.page;
}

// ROWCOUNT gives how many rows of its set were reached: 0 for an empty set, so a choose can
// say "nothing yet" where a loop renders nothing.
TEST_F(RenderDriverTest, RowCountSaysHowManyRowsTheSetReached) {
  // A set counts its first row as reached before any field has read it, hence 1 for "three" ahead
  // of the loop and 3 after it. Reading the count does not advance a set: a body with nothing else
  // in it renders once, and the id read afterwards is still 1. With ROWCOUNT=no and no COLUMN the
  // tag has no source at all, so it is an error.
  const CPageCase kCases[] = {
      {"an empty set", "<P><FIELD RESULT=empty ROWCOUNT=yes></P>", "<P>0</P>"},
      {"a set at its first row, and after a loop through all three",
       "<P><FIELD RESULT=three ROWCOUNT=yes>|<LOOP><FIELD COLUMN=id RESULT=three></LOOP>|"
       "<FIELD RESULT=three ROWCOUNT=yes></P>",
       "<P>1|123|3</P>"},
      {"the default set", "<P><FIELD ROWCOUNT=yes></P>", "<P>1</P>"},
      {"a choose on it",
       "<P><CHOOSE VALUE=\"{FIELD RESULT=empty ROWCOUNT=yes}\" CASE=0 THEN=\"nothing yet\" "
       "ELSE=\"some\"><CHOOSE VALUE=\"{FIELD RESULT=two ROWCOUNT=yes}\" CASE=0 THEN=\"nothing "
       "yet\" ELSE=\"some\"></P>",
       "<P>nothing yetsome</P>"},
      {"a set that is not there gives nothing", "<P>[<FIELD RESULT=nope ROWCOUNT=yes>]</P>",
       "<P>[]</P>"},
      {"only yes asks for it", "<P><FIELD RESULT=three ROWCOUNT=no></P>", "<P></P>", "",
       "<I>no source</I> &lt;FIELD RESULT=three ROWCOUNT=no &gt;"},
      {"a body that reads only the count does not move the set",
       "<P><LOOP><FIELD RESULT=three ROWCOUNT=yes></LOOP><FIELD COLUMN=id RESULT=three></P>",
       "<P>11</P>"},
  };
  ExpectPages(kCases);
}

// The response tag and the redirect leave nothing in the page; the first redirect whose run
// condition holds ends the page there, also inside a loop, and nothing after it runs.
TEST_F(RenderDriverTest, ResponseAndRedirectTagsSetThePagesHeader) {
  // The mails are counted because they show what ran: a NOTIFY after a redirect that applied must
  // not be sent, so its case expects 0, while the redirect that was skipped lets its mail through
  // and expects 1.
  struct Case {
    const char* name;
    const char* text;
    const char* form;
    std::string page;
    int status_code;
    std::string content_type;
    std::string location;
    std::size_t mails;
  };
  // Without a STATUS a redirect gives 303. In the loop over "three" the page ends at "Alpha", the
  // text before the redirect in the first pass, and the location has the value of that same row.
  // The condition compares WHEN with THEN: "no" from the form is not "yes", so that redirect is
  // passed over. Of two response tags the later status replaces the earlier.
  const Case kCases[] = {
      {"a status and a type", "<P><RESPONSE STATUS=201 CONTENTTYPE=\"text/plain\">a</P>", "",
       "<P>a</P>", 201, "text/plain", "", 0},
      {"the last response tag counts", "<RESPONSE STATUS=201><RESPONSE STATUS=202>", "", "", 202,
       "", "", 0},
      {"a redirect ends a loop in its first row",
       "<LOOP><FIELD COLUMN=name RESULT=three>"
       "<REDIRECT LOCATION=\"/r?n={FIELD COLUMN=name RESULT=three}\"></LOOP><NOTIFY SUBJECT=x>",
       "", "Alpha", 303, "", "/r?n=Alpha", 0},
      {"the run condition skips a redirect",
       "<REDIRECT WHEN=\"{FIELD FORMFIELD=go}\" THEN=yes LOCATION=/a><NOTIFY SUBJECT=x>b", "go=no",
       "b", 0, "", "", 1},
      {"a redirect in a loop over an empty set is taken back with the rest of it",
       "<LOOP><FIELD COLUMN=name RESULT=empty><REDIRECT LOCATION=/a></LOOP>b", "", "b", 0, "", "",
       0},
      {"a given status", "<REDIRECT STATUS=308 LOCATION=\"https://example.test/\">", "", "", 308,
       "", "https://example.test/", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CRendered rendered = Render(c.text, c.form);
    EXPECT_EQ(rendered.page, c.page);
    EXPECT_EQ(rendered.error_text, "");
    EXPECT_EQ(rendered.status_code, c.status_code);
    EXPECT_EQ(rendered.content_type, c.content_type);
    EXPECT_EQ(rendered.location, c.location);
    EXPECT_EQ(rendered.mails.size(), c.mails);
  }
  // Refused values are errors and set nothing.
  for (const char* text : {"<RESPONSE STATUS=302>", "<RESPONSE STATUS=abc>",
                           "<RESPONSE CONTENTTYPE=\"text\">", "<REDIRECT STATUS=200 LOCATION=/a>",
                           "<REDIRECT LOCATION=\"mailto:a@example.test\">", "<REDIRECT>"}) {
    // The six texts cover a status that is no number or not one the tag takes, a content type
    // without a subtype, a location that is not for a redirect, and no location at all.
    SCOPED_TRACE(text);
    const CRendered rendered = Render(text);
    // That there is a message is all that is checked here, not its wording; the values below have
    // to be still at their defaults.
    EXPECT_NE(rendered.error_text, "");
    EXPECT_EQ(rendered.status_code, 0);
    EXPECT_EQ(rendered.content_type, "");
    EXPECT_EQ(rendered.location, "");
  }
}

TEST_F(RenderDriverTest, PassResultSaysWhetherAnotherPassWouldFindRows) {
  struct Case {
    const char* name;
    const char* text;
    int expected;
  };
  // The page itself is one pass, even without a loop tag. Reading "three" leaves Beta for a next
  // pass, so the result is 1; "one" is used up, so it is 0. When both are read, the set that ran
  // out decides. With no set that advances there is nothing a further pass could bring, and the
  // result is 0.
  const Case kCases[] = {
      {"a row read and the next one fetched", "<FIELD COLUMN=id RESULT=three>", 1},
      {"the last row read", "<FIELD COLUMN=id RESULT=one>", 0},
      {"no set read", "<P>", 0},
      {"only a set that does not advance", "<FIELD COLUMN=id RESULT=three ADVANCE=no>", 0},
      {"one advancing set runs out", "<FIELD COLUMN=id RESULT=three><FIELD COLUMN=id RESULT=one>",
       0},
      {"a reference in an attribute counts as a read", "<A ID=\"{FIELD COLUMN=id RESULT=two}\">",
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.text).result, c.expected);
  }
}

TEST_F(RenderDriverTest, RenderPassStartsAtTheDocumentsCursor) {
  // This test bypasses Render, which starts a document from its beginning, so it has to make the
  // result sets itself.
  BuildSets();
  CTemplateDoc document = CTemplateDoc::FromText("<A><B><FIELD COLUMN=name RESULT=one><C>");
  // StartElements puts the cursor in front of the first element; the two NextElement calls then
  // take <A> and <B>, and the pass has to begin with the field tag. Both elements go into the same
  // variable because neither is looked at.
  ASSERT_TRUE(document.StartElements());
  CTemplateElement skipped;
  ASSERT_TRUE(document.NextElement(skipped));
  ASSERT_TRUE(document.NextElement(skipped));
  CTemplateDoc output;
  CString error_text;
  // An empty sender will do because the template has no mail tag. The result is 0 as the only row
  // of "one" has been read, and the output starts with "Alpha": the elements before the cursor are
  // not rendered.
  EXPECT_EQ(RenderPass(document, request_, output, error_text, CMailSender()), 0);
  EXPECT_EQ(PageText(output), "Alpha<C>");
}

TEST_F(RenderDriverTest, ChooseTakesTheTextOfTheLastMatchingCaseOrTheDefault) {
  // The cases are compared in order and a later match replaces an earlier one: for the value b,
  // "first" is chosen at CASE=b and then replaced by "second" at CASE=B, as letter case does not
  // count. A CASE needs its THEN directly behind it; with ELSE in between, neither the CASE nor
  // the stray THEN chooses anything. References in the tested value are compared unescaped, so
  // "a&b" from the form equals CASE="a&amp;b", while references in the chosen text are escaped
  // unless they say HTMLESCAPE=no.
  const CPageCase kCases[] = {
      {"two matching cases: the later one",
       "<P><CHOOSE VALUE=b CASE=b THEN=first CASE=a THEN=no CASE=B THEN=second ELSE=d></P>",
       "<P>second</P>"},
      {"a matching case with an empty text: the default",
       "<P><CHOOSE VALUE=a CASE=a THEN=\"\" ELSE=dflt></P>", "<P>dflt</P>"},
      {"no match: the default", "<P><CHOOSE VALUE=z CASE=a THEN=A ELSE=dflt></P>", "<P>dflt</P>"},
      {"no match and no default: nothing", "<P><CHOOSE VALUE=z CASE=a THEN=A></P>", "<P></P>"},
      {"a case as the last attribute chooses nothing", "<P><CHOOSE ELSE=d VALUE=a CASE=a></P>",
       "<P>d</P>"},
      {"the attribute after a case must be its text",
       "<P><CHOOSE VALUE=a CASE=a ELSE=d THEN=x></P>", "<P>d</P>"},
      {"the text is the page's HTML",
       "<P><CHOOSE VALUE=a CASE=a THEN=\"&lt;B&gt;A&lt;/B&gt;\"></P>", "<P><B>A</B></P>"},
      {"a tested value from a column, compared ignoring case",
       "<P><CHOOSE VALUE=\"{FIELD COLUMN=name RESULT=one}\" CASE=ALPHA THEN=yes ELSE=no></P>",
       "<P>yes</P>"},
      {"a tested value from the request",
       "<P><CHOOSE VALUE=\"{FIELD FORMFIELD=c}\" CASE=red "
       "THEN=R CASE=blue THEN=B ELSE=none></P>",
       "<P>B</P>", "c=blue"},
      {"a text from the request", "<P><CHOOSE VALUE=a CASE=a THEN=\"{FIELD FORMFIELD=c}\"></P>",
       "<P>{x}</P>", "c=%7Bx%7D"},
      {"a request value in the text is escaped: it cannot add markup",
       "<P><CHOOSE VALUE=a CASE=a THEN=\"&lt;i&gt;{FIELD FORMFIELD=c}&lt;/i&gt;\"></P>",
       "<P><i>&lt;script&gt;&quot;&amp;&lt;/script&gt;</i></P>",
       "c=%3Cscript%3E%22%26%3C/script%3E"},
      {"in the default text too", "<P><CHOOSE VALUE=a ELSE=\"{FIELD FORMFIELD=c}\"></P>",
       "<P>&lt;b&gt;</P>", "c=%3Cb%3E"},
      {"unless the reference asks for it raw",
       "<P><CHOOSE VALUE=a ELSE=\"{FIELD FORMFIELD=c HTMLESCAPE=no}\"></P>", "<P><b></P>",
       "c=%3Cb%3E"},
      {"the tested value and the cases are compared as sent",
       "<P><CHOOSE VALUE=\"{FIELD FORMFIELD=c}\" CASE=\"a&amp;b\" THEN=yes ELSE=no></P>",
       "<P>yes</P>", "c=a%26b"},
  };
  ExpectPages(kCases);
}

TEST_F(RenderDriverTest, ScriptBlockCopiesUpToItsCommentAndExpandsReferencesInIt) {
  // Before the comment the block is copied as it stands, references included; only the script
  // tag's own attributes and the comment are substituted. The form value "a --><B>injected" ends
  // the comment early: the substituted text is read as elements again and just the first is kept,
  // so the page has "<!-- a -->" and the rest is gone, including the comment's original end.
  const CPageCase kCases[] = {
      {"text before the comment is copied unchanged, references in the comment replaced",
       "<FIELDSCRIPT>var a;<B TITLE=\"{FIELD COLUMN=name RESULT=one}\">"
       "<!-- n = '{FIELD COLUMN=name RESULT=one}'; --></FIELDSCRIPT>",
       "<FIELDSCRIPT>var a;<B TITLE=\"{FIELD COLUMN=name RESULT=one}\">"
       "<!-- n = 'Alpha'; --></FIELDSCRIPT>"},
      {"a column value holding a reference is expanded too",
       "<FIELDSCRIPT><!-- {FIELD COLUMN=ref RESULT=refs} --></P>",
       "<FIELDSCRIPT><!-- Alpha --></P>"},
      {"a request value holding a reference is not",
       "<FIELDSCRIPT><!-- {FIELD FORMFIELD=q} --></P>",
       "<FIELDSCRIPT><!-- {FIELD COLUMN=name RESULT=one} --></P>",
       "q=%7BFIELD+COLUMN%3Dname+RESULT%3Done%7D"},
      {"only the first element of the substituted text is kept",
       "<FIELDSCRIPT><!-- {FIELD FORMFIELD=q} --></P>", "<FIELDSCRIPT><!-- a --></P>",
       "q=a+--%3E%3CB%3Einjected"},
      {"the script tag's own references are replaced",
       "<FIELDSCRIPT SRC=\"{FIELD COLUMN=name RESULT=one}.js\"><!-- --></P>",
       "<FIELDSCRIPT SRC=\"Alpha.js\"><!-- --></P>"},
      {"no comment: the block ends with the page", "<FIELDSCRIPT>a<B>", "<FIELDSCRIPT>a<B>"},
      {"the engine's tags stay out of the page inside a block too",
       "<FIELDSCRIPT><TRANSACTION DATASOURCE=Secret PASSWORD=hunter2>x<!-- --></P>",
       "<FIELDSCRIPT>x<!-- --></P>"},
      {"the repetition stops after 16 rounds",
       "<FIELDSCRIPT><!-- {FIELD COLUMN=v RESULT=grow} "
       "--></P>",
       "<FIELDSCRIPT><!-- xxxxxxxxxxxxxxxx{FIELD COLUMN=v RESULT=grow} --></P>"},
  };
  ExpectPages(kCases);
}

// Each round doubles the references of "fork": unbounded, 16 rounds would make 65536 of them,
// and a value with more references many times that. The rounds stop where the comment would
// grow beyond its bounds; the references left stay as they are.
TEST_F(RenderDriverTest, ScriptRoundsStopBeforeTheCommentOutgrowsItsBounds) {
  // The search goes on one byte after each hit. For the parts counted here, which cannot overlap
  // themselves, that gives the plain number of occurrences.
  const auto count = [](const std::string& page, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = page.find(part); at != std::string::npos; at = page.find(part, at + 1)) {
      ++n;
    }
    return n;
  };
  // 2, 4, ... 128 references: the round after the one that made more than 64 does not run.
  const CRendered fork = Render("<FIELDSCRIPT><!-- {FIELD COLUMN=v RESULT=fork} -->");
  // One reference becomes 2, 4, 8, 16, 32 and 64 in six rounds. 64 is not more than 64, so a
  // seventh round runs and makes 128; now the limit is passed and the references stay in the page
  // as text.
  EXPECT_EQ(count(fork.page, "{FIELD COLUMN=v RESULT=fork}"), 128u);
  // Stopping at the bound is not reported as an error, so the page gives no sign of it other than
  // the references left over.
  EXPECT_EQ(fork.error_text, "");
  // 8000 bytes more each round: the first round's text and 64 KiB at most.
  const CRendered grown = Render("<FIELDSCRIPT><!-- {FIELD COLUMN=v RESULT=long} -->");
  // "long" holds its reference once, so the number of references stays at 1 and it is the length
  // that ends the rounds, not the count.
  EXPECT_EQ(count(grown.page, "{FIELD COLUMN=v RESULT=long}"), 1u);
  // The first round makes 8000 "x" and sets the base. Eight more rounds add 64000 bytes, which is
  // within 65536; a further one would make it 72000. That gives nine rounds. The count is exact
  // because no other "x" occurs in the page.
  EXPECT_EQ(count(grown.page, "x"), 8000u * 9);
}

TEST_F(RenderDriverTest, CookieTagWritesItsMetaElementAndAHeaderLine) {
  struct Case {
    const char* name;
    const char* tag;
    const char* form;
    const char* expected_meta;
    const char* expected_header;  // null: no header line
  };
  // The META element and the header line are expected separately because they differ. The META
  // element has the name, value, domain and path; Secure, HttpOnly, SameSite and the lifetime
  // appear in the header line alone. A tag whose header line is withheld still gets its META
  // element, with the value escaped for the attribute. The words "yes" for SECURE and "url" for
  // ENCODE count in lower case only, while SAMESITE=lax is written out as "Lax".
  const Case kCases[] = {
      {"name and value only", "<SETCOOKIE NAME=user VALUE=42>", "",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"user=42\">", "Set-Cookie: user=42"},
      {"path without domain", "<SETCOOKIE NAME=user VALUE=42 DOMAIN=\"\" PATH=/>", "",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"user=42; path=/\">",
       "Set-Cookie: user=42; Path=/"},
      {"domain, path and secure",
       "<SETCOOKIE name=s value=1 domain=example.org path=/app secure=yes>", "",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"s=1; domain=example.org; path=/app\">",
       "Set-Cookie: s=1; Domain=example.org; Path=/app; Secure"},
      {"secure only when exactly yes", "<SETCOOKIE NAME=s VALUE=1 SECURE=YES>", "",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"s=1\">", "Set-Cookie: s=1"},
      {"an empty value", "<SETCOOKIE NAME=gone>", "",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"gone=\">", "Set-Cookie: gone="},
      {"values from the request arrive as their bytes",
       "<SETCOOKIE NAME=q VALUE=\"{FIELD FORMFIELD=q}\" PATH=\"{FIELD FORMFIELD=p}\">",
       "q=%7Bhi%7D&p=/x", "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"q={hi}; path=/x\">",
       "Set-Cookie: q={hi}; Path=/x"},
      {"a value that would end the tag", "<SETCOOKIE NAME=q VALUE=\"{FIELD FORMFIELD=q}\">",
       "q=a%22%3E%3CSCRIPT%3Ealert(1)%3C/SCRIPT%3E",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"q=a&quot;&gt;&lt;SCRIPT&gt;alert(1)&lt;/"
       "SCRIPT&gt;\">",
       "Set-Cookie: q=a\"><SCRIPT>alert(1)</SCRIPT>"},
      {"a value with a line break gets no header line",
       "<SETCOOKIE NAME=q VALUE=\"{FIELD FORMFIELD=q}\">", "q=1%0D%0ASet-Cookie:+admin%3D1",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"q=1\nSet-Cookie: admin=1\">", nullptr},
      {"a value with a semicolon gets no header line",
       "<SETCOOKIE NAME=q VALUE=\"{FIELD FORMFIELD=q}\">", "q=1%3B+Domain%3Devil.example",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"q=1; Domain=evil.example\">", nullptr},
      {"a name with a control character gets no header line",
       "<SETCOOKIE NAME=\"{FIELD FORMFIELD=n}\" VALUE=1>", "n=a%09b",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"a\tb=1\">", nullptr},
      {"a value's ESC bytes reach the page as they are",
       "<SETCOOKIE NAME=q VALUE=\"{FIELD FORMFIELD=q}\">", "q=%1B%01%1B%02%1B",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"q=\x1B\x01\x1B\x02\x1B\">", nullptr},
      {"HTTPONLY and SAMESITE", "<SETCOOKIE NAME=s VALUE=1 HTTPONLY=yes SAMESITE=lax>", "",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"s=1\">",
       "Set-Cookie: s=1; HttpOnly; SameSite=Lax"},
      {"SAMESITE=None without SECURE=yes is not sent", "<SETCOOKIE NAME=s VALUE=1 SAMESITE=None>",
       "", "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"s=1\">", nullptr},
      {"a MAXAGE that is no number of seconds is not sent",
       "<SETCOOKIE NAME=s VALUE=1 MAXAGE=\"{FIELD FORMFIELD=age}\">", "age=1+day",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"s=1\">", nullptr},
      {"without ENCODE the value goes as it is",
       "<SETCOOKIE NAME=visitor VALUE=\"{FIELD FORMFIELD=v}\">", "v=Carla+%C3%96z",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"visitor=Carla \xC3\x96z\">",
       "Set-Cookie: visitor=Carla \xC3\x96z"},
      {"ENCODE=url: the value the browser keeps, in the META element too",
       "<SETCOOKIE NAME=visitor VALUE=\"{FIELD FORMFIELD=v}\" ENCODE=url>",
       "v=Carla+%C3%96z%3B+x%3D%22y%22",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"visitor=Carla%20%C3%96z%3B%20x%3D%22y%22\">",
       "Set-Cookie: visitor=Carla%20%C3%96z%3B%20x%3D%22y%22"},
      {"only url encodes", "<SETCOOKIE NAME=s VALUE=\"a b\" ENCODE=URL>", "",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"s=a b\">", "Set-Cookie: s=a b"},
      {"a path with a line break gets no header line",
       "<SETCOOKIE NAME=q VALUE=1 PATH=\"{FIELD FORMFIELD=p}\">", "p=/%0AX-Evil:+1",
       "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"q=1; path=/\nX-Evil: 1\">", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The paragraph around the tag shows that the META element stands exactly where the tag stood
    // and that the tag leaves nothing else.
    const CRendered rendered = Render(std::string("<P>") + c.tag + "</P>", c.form);
    EXPECT_EQ(rendered.page, std::string("<P>") + c.expected_meta + "</P>");
    // This holds for the cases without a header line too: withholding the line is silent.
    EXPECT_EQ(rendered.error_text, "");
    // A null pointer turns into an empty list, so these cases check that there is no line at all,
    // not merely that the line is different.
    const std::vector<std::string> expected_headers =
        c.expected_header ? std::vector<std::string>{c.expected_header}
                          : std::vector<std::string>{};
    EXPECT_EQ(rendered.header_lines, expected_headers);
  }
}

// The lifetime's end is the time of the rendering plus MAXAGE.
TEST_F(RenderDriverTest, CookieMaxAgeEndsThatManySecondsAfterThePageWasMade) {
  // The clock is read on both sides of the rendering, since the second may change in between and
  // the exact moment used inside cannot be known.
  const std::time_t before = std::time(nullptr);
  const CRendered rendered =
      Render("<SETCOOKIE NAME=s VALUE=1 PATH=/ MAXAGE=86400 SECURE=yes SAMESITE=None>");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(rendered.header_lines.size(), 1u);
  const std::string& line = rendered.header_lines[0];
  std::vector<std::string> allowed;
  // One line for each second the rendering may have used. With before = 100 and after = 101 the
  // allowed ends are 86500 and 86501; when both readings are the same there is one. The order of
  // the attributes is fixed, as whole lines are compared.
  for (std::time_t t = before; t <= after; ++t) {
    allowed.push_back("Set-Cookie: s=1; Path=/; Max-Age=86400; Expires=" +
                      FormatHttpDate(t + 86400).str() + "; Secure; SameSite=None");
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), line), allowed.end()) << line;
  // The lifetime, Secure and SameSite are missing here for good reason: the META element has only
  // the value and the path.
  EXPECT_EQ(rendered.page, "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"s=1; path=/\">");
}

// A cookie field decodes the value where it says DECODE=url, and only there.
TEST_F(RenderDriverTest, CookieFieldsDecodeWhereTheyAskFor) {
  // Both cookies are stored with their percent signs, as the browser sent them, which is what lets
  // the tag decide. In "visitor", %3C and %3B become "<" and ";". In the page's text the "<" is
  // escaped after the decoding; in an attribute value it stays, as only the double quote has to
  // change there.
  ParseCookieHeader("visitor=Carla%20%C3%96z%3C%3B; plain=a%20b", cookies_);
  const CPageCase kCases[] = {
      {"decoded, then escaped as any cookie value", "<P><FIELD COOKIE=visitor DECODE=url></P>",
       "<P>Carla \xC3\x96z&lt;;</P>"},
      {"in an attribute", "<A TITLE=\"{FIELD COOKIE=visitor DECODE=url}\">",
       "<A TITLE=\"Carla \xC3\x96z<;\">"},
      {"by default as it came", "<P><FIELD COOKIE=plain></P>", "<P>a%20b</P>"},
      {"only url decodes", "<P><FIELD COOKIE=plain DECODE=yes></P>", "<P>a%20b</P>"},
  };
  ExpectPages(kCases);
}

TEST_F(RenderDriverTest, CookieHeaderLinesFollowThePageOrderAndTheLoopsPasses) {
  const CRendered rendered = Render(
      "<P><SETCOOKIE NAME=first VALUE=1><LOOP><SETCOOKIE NAME=\"c{FIELD COLUMN=id "
      "RESULT=two}\" VALUE=\"{FIELD COLUMN=name RESULT=two}\"></LOOP><SETCOOKIE>"
      "<SETCOOKIE NAME=last VALUE=9></P>");
  // The loop gives one line per row, between the line before it and the one after it. The
  // SETCOOKIE without a name adds no line and does not stop the last cookie.
  EXPECT_EQ(rendered.header_lines,
            (std::vector<std::string>{"Set-Cookie: first=1", "Set-Cookie: c1=Alpha",
                                      "Set-Cookie: c2=Beta", "Set-Cookie: last=9"}));
  EXPECT_EQ(rendered.error_text, "<I>cookie without a name</I> &lt;SETCOOKIE &gt;");
}

TEST_F(RenderDriverTest, MailTagsGoToTheSenderWithTheirValuesSubstituted) {
  // The recipient changes with each row while the subject comes from the form and is the same in
  // both mails. In the texts below every attribute has quotes, also those the template wrote
  // without them.
  const CRendered rendered = Render(
      "<P><LOOP><NOTIFY SERVER=mail.test SENDER=a@b.test RECIPIENT=\"{FIELD COLUMN=name "
      "RESULT=two}@c.test\" SUBJECT=\"{FIELD FORMFIELD=s}\"></LOOP></P>",
      "s=Hello+there");
  EXPECT_EQ(rendered.page, "<P></P>");
  EXPECT_EQ(rendered.mails,
            (std::vector<std::string>{"<NOTIFY SERVER=\"mail.test\" SENDER=\"a@b.test\" "
                                      "RECIPIENT=\"Alpha@c.test\" SUBJECT=\"Hello there\">",
                                      "<NOTIFY SERVER=\"mail.test\" SENDER=\"a@b.test\" "
                                      "RECIPIENT=\"Beta@c.test\" SUBJECT=\"Hello there\">"}));
}

// The request driver's sender: the notification mailer itself, over the process runner.
TEST_F(RenderDriverTest, NotificationMailSenderRunsTheMailerForEachMailTag) {
  const CScratchDir scratch;
  // Declared after the scratch folder and therefore destroyed before it, so the process is out of
  // the folder by the time the folder's own object ends.
  const CScopedCurrentDir cwd(scratch.Path());  // where the message files are written
  BuildSets();
  CTemplateDoc document = CTemplateDoc::FromText(
      "<P><LOOP><NOTIFY SERVER=mail.test SENDER=a@b.test RECIPIENT=\"{FIELD COLUMN=name "
      "RESULT=two}@c.test\" SUBJECT=\"{FIELD FORMFIELD=s}\"></LOOP></P>");
  // The braces make the subject look like something the substitution handles, so this also checks
  // that the mailer gets the request's text with neither marks nor changes.
  Form("s=%7BHello%7D+there");
  CFakeProcessRunner runner;
  CTemplateDoc output;
  CString error_text;
  RenderPage(document, request_, output, error_text,
             NotificationMailSender(runner, request_.Strings()));
  // Two rows give two mails, and each mail starts the mailer twice, once for the settings and once
  // to send. The check has to be an ASSERT because the loop below indexes the calls.
  ASSERT_EQ(runner.calls.size(), 4u);
  for (std::size_t mail = 0; mail < 2; ++mail) {
    SCOPED_TRACE(mail);
    // The sending run is the second of each pair: call 1 for the first mail and call 3 for the
    // second.
    const std::vector<std::string>& send = runner.calls[2 * mail + 1];
    // Positions 3 and 7 of the argument list are read next, so its length is fixed first. Another
    // option for the mailer would move them and has to change this test.
    ASSERT_EQ(send.size(), 9u);
    EXPECT_EQ(send[3], "{Hello} there") << "the subject as the request sent it";
    EXPECT_EQ(send[7], mail == 0 ? "Alpha@c.test" : "Beta@c.test");
  }
  EXPECT_EQ(PageText(output), "<P></P>");
  EXPECT_EQ(error_text, "");
}

// The page is kept in runs of text: a large page must come out whole and in order, however its
// elements fall across the runs.
TEST_F(RenderDriverTest, LargePagesComeOutWholeAcrossTheRunsOfText) {
  // The two texts are far apart in size, with single small tags between them, so that pieces of
  // very different length meet the limits of a run. Three rows make a page of more than 720000
  // bytes.
  const std::string big(40000, 'b');
  const std::string huge(200000, 'h');
  std::string small_tags;
  for (int i = 0; i < 20; ++i) small_tags += "<B>";
  // The braces around the field tag are plain text that starts like a reference; they have to come
  // out as written.
  const CRendered rendered = Render("<P><LOOP>" + big + "<I>{<FIELD COLUMN=note RESULT=three>}" +
                                    small_tags + huge + "<B></LOOP></P>");
  std::string expected = "<P>";
  for (const char* note : {"a&lt;b", "c&amp;d", "&quot;e&quot;"}) {
    expected += big + "<I>{" + note + "}" + small_tags + huge + "<B>";
  }
  expected += "</P>";
  EXPECT_EQ(rendered.page, expected);
  // The 20 small tags alone would be 60 elements over the three passes, so a number below 20 is
  // possible only if the text was gathered.
  EXPECT_LT(rendered.output_elements, 20u) << "one element per template element, not runs";
}

// A text larger than a run (a field's value, a tag holding one, a large tag of the template's)
// goes into the page as a piece of its own: in its place among the runs, also in a loop's
// passes, the first of which is held until the loop knows it renders.
TEST_F(RenderDriverTest, TextsLargerThanARunComeOutInTheirPlaces) {
  // The value and the template's own tag use different letters, so a piece that ended up in the
  // wrong place shows in the comparison.
  const std::string value(100000, 'v');
  const std::string tag = "<A HREF=\"" + std::string(100000, 't') + "\">";
  // The same long value is used in four places: as a field and inside an attribute, each of them
  // outside the loop and in its body. The long tag stands directly before and after the loop,
  // where a piece put out too early or too late would change places with what the loop renders.
  const CRendered rendered =
      Render("<P>a<FIELD FORMFIELD=f>b<A HREF=\"{FIELD FORMFIELD=f}\">c" + tag +
                 "<LOOP>(<FIELD COLUMN=name RESULT=three><FIELD FORMFIELD=f>"
                 "<B TITLE=\"{FIELD COLUMN=id RESULT=three}{FIELD FORMFIELD=f}\">)</LOOP>" +
                 tag + "d</P>",
             "f=" + value);
  std::string expected = "<P>a" + value + "b<A HREF=\"" + value + "\">c" + tag;
  int id = 0;
  // Appended piece by piece: g++ 12 at -O3 takes a chain of + that begins with a short text
  // for an overlapping copy (-Wrestrict).
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    expected += '(';
    expected += name;
    expected += value;
    expected += "<B TITLE=\"";
    // The id is raised before it is used, so the rows get 1, 2 and 3, matching the names in the
    // list above.
    expected += std::to_string(++id);
    expected += value;
    expected += "\">)";
  }
  expected += tag + "d</P>";
  EXPECT_EQ(rendered.page, expected);
  EXPECT_EQ(rendered.error_text, "");
}

}  // namespace
