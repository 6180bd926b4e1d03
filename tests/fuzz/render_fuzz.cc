// Fuzzes the render driver over whole templates as a request runs them: the attribute
// substitution pass, the operation engine on a fixed SQLite database, then the renderer with a
// mail sender that only counts. The template is built from the input, piece by piece (text,
// loops, field tags and references, choose, cookies, scripts, queries and transaction blocks
// from a fixed list of statements, mail tags), with a query string and a cookie header after it.
//
// Input: template pieces, then 0x1F, the query string, 0x1F, the cookie header. Each piece is
// one byte saying what it is, then the bytes it takes (see AppendPiece).
//
// What every request relies on, checked on each input:
// - rendering ends: every loop body starts with a mail tag of the harness's own, so the mail
//   sender sees every pass; more passes than the template's loops and the database's rows
//   allow abort at once, in the pass that exceeds them;
// - the page is bounded by the template and the data: at most the bound of PageBound;
// - no data source lock is left held once the request's tables are gone.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/cookie_parser.h"
#include "cgi/form_field_list.h"
#include "db/connection_table.h"
#include "db/data_source.h"
#include "db/named_lock.h"
#include "db/odbc_environment.h"
#include "db/statement.h"
#include "db/statement_table.h"
#include "engine/operations.h"
#include "engine/substitution_pass.h"
#include "render/render_driver.h"
#include "request/request.h"
#include "resources/load_resource_strings.h"
#include "resources/resource_module.h"
#include "resources/resource_strings.h"
#include "substitution/field_substitution.h"
#include "template/template_doc.h"

namespace {

constexpr char kSectionEnd = '\x1F';
constexpr char kSqliteDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
// The mail tag the harness puts at the start of every loop body, to count the passes.
constexpr char kPassMarker[] = "<NOTIFY SUBJECT=\"pass\">";
// The most rows any statement of kStatements returns (t50).
constexpr std::size_t kMaxRowsPerStatement = 50;
// What a FORMAT can print for one value at most: the digits of the largest long double, a
// precision and a width of 64.
constexpr std::size_t kMaxFormattedBytes = 5200;

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "render_fuzz: %s\n", what);
  std::abort();
}

// The fixed database: every value the statements can return, and references among them that
// re-create themselves ("grow"), multiply ("fork") or reach form fields.
const char* const kSchema[] = {
    "CREATE TABLE t3 (n INTEGER, s VARCHAR(64))",
    "INSERT INTO t3 VALUES (1, 'one'), (2, '<b>&\"two\"</b>'), (3, 'it''s {x}')",
    "CREATE TABLE t1 (n INTEGER, s VARCHAR(64))",
    "INSERT INTO t1 VALUES (7, 'single')",
    "CREATE TABLE t0 (n INTEGER, s VARCHAR(64))",
    "CREATE TABLE t50 (n INTEGER, s VARCHAR(64))",
    "WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 50) "
    "INSERT INTO t50 SELECT k, 'row ' || k FROM c",
    "CREATE TABLE refs (id INTEGER, v VARCHAR(200))",
    "INSERT INTO refs VALUES (1, '{FIELD COLUMN=s RESULT=r1}'), "
    "(2, 'x{FIELD COLUMN=v RESULT=r2}'), "
    "(3, '{FIELD COLUMN=v RESULT=r3}{FIELD COLUMN=v RESULT=r3}{FIELD COLUMN=v RESULT=r3}'), "
    "(4, '{FIELD FORMFIELD=f}{FIELD COOKIE=c}'), (5, '{FIELD COLUMN=v HTMLESCAPE=no}')",
    "CREATE TABLE nums (x VARCHAR(60))",
    "INSERT INTO nums VALUES ('3.14159'), ('-0'), ('1e308'), "
    "('999999999999999999999999999999999999999999999999999999999'), ('abc'), ('')",
};

// The statements a query piece can run: rows, no row (code 100), errors, form values.
const char* const kStatements[] = {
    "SELECT n, s FROM t3",
    "SELECT n, s FROM t1",
    "SELECT n, s FROM t0",
    "SELECT n, s FROM t50 ORDER BY n",
    "SELECT v FROM refs ORDER BY id",
    "SELECT v FROM refs WHERE id = 3",
    "SELECT v FROM refs WHERE id = {FIELD FORMFIELD=f}",
    "SELECT x AS v, x AS s FROM nums",
    "SELECT n, s FROM t3 WHERE s = {FIELD FORMFIELD=f} OR n = {f}",
    "SELECT count(*) AS n, 'x' AS s FROM t50 WHERE n &lt; {FIELD COOKIE=c}",
    "SELECT nothing FROM nowhere",
    "UPDATE t1 SET n = n",
    "SELECT '{x}' AS s, '{FIELD FORMFIELD=f}' AS v",
};
const char* const kResultNames[] = {"r1", "r2", "r3", "r4", "", "items"};
const char* const kColumns[] = {"n", "s", "v", "x", "missing"};
const char* const kFormats[] = {"", "%.2f", "%08.3f", "password", "%64.64Lf", "%e", "%d", "x%%"};

