// Fuzzes the reading of statement texts per database and session (ReadSqlSegments) and the
// quoting of values into them (QuoteStatementValues).
//
// Input: one byte of session rules (family in the low two bits, then backslash escapes,
// ANSI_QUOTES, a character set hiding backslashes, UTF-8), then sections separated by 0x1F:
// the template's text, where each 0x1E is the place of the next value, then the values.
//
// The properties: the segments of any text cover it, in order, without gaps. A quoted statement
// reads as the same statement with inert values in the same places ("x"; a number or the empty
// value itself):
// the same segments of the same kinds, each closed where the other is, every segment outside a
// literal byte for byte the same, so no value changed the reading outside its own literal. And
// a value is never refused for ending its literal unless the text has a literal without an
// escape: every other literal, and code, has a form for any value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql_text.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckCovers(std::string_view text, const std::vector<CSqlSegment>& segments) {
  std::size_t at = 0;
  for (const CSqlSegment& segment : segments) {
    Check(segment.begin == at && segment.end > segment.begin);
    at = segment.end;
  }
  Check(at == text.size());
}

bool IsLiteral(CSqlSegmentKind kind) {
  return kind == CSqlSegmentKind::kString || kind == CSqlSegmentKind::kRawString;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CSqlDialect dialect;
  dialect.family = static_cast<CSqlFamily>(data[0] & 3);
  dialect.backslash_escapes = (data[0] & 4) != 0;
  dialect.ansi_quotes = (data[0] & 8) != 0;
  dialect.backslash_in_characters = (data[0] & 16) != 0;
  dialect.utf8 = (data[0] & 32) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string_view> sections;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find('\x1F', start);
    sections.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  CheckCovers(sections[0], ReadSqlSegments(sections[0], dialect));

  CStatementParts parts;
  CStatementParts inert;
  std::size_t next = 1;
  for (const char c : sections[0]) {
    if (c != '\x1E') {
      parts.text += c;
      continue;
    }
    const std::string value = next < sections.size() ? std::string(sections[next]) : "";
    parts.values.push_back({value, parts.text.size(), parts.values.size()});
    inert.values.push_back({value.empty() || IsPlainSqlNumber(value) ? value : "x",
                            parts.text.size(), inert.values.size()});
    ++next;
  }
  inert.text = parts.text;

  std::string sql;
  std::size_t refused = 0;
  CSqlRefusal why = CSqlRefusal::kNone;
  if (!QuoteStatementValues(parts, dialect, sql, refused, why)) {
    Check(refused < parts.values.size() && why != CSqlRefusal::kNone);
    if (why == CSqlRefusal::kEndsItsLiteral) {
      // The text as it reads with the values apart from their neighbours.
      std::string probe;
      std::size_t copied = 0;
      for (const CStatementValue& value : parts.values) {
        probe.append(parts.text, copied, value.offset - copied);
        probe += ' ';
        copied = value.offset;
      }
      probe.append(parts.text, copied, std::string::npos);
      bool raw = false;
      for (const CSqlSegment& segment : ReadSqlSegments(probe, dialect)) {
        raw = raw || segment.kind == CSqlSegmentKind::kRawString;
      }
      Check(raw);
    }
    return 0;
  }
  std::string inert_sql;
  Check(QuoteStatementValues(inert, dialect, inert_sql, refused, why));
  const std::vector<CSqlSegment> real = ReadSqlSegments(sql, dialect);
  const std::vector<CSqlSegment> plain = ReadSqlSegments(inert_sql, dialect);
  CheckCovers(sql, real);
  Check(real.size() == plain.size());
  for (std::size_t i = 0; i < real.size(); ++i) {
    Check(real[i].kind == plain[i].kind && real[i].closed == plain[i].closed);
    if (IsLiteral(real[i].kind)) continue;
    Check(std::string_view(sql).substr(real[i].begin, real[i].end - real[i].begin) ==
          std::string_view(inert_sql).substr(plain[i].begin, plain[i].end - plain[i].begin));
  }
  return 0;
}
