/*
 * Runs the template check over the files named on a command line and reports what it finds.
 * Options are read first, then the string resources are loaded once, and each template is read
 * whole, checked as text and, if asked, has its statements checked against the database. The
 * findings of one file are printed before the next file is read. Two flags gather the severities
 * over all files, and the exit status comes from them at the end.
 */
#include "app/check_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "app/exit_status.h"
#include "check/database_check.h"
#include "check/template_check.h"
#include "collections/regular_file.h"
#include "db/odbc_environment.h"
#include "resources/load_resource_strings.h"
#include "resources/resource_module.h"
#include "template/template_doc.h"

namespace {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 is negative and would pass the test for control
    // characters below.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      // The escape takes six characters and the terminating null, so eight bytes are enough.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* SeverityWord(FindingSeverity severity) {
  return severity == FindingSeverity::kError ? "error" : "warning";
}

// Builds the whole line before writing it. JSON always carries line and column; the text form
// leaves them out when the position is not known: "a.html:3:7: error: ..." against "a.html: error:
// ...".
void Print(std::FILE* out, bool json, std::string_view file, const CFinding& finding) {
  std::string line;
  if (json) {
    line = "{\"file\":" + JsonString(file) + ",\"line\":" + std::to_string(finding.position.line) +
           ",\"column\":" + std::to_string(finding.position.column) + ",\"severity\":\"" +
           SeverityWord(finding.severity) + "\",\"message\":" + JsonString(finding.message) + "}\n";
  } else {
    line = std::string(file) + ":";
    if (finding.position.IsKnown()) {
      line += std::to_string(finding.position.line) + ":" +
              std::to_string(finding.position.column) + ":";
    }
    // The database's diagnostics may span lines: a finding is one.
    std::string message = finding.message;
    // Only the text form needs this, since JsonString escapes control characters instead of
    // replacing them.
    for (char& c : message) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    line += std::string(" ") + SeverityWord(finding.severity) + ": " + message + "\n";
  }
  std::fputs(line.c_str(), out);
}

// The template's bytes, read as the loader reads them: a FIFO or a device is no template.
bool ReadWhole(const std::string& path, std::string& text) {
  CResult<CUniqueFd> opened = OpenRegularFile(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY);
  if (!opened.IsOk()) return false;
  const CUniqueFd fd = std::move(opened).Value();
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    // A signal arrived before any byte was read; the read is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    // The text may already hold part of the file here, so a caller must not use it after false.
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

int RunCheckCommand(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* errors) {
  CString mode("-default");
  bool database = false;
  bool json = false;
  // Index 0 holds "--check" itself.
  std::size_t first = 1;
  for (; first < args.size(); ++first) {
    const std::string_view arg = args[first];
    if (arg == "-default" || arg == "-substitute") {
      mode = CString(arg);
    } else if (arg == "--database") {
      database = true;
    } else if (arg == "--format=json") {
      json = true;
    } else if (arg == "--format=text") {
      json = false;
    } else if (arg.starts_with("-")) {
      // A string_view need not end in a null, so the length is passed along, cut to 64 characters.
      std::fprintf(errors, "tabloom: --check does not know the option %.*s; see tabloom --help\n",
                   static_cast<int>(std::min<std::size_t>(arg.size(), 64)), arg.data());
      return kExitRefused;
    } else {
      // The first argument without a leading dash ends the options; whatever follows is a template
      // path, even "--json".
      break;
    }
  }
  if (first == args.size()) {
    std::fputs("tabloom: --check needs at least one template; see tabloom --help\n", errors);
    return kExitRefused;
  }
  CString failure;
  // A check is a process of its own: its module folder is its environment's.
  CResourceStringTable strings;
  if (LoadResourceStrings(mode, DefaultResourceSearchDirs(std::getenv(kDataDirVariable)), strings,
                          &failure) == 0) {
    std::fprintf(errors, "tabloom: %s\n", failure.c_str());
    return kExitCheckErrors;
  }
  const COdbcEnvironment environment;
  bool any_error = false;
  bool any_warning = false;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string path(args[i]);
    std::string text;
    std::vector<CFinding> findings;
    CTemplateCheck check;
    if (!ReadWhole(path, text)) {
      findings.push_back(CFinding{{}, FindingSeverity::kError, "cannot be opened as a template"});
    } else {
      CCheckPlaces places;
      // A ROOTFILE page is looked for below the template's own folder: the check cannot know
      // the URL the web server maps to the template.
      places.document_root = std::filesystem::path(path).parent_path().string();
      // Assigned as a whole string: g++ 12 at -O3 takes the copy of a literal into an empty
      // string for an overlapping one (-Wrestrict).
      if (places.document_root.empty()) places.document_root = std::string(1, '.');
      check = CheckTemplateText(strings, text, places);
      findings = check.findings;
      if (database) {
        std::vector<CFinding> more = CheckStatements(strings, check, environment);
        findings.insert(findings.end(), more.begin(), more.end());
        // The database findings were appended after the template's own. Sorting by line, then
        // column, merges them, and a stable sort keeps the template's finding first where both
        // share a position.
        std::stable_sort(
            findings.begin(), findings.end(), [](const CFinding& a, const CFinding& b) {
              return a.position.line != b.position.line ? a.position.line < b.position.line
                                                        : a.position.column < b.position.column;
            });
      }
    }
    for (const CFinding& finding : findings) {
      Print(out, json, path, finding);
      (finding.severity == FindingSeverity::kError ? any_error : any_warning) = true;
    }
  }
  std::fflush(out);
  // One error in any template outranks all warnings.
  if (any_error) return kExitCheckErrors;
  return any_warning ? kExitCheckWarnings : kExitCheckClean;
}
