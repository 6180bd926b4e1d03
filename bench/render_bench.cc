// Rendering cost per row, in this process: a loop over the rows of a four-column SQLite table
// rendered as an HTML table (four field tags, the values escaped, one number format), beside
// a floor that reads and escapes the same values through CStatement and appends the same bytes
// by hand. A loop body is walked once per row, so its per-row cost is what counts: more plain
// markup in the body must cost about what its bytes cost to copy (no tag is compared, no
// attribute read again), and only an element whose attribute holds a reference is substituted
// again. Prints, for 1,000 and 100,000 rows, the median time per row of several runs.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cgi/form_field_list.h"
#include "collections/html_escape.h"
#include "collections/name_value_array.h"
#include "db/data_source.h"
#include "db/named_lock.h"
#include "db/odbc_environment.h"
#include "db/statement.h"
#include "db/statement_table.h"
#include "render/render_driver.h"
#include "request/request.h"
#include "resources/load_resource_strings.h"
#include "resources/resource_module.h"
#include "substitution/field_substitution.h"
#include "substitution/number_format.h"
#include "template/template_doc.h"

namespace {

constexpr int kTableRows = 100000;
constexpr int kRuns = 7;
constexpr int kExtraElements = 40;

bool Fill(CDataSource& data_source) {
  return RunStatements(
      data_source,
      {
          "create table item (id integer primary key, name text, price real, note text)",
          "insert into item with recursive n(x) as (select 1 union all select x + 1 from n "
          "where x < 100000) select x, 'Item <' || x || '> & co', x / 8.0, "
          "'Ships in \"' || (x % 9) || '\" days' from n",
      });
}

std::string Select(int rows) {
  return "select id, name, price, note from item order by id limit " + std::to_string(rows);
}

const char kRowStart[] = "<TR><TD>";
const char kCellBreak[] = "</TD><TD>";
const char kRowEnd[] = "</TD></TR>\n";

// The floor: every value read through CStatement, escaped and formatted as the field tags do,
// and the row's bytes appended by hand.
std::size_t RenderByHand(CDataSource& data_source, int rows) {
  CStatement statement(data_source, CString(Select(rows)));
  CString page;
  do {
    page += kRowStart;
    page += HtmlEscape(*statement.GetColumnValue("id"));
    page += kCellBreak;
    page += HtmlEscape(*statement.GetColumnValue("name"));
    page += kCellBreak;
    page += FormatValue(HtmlEscape(*statement.GetColumnValue("price")), "%.2f");
    page += kCellBreak;
    page += HtmlEscape(*statement.GetColumnValue("note"));
    page += kRowEnd;
  } while (statement.FetchNextRow() == 1);
  return page.Length();
}

std::string LoopTemplate(const std::string& extra_markup) {
  return "<TABLE><LOOP><TR>" + extra_markup +
         "<TD><FIELD COLUMN=id RESULT=items></TD><TD><FIELD COLUMN=name RESULT=items></TD>"
         "<TD><FIELD COLUMN=price RESULT=items FORMAT=\"%.2f\"></TD>"
         "<TD><FIELD COLUMN=note RESULT=items></TD></TR>\n</LOOP></TABLE>";
}

std::size_t RenderTemplate(CDataSource& data_source, int rows, const std::string& text) {
  CRequest request;
  request.statements.SetNamedObject(
      "items", std::make_unique<CStatement>(data_source, CString(Select(rows))));
  request.form = std::make_unique<CFormFieldList>("");
  CTemplateDoc document = CTemplateDoc::FromText(text);
  CTemplateDoc output;
  CString error_text;
  RenderPage(document, request, output, error_text, CMailSender());
  if (!error_text.IsEmpty()) {
    std::fprintf(stderr, "%s\n", error_text.c_str());
    return 0;
  }
  std::size_t bytes = 0;
  for (const CTemplateElement& element : output.GetElements()) bytes += element.GetText().Length();
  return bytes;
}

struct CCase {
  const char* name;
  std::function<std::size_t(CDataSource&, int)> run;
};

}  // namespace

// With arguments ROWS CASE, runs that one case once (for a profiler).
int main(int argc, char** argv) {
  char pattern[] = "/tmp/tabloom-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  WriteOdbcConfig(folder);
  // The shipped module, found beside the program as a request finds it.
  CString failure;
  if (LoadResourceStrings("-default", DefaultResourceSearchDirs(std::getenv(kDataDirVariable)),
                          &failure) != 1) {
    std::fprintf(stderr, "render_bench: %s\n", failure.c_str());
    return 1;
  }

  std::string plain_markup;
  std::string referencing_markup;
  for (int i = 0; i < kExtraElements / 2; ++i) {
    plain_markup += "<SPAN CLASS=\"c" + std::to_string(i) + "\" TITLE='cell'></SPAN>";
    referencing_markup +=
        "<SPAN CLASS=\"c" + std::to_string(i) + "\" TITLE='{FIELD COLUMN=id RESULT=items}'></SPAN>";
  }
  const CCase kCases[] = {
      {"floor: CStatement, escape, format, append", RenderByHand},
      {"RenderPage, four field tags",
       [](CDataSource& ds, int rows) { return RenderTemplate(ds, rows, LoopTemplate("")); }},
      {"  + 40 plain elements",
       [&](CDataSource& ds, int rows) {
         return RenderTemplate(ds, rows, LoopTemplate(plain_markup));
       }},
      {"  + 40 elements, 20 with a reference",
       [&](CDataSource& ds, int rows) {
         return RenderTemplate(ds, rows, LoopTemplate(referencing_markup));
       }},
  };

  int exit_code = 0;
  {
    const COdbcEnvironment env;
    CNoLock no_lock;
    CDataSource data_source("Default", "", "", env.GetHandle(), CDataSource::kLockPerStatement,
                            no_lock);
    if (env.HasFailed() || !Fill(data_source)) {
      exit_code = 1;
    } else {
      if (argc == 3) {
        const std::size_t which = static_cast<std::size_t>(std::atoi(argv[2]));
        if (which >= std::size(kCases)) return 2;
        return kCases[which].run(data_source, std::atoi(argv[1])) == 0 ? 1 : 0;
      }
      std::printf("render loop over a four-column SQLite table, in process (median of %d runs)\n",
                  kRuns);
      std::printf("%-44s %8s %10s %10s %10s\n", "case", "rows", "ms", "ns/row", "page bytes");
      for (const int rows : {1000, kTableRows}) {
        for (const CCase& c : kCases) {
          std::vector<double> times;
          std::size_t bytes = 0;
          for (int run = 0; run < kRuns; ++run) {
            times.push_back(SecondsOf([&] { bytes = c.run(data_source, rows); }));
          }
          if (bytes == 0) exit_code = 1;
          const double seconds = Median(times);
          std::printf("%-44s %8d %10.2f %10.0f %10zu\n", c.name, rows, seconds * 1e3,
                      seconds * 1e9 / rows, bytes);
        }
      }
    }
  }
  std::filesystem::remove_all(folder);
  return exit_code;
}
