// Fuzzes field substitution (page and statement mode, column references kept or not), the
// substitution of form values into statement texts, and FormatValue.
//
// Input: sections separated by 0x1F: the mode byte and the text, a query string of form
// fields, a cookie header, batch pairs ("name=value&..."), a format, a value for the format.
//
// What every caller relies on: a request's values never become references. The form fields
// also hold "zz", whose value alone carries the byte 0xFE; a run with the request's values is
// compared with a run where every value that is not empty is "x". What a value holds never
// makes a reference (its marks stand where it stands, whatever its bytes), so "zz" may be read
// with the request's values only where it is read with the plain ones. (Whether a value is
// empty may change how the template's own text reads: "{" + value + "{zz}" reads "{zz}" only
// when the value is not empty, as a "{" without its "}" is dropped. Both runs agree on that.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/cookie_parser.h"
#include "cgi/form_field_list.h"
#include "collections/inserted_text.h"
#include "db/statement_table.h"
#include "request/request.h"
#include "resources/resource_strings.h"
#include "substitution/field_substitution.h"
#include "substitution/number_format.h"
#include "substitution/sql_quoting.h"
#include "support/percent_encoded.h"

namespace {

constexpr char kSectionEnd = '\x1F';
constexpr char kSentinelByte = '\xFE';
constexpr char kSentinelField[] = "&zz=%FE%FE";

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> Sections(std::string_view input) {
  std::vector<std::string_view> sections;
  for (;;) {
    const std::size_t end = input.find(kSectionEnd);
    sections.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  sections.resize(6);
  return sections;
}

bool Holds(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

struct CRun {
  CString first;   // one substitution of the text
  CString second;  // a second one over its result
  CString form_values;
};

CRun Substitute(std::string_view text, CRequest& request, int keep_column_refs,
                int statement_mode) {
  CString error_text;
  int ok = 0;
  int row_used = 0;
  CRun run;
  run.first =
      SubstituteFields(text, request, error_text, keep_column_refs, ok, row_used, statement_mode);
  Check(ok == 1 && row_used == 0);
  run.second = SubstituteFields(run.first, request, error_text, keep_column_refs, ok, row_used,
                                statement_mode);
  run.form_values = SubstituteFormValues(request.form.get(), run.first);
  return run;
}

std::size_t CountBraces(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += c == '{' ? 1 : 0;
  return count;
}

void CheckFormat(std::string_view format, std::string_view value) {
  const CString result = FormatValue(value, format);
  if (format == "password") {
    Check(result.view() == std::string(value.size(), '*'));
  } else if (!Holds(format, '%')) {
    Check(result.view() == value);
  } else {
    // The number's digits (a long double in "%f" has up to 4,933), bounded width and precision.
    Check(result.Length() <= std::max(value.size(), format.size() + 5100));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool kStrings = [] {
    SetResourceString(kResSeparator, "<BR>");
    SetResourceString(kResTagQuery, "QUERY");
    SetResourceString(kResTagField, "FIELD");
    SetResourceString(kResAttrSql, "SQL");
    SetResourceString(kResAttrResult, "RESULT");
    SetResourceString(kResAttrPassword, "PASSWORD");
    SetResourceString(kResAttrColumn, "COLUMN");
    SetResourceString(kResAttrFormField, "FORMFIELD");
    SetResourceString(kResMsgNoSource, "no source");
    SetResourceString(kResMsgNoColumnValue, "no column value");
    SetResourceString(kResMsgNoFormField, "no form field");
    SetResourceString(kResAttrAdvance, "ADVANCE");
    SetResourceString(kResAttrEscapeHtml, "HTMLESCAPE");
    SetResourceString(kResAttrDoubleQuotes, "DOUBLEQUOTES");
    return true;
  }();
  (void)kStrings;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> sections = Sections(input);
  std::string_view text = sections[0];
  const int mode = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  if (!text.empty()) text.remove_prefix(1);
  const int keep_column_refs = mode & 1;
  const int statement_mode = (mode >> 1) & 1;

  const std::string form_text = std::string(sections[1].substr(0, sections[1].find('\0')));
  CRequest request;
  request.form = std::make_unique<CFormFieldList>(form_text + kSentinelField);
  const CFormFieldList& fields = *request.form;
  CNameValueArray& cookies = request.cookies;
  ParseCookieHeader(sections[2], cookies);
  std::string_view pairs = sections[3];
  while (!pairs.empty()) {
    const std::string_view pair = pairs.substr(0, pairs.find('&'));
    pairs.remove_prefix(std::min(pairs.size(), pair.size() + 1));
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) {
      request.command_line_fields.AddPair(pair.substr(0, equals), pair.substr(equals + 1));
    }
  }

  // The same names, every value that is not empty replaced by "x".
  std::string names;
  bool values_hold_sentinel =
      Holds(sections[2], kSentinelByte) || Holds(sections[3], kSentinelByte);
  for (std::size_t i = 0; i + 1 < fields.Size(); ++i) {  // the last slot is "zz"
    const CNameValuePair& pair = fields.At(i);
    if (pair.HasValue() && Holds(*pair.Value(), kSentinelByte)) values_hold_sentinel = true;
    if (!pair.HasName()) continue;
    names += PercentEncoded(*pair.Name());
    names += pair.HasValue() && !pair.Value()->IsEmpty() ? "=x&" : "&";
  }
  CRequest plain;
  plain.form = std::make_unique<CFormFieldList>(names + std::string(kSentinelField).substr(1));
  for (std::size_t i = 0; i < cookies.Size(); ++i) {
    const CNameValuePair& cookie = cookies.At(i);
    if (cookie.HasName())
      plain.cookies.AddPair(cookie.Name()->view(), cookie.HasValue() ? "x" : "");
  }
  for (std::size_t i = 0; i < request.command_line_fields.Size(); ++i) {
    const CNameValuePair& pair = request.command_line_fields.At(i);
    if (pair.HasName()) {
      plain.command_line_fields.AddPair(pair.Name()->view(), pair.HasValue() ? "x" : "");
    }
  }

  // The text as the template loader gives it: in the engine's form, which gives back its bytes.
  const CString engine_text = EncodeOuterText(text);
  Check(UnmarkInsertedValues(engine_text).view() == text);
  Check(MarkEncodedValue(engine_text.view()) == MarkInsertedValue(text));
  const CRun actual = Substitute(engine_text.view(), request, keep_column_refs, statement_mode);
  const CRun empty = Substitute(engine_text.view(), plain, keep_column_refs, statement_mode);
  // Without a reference the text leaves as it came, whatever bytes it holds.
  if (!Holds(text, '{')) Check(UnmarkInsertedValues(actual.first).view() == text);

  // Every real brace of a result is one of the text's own; none survives the engine's
  // substitution of form values.
  Check(CountBraces(actual.first) <= CountBraces(text));
  Check(CountBraces(actual.second) <= CountBraces(text));
  Check(CountBraces(actual.form_values) == 0);
  Check(UnmarkInsertedValues(MarkInsertedValue(text)).view() == text);

  // The template itself may reach "zz", also by a numeric reference to the byte.
  const bool text_may_name_sentinel =
      Holds(text, kSentinelByte) || text.find("&#") != std::string_view::npos;
  if (!values_hold_sentinel && !text_may_name_sentinel) {
    Check(!Holds(actual.first, kSentinelByte) || Holds(empty.first, kSentinelByte));
    Check(!Holds(actual.second, kSentinelByte) || Holds(empty.second, kSentinelByte));
    Check(!Holds(actual.form_values, kSentinelByte) || Holds(empty.form_values, kSentinelByte));
  }

  CheckFormat(sections[4], sections[5]);
  CheckFormat(text, sections[1]);
  return 0;
}
