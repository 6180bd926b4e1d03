// Checks arbitrary bytes as a template (tabloom --check without the database) and holds the
// check to what its output promises: every finding names a place inside the template (a line
// it has, a column of that line, or line 0 for the file), in template order, with a message of
// one line; the statements it hands the database check hold no field reference.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check/template_check.h"
#include "collections/cstring.h"
#include "resources/load_resource_strings.h"
#include "resources/resource_module.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The shipped module, found beside the program.
  static CResourceStringTable module;
  static const bool loaded =
      LoadResourceStrings(CString("-default"),
                          DefaultResourceSearchDirs(std::getenv(kDataDirVariable)), module) == 1;
  Check(loaded);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> line_lengths{0};
  for (const char c : text) {
    if (c == '\n') {
      line_lengths.push_back(0);
    } else {
      ++line_lengths.back();
    }
  }
  const CTemplateCheck check =
      CheckTemplateText(module, text, CCheckPlaces{"/nonexistent", "/nonexistent"});
  CSourcePosition previous{0, 0};
  for (const CFinding& finding : check.findings) {
    const CSourcePosition& at = finding.position;
    if (at.line != 0) {
      Check(at.line <= line_lengths.size());
      Check(at.column >= 1 && at.column <= line_lengths[at.line - 1] + 1);
    }
    Check(at.line > previous.line || (at.line == previous.line && at.column >= previous.column));
    previous = at;
    Check(!finding.message.empty());
    Check(std::none_of(finding.message.begin(), finding.message.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }));
  }
  for (const CCheckedStatement& statement : check.statements) {
    Check(!statement.sql.empty() && statement.sql.find('{') == std::string::npos);
    Check(!statement.data_source.empty());
  }
  return 0;
}