// A lock that only counts: every acquisition must be released by the end of the request.
class CCountingLock final : public CNamedLock {
 public:
  CStatus Acquire(const CString& name, LockMode mode) override {
    ++held_[{name.str(), mode}];
    return CStatus::Ok();
  }
  void Release(const CString& name, LockMode mode) override {
    int& count = held_[{name.str(), mode}];
    Check(count > 0, "a lock released that was not held");
    --count;
  }
  bool NoneHeld() const {
    return std::all_of(held_.begin(), held_.end(),
                       [](const auto& entry) { return entry.second == 0; });
  }

 private:
  std::map<std::pair<std::string, LockMode>, int> held_;
};

// The process's ODBC configuration and database, made once before the first ODBC call: the
// driver manager reads ODBCSYSINI and ODBCINI when the environment is first allocated.
struct CFixture {
  CFixture() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/render-fuzz.XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr, "no scratch folder");
    folder = pattern;
    std::ofstream(folder + "/odbcinst.ini") << "[SQLite3]\nDriver=" << kSqliteDriver << "\n";
    std::ofstream(folder + "/odbc.ini")
        << "[Default]\nDriver=SQLite3\nDatabase=" << folder << "/fixed.db\nTimeout=5000\n";
    ::setenv("ODBCSYSINI", folder.c_str(), 1);
    ::setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
    // The shipped module, found beside the program as a request finds it.
    CString failure;
    Check(LoadResourceStrings("-default", DefaultResourceSearchDirs(std::getenv(kDataDirVariable)),
                              &failure) == 1,
          failure.c_str());

    // Kept connected: the driver manager unloads a driver with its last connection, and
    // loading it again for every input would cost most of the run.
    keep_loaded = std::make_unique<CDataSource>("Default", "", "", environment,
                                                CDataSource::kLockPerStatement, locks);
    CDataSource& setup = *keep_loaded;
    for (const char* sql : kSchema) {
      CStatement statement(setup, sql);
      Check(statement.GetErrorText().IsEmpty(), sql);
    }
    // The largest value a statement can return, and the most references one holds.
    for (const char* sql : {"SELECT s FROM t3", "SELECT s FROM t1", "SELECT s FROM t50",
                            "SELECT v FROM refs", "SELECT x FROM nums"}) {
      CStatement statement(setup, sql);
      do {
        for (const char* column : {"s", "v", "x"}) {
          if (const CString* value = statement.GetColumnValue(column)) {
            // And room for a number of 20 digits beside it.
            largest_value = std::max(largest_value, value->Length() + 20);
            references_per_value = std::max(references_per_value,
                                            static_cast<std::size_t>(std::count(
                                                value->view().begin(), value->view().end(), '{')));
          }
        }
      } while (statement.FetchNextRow() != 0);
    }
  }
  ~CFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string folder;
  CCountingLock locks;
  COdbcEnvironment environment;
  std::unique_ptr<CDataSource> keep_loaded;
  std::size_t largest_value = 0;
  std::size_t references_per_value = 0;
};

CFixture& Fixture() {
  static CFixture fixture;
  return fixture;
}

// Reads the input a byte at a time; past its end every byte is 0.
class CReader {
 public:
  explicit CReader(std::string_view bytes) : bytes_(bytes) {}
  bool AtEnd() const { return pos_ >= bytes_.size(); }
  unsigned char Byte() { return AtEnd() ? 0 : static_cast<unsigned char>(bytes_[pos_++]); }
  std::string_view Take(std::size_t n) {
    const std::string_view taken = bytes_.substr(std::min(pos_, bytes_.size()), n);
    pos_ += taken.size();
    return taken;
  }
  template <class CItem, std::size_t N>
  const CItem& Pick(const CItem (&items)[N]) {
    return items[Byte() % N];
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A field's attributes: a column of a set, a form field or a cookie, with the field options.
std::string FieldAttributes(CReader& in) {
  const unsigned char kind = in.Byte();
  std::string text;
  switch (kind % 4) {
    case 0:
    case 1:
      text = std::string("COLUMN=") + in.Pick(kColumns);
      text += std::string(" RESULT=") + in.Pick(kResultNames);
      break;
    case 2:
      text = "FORMFIELD=f";
      break;
    default:
      text = "COOKIE=c";
      break;
  }
  const unsigned char options = in.Byte();
  if (options & 1) text += " ADVANCE=no";
  if (options & 2) text += " HTMLESCAPE=no";
  if (options & 4) text += " DOUBLEQUOTES=yes";
  if (options & 8) text += std::string(" FORMAT=\"") + in.Pick(kFormats) + "\"";
  return text;
}

std::string Reference(CReader& in) { return "{FIELD " + FieldAttributes(in) + "}"; }

// Raw bytes of the input as template text. A "q" becomes "k": statements come from
// kStatements only, so that the rows a loop can read stay counted.
std::string RawText(CReader& in) {
  std::string text(in.Take(in.Byte() % 64));
  for (char& c : text) {
    if (c == 'q' || c == 'Q') c = 'k';
  }
  return text;
}

std::string Query(CReader& in) {
  std::string text = std::string("<QUERY RESULT=") + in.Pick(kResultNames);
  const unsigned char options = in.Byte();
  if (options & 1) text += " DATASOURCE=Default";
  if (options & 2) text += " DATASOURCE=Nowhere";
  if (options & 4) text += " WHEN=\"{FIELD FORMFIELD=f}\" THEN=\"go\"";
  return text + " SQL=\"" + in.Pick(kStatements) + "\">";
}

// Appends `parts` in order; a part that is a reference or raw text reads the input when its
// turn comes (the operands of one expression would be read in no fixed order).
class CPieceWriter {
 public:
  CPieceWriter(CReader& in, std::string& out) : in_(in), out_(out) {}
  CPieceWriter& Text(std::string_view text) {
    out_ += text;
    return *this;
  }
  CPieceWriter& Ref() {
    out_ += Reference(in_);
    return *this;
  }

 private:
  CReader& in_;
  std::string& out_;
};

void AppendPiece(CReader& in, std::string& out) {
  CPieceWriter write(in, out);
  switch (in.Byte() % 14) {
    case 0:
      out += RawText(in);
      break;
    case 1:
      out += "<LOOP>";
      break;
    case 2:
      out += "</LOOP>";
      break;
    case 3:
      out += "<FIELD " + FieldAttributes(in) + ">";
      break;
    case 4:
      write.Text("<a title=\"").Ref().Text("\" href='").Ref().Text("'>");
      break;
    case 5:
      write.Text("<CHOOSE VALUE=\"").Ref().Text("\" CASE=\"one\" THEN=\"[").Ref();
      write.Text("]\" CASE=\"").Ref().Text("\" THEN=\"&lt;i&gt;\" ELSE=\"").Ref().Text("\">");
      break;
    case 6:
      write.Text("<SETCOOKIE NAME=\"k\" VALUE=\"").Ref().Text("\" PATH=\"").Ref().Text("\">");
      break;
    case 7:
      write.Text("<FIELDSCRIPT><script><!-- var a = \"").Ref().Text("\", b = ").Ref();
      write.Text("; --></script>");
      break;
    case 8:
      out += Query(in);
      break;
    case 9: {
      out += "<TRANSACTION DATASOURCE=Default>";
      const int queries = 1 + in.Byte() % 3;
      for (int i = 0; i < queries; ++i) out += Query(in);
      out += "</TRANSACTION>";
      break;
    }
    case 10:
      write.Text("<NOTIFY SERVER=\"127.0.0.1:9\" SENDER=\"a@b.test\" RECIPIENT=\"").Ref();
      write.Text("\" SUBJECT=\"").Ref().Text("\" MESSAGE=\"").Ref().Text("\">");
      break;
    case 11:
      out += "<DATABASE DATASOURCE=Default USER=u PASSWORD=p>";
      break;
    case 12:
      write.Text("<ERRORPAGE CODE=100 FILE=\"").Ref().Text("\"><ERRORTEXT>");
      break;
    default:
      write.Text("<p class=\"").Ref().Text("\">");
      out += RawText(in);
      out += "</p>";
      break;
  }
}

bool IsTag(const CTemplateElement& element, int id) {
  return EqualsIgnoreCase(element.GetTagNameView(), GetResourceString(id));
}

// The template with the harness's mail tag after every loop tag, so that it starts every loop
// body whatever the pieces made of the loops.
CTemplateDoc WithPassMarkers(const CTemplateDoc& loaded) {
  const CTemplateDoc marker = CTemplateDoc::FromText(kPassMarker);
  CElementList elements;
  for (const CTemplateElement& element : loaded.GetElements()) {
    elements.push_back(element);
    if (IsTag(element, kResTagLoop)) elements.push_back(marker.GetElements().front());
  }
  return CTemplateDoc(elements);
}

struct CShape {
  std::size_t text_bytes = 0;
  std::size_t loops = 0;
  std::size_t queries = 0;
  std::size_t mail_tags = 0;
  std::size_t scripts = 0;
};

CShape ShapeOf(const CTemplateDoc& doc) {
  CShape shape;
  for (const CTemplateElement& element : doc.GetElements()) {
    shape.text_bytes += element.GetText().Length();
    shape.loops += IsTag(element, kResTagLoop) ? 1 : 0;
    shape.queries += IsTag(element, kResTagQuery) ? 1 : 0;
    shape.mail_tags += IsTag(element, kResTagMail) ? 1 : 0;
    shape.scripts += IsTag(element, kResTagScript) ? 1 : 0;
  }
  return shape;
}

// Passes of loop bodies a template can make. A pass that goes on moved a set to its next row,
// and no set is moved back, so all loops together go on at most once per row; each run of a
// loop ends with one more pass, and a loop inside a body runs once per pass of its own loop.
std::size_t PassBound(const CShape& shape) {
  const std::size_t rows = shape.queries * kMaxRowsPerStatement;
  return (shape.loops + 1) * (shape.loops + 1) * (rows + 1);
}

// The page is the template's text once per pass, with each reference (at least 7 bytes:
// "{FIELD}") put in as a value that may be escaped (6 bytes for one) and hold references of
// its own, replaced once more in an ordinary tag; a script comment grows by at most 64 KiB
// after its first round.
std::size_t PageBound(const CShape& shape, std::size_t passes, std::size_t largest_value,
                      std::size_t references_per_value) {
  const std::size_t value = std::max(largest_value, kMaxFormattedBytes);
  const std::size_t per_pass = shape.text_bytes * (1 + 6 * value * (1 + references_per_value)) +
                               shape.scripts * (kMaxScriptGrowthBytes + 6 * value);
  return (passes + 1) * per_pass;
}

std::size_t PageBytes(const CTemplateDoc& page) {
  std::size_t bytes = 0;
  for (const CTemplateElement& element : page.GetElements()) bytes += element.GetText().Length();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CFixture& fixture = Fixture();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first_end = input.find(kSectionEnd);
  const std::string_view pieces = input.substr(0, first_end);
  std::string_view rest =
      first_end == std::string_view::npos ? std::string_view() : input.substr(first_end + 1);
  const std::size_t second_end = rest.find(kSectionEnd);
  const std::string_view query = rest.substr(0, second_end);
  const std::string_view cookie_header =
      second_end == std::string_view::npos ? std::string_view() : rest.substr(second_end + 1);

  std::string text;
  CReader reader(pieces);
  while (!reader.AtEnd()) AppendPiece(reader, text);
  CTemplateDoc template_doc = WithPassMarkers(CTemplateDoc::FromText(text));
  const CShape shape = ShapeOf(template_doc);
  const std::size_t largest_value =
      std::max({fixture.largest_value, query.size(), cookie_header.size()});

  const std::size_t pass_bound = PassBound(shape);
  const std::size_t mail_bound = shape.mail_tags * (pass_bound + 1);
  std::size_t mails = 0;
  const CMailSender count_mails = [&mails, mail_bound](const CTemplateElement&) {
    Check(++mails <= mail_bound, "more passes than the template's loops and rows allow");
  };

  {
    // One request per input, as the driver makes one: nothing of one input reaches the next.
    CRequest request;
    request.form = std::make_unique<CFormFieldList>(query);
    ParseCookieHeader(cookie_header, request.cookies);
    CTemplateDoc first_pass;
    CString error_text;
    template_doc.StartElements();
    RunSubstitutionPass(template_doc, request, first_pass, error_text);
    RunOperations(fixture.environment, template_doc, request, error_text, kTopLevel, nullptr,
                  fixture.locks);
    (void)request.connections.CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view());
    std::int16_t code = 0;
    (void)request.statements.CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view(),
                                               &code);

    CTemplateDoc page;
    RenderPage(first_pass, request, page, error_text, count_mails);
    Check(PageBytes(page) <=
              PageBound(shape, pass_bound, largest_value, fixture.references_per_value),
          "a page larger than its template and data allow");
  }
  Check(fixture.locks.NoneHeld(), "a data source lock left held");
  return 0;
}
