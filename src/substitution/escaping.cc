// Quote doubling, number formats, error texts about elements, and form values in statement
// texts.
#include "substitution/escaping.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "collections/html_escape.h"
#include "collections/inserted_text.h"
#include "errors/failure_record.h"
#include "resources/error_text.h"
#include "resources/resource_strings.h"

namespace {

// A FORMAT comes from the template, and through a field reference in its attribute it can come
// from a request. Width and precision are bounded, so that no format can ask for a huge page;
// what is printed is at most the digits of the number plus these.
constexpr std::size_t kMaxFormatWidth = 64;
constexpr std::size_t kMaxFormatPrecision = 64;

// What a password field shows in an error text, whatever the password is.
constexpr const char kHiddenPassword[] = "********";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWhiteSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Digits as a count, saturating at `limit` (a longer run of digits is no larger number).
std::size_t ReadCount(std::string_view format, std::size_t& i, std::size_t limit) {
  std::size_t value = 0;
  while (i < format.size() && IsDigit(format[i])) {
    value = std::min(limit, value * 10 + static_cast<std::size_t>(format[i] - '0'));
    ++i;
  }
  return value;
}

// A format split around its one floating-point conversion: the text before and after it (with
// "%%" already read as "%"), and the conversion rebuilt from what was read, bounds applied.
struct CFloatFormat {
  CString before;
  CString after;
  std::string conversion;
  bool long_double = false;
};

// Reads one conversion at format[i] (just after its "%"); false when it is not a floating-point
// conversion we print: "*" (an argument that is not there), "$", "n", or any other letter.
bool ReadFloatConversion(std::string_view format, std::size_t& i, CFloatFormat& out) {
  std::string flags;
  while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
    if (flags.find(format[i]) == std::string::npos) flags += format[i];
    ++i;
  }
  std::string conversion = "%" + flags;
  if (i < format.size() && IsDigit(format[i])) {
    conversion += std::to_string(ReadCount(format, i, kMaxFormatWidth));
  }
  if (i < format.size() && format[i] == '.') {
    ++i;
    conversion += '.';
    conversion += std::to_string(ReadCount(format, i, kMaxFormatPrecision));
  }
  if (i < format.size() && (format[i] == 'L' || format[i] == 'l')) {
    // "l" does nothing to a floating-point conversion; "L" asks for a long double.
    out.long_double = format[i] == 'L';
    if (out.long_double) conversion += 'L';
    ++i;
  }
  if (i >= format.size() ||
      std::string_view("fFeEgGaA").find(format[i]) == std::string_view::npos) {
    return false;
  }
  conversion += format[i++];
  out.conversion = std::move(conversion);
  return true;
}

// True when `format` holds exactly one floating-point conversion and otherwise only text and
// "%%".
bool ParseFloatFormat(std::string_view format, CFloatFormat& out) {
  bool found = false;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i++];
    CString& text = found ? out.after : out.before;
    if (c != '%') {
      text += c;
      continue;
    }
    if (i < format.size() && format[i] == '%') {
      text += '%';
      ++i;
      continue;
    }
    if (found || !ReadFloatConversion(format, i, out)) return false;
    found = true;
  }
  return found;
}

// The longest start of `value` that reads as a decimal number (white space skipped first);
// empty when there is none. Only decimal forms: the C library would also take hexadecimal
// numbers, "inf" and "nan".
std::string_view DecimalPrefix(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && IsWhiteSpace(value[i])) ++i;
  const std::size_t start = i;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < value.size() && IsDigit(value[i])) ++i, ++digits;
  if (i < value.size() && value[i] == '.') {
    ++i;
    while (i < value.size() && IsDigit(value[i])) ++i, ++digits;
  }
  if (digits == 0) return std::string_view();
  std::size_t end = i;
  if (i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
    ++i;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
    if (i < value.size() && IsDigit(value[i])) {
      while (i < value.size() && IsDigit(value[i])) ++i;
      end = i;
    }
  }
  return value.substr(start, end - start);
}

// The number a decimal text stands for, 0 for the empty text. The C library wants it
// NUL-terminated: a short one (every value of a price column) is copied to the stack.
template <class CNumber>
CNumber ReadNumber(std::string_view decimal) {
  if (decimal.empty()) return 0;
  char small[64];
  std::string large;
  const char* text = small;
  if (decimal.size() < sizeof(small)) {
    std::memcpy(small, decimal.data(), decimal.size());
    small[decimal.size()] = '\0';
  } else {
    large.assign(decimal);
    text = large.c_str();
  }
  if constexpr (std::is_same_v<CNumber, long double>) {
    return std::strtold(text, nullptr);
  } else {
    return std::strtod(text, nullptr);
  }
}

template <class CNumber>
void AppendNumber(const std::string& conversion, CNumber number, CString& out) {
  char small[128];
  const int length = std::snprintf(small, sizeof(small), conversion.c_str(), number);
  if (length < 0) return;
  const auto size = static_cast<std::size_t>(length);
  if (size < sizeof(small)) {
    out.Append(small, size);
    return;
  }
  // Large numbers in "%f" print all their digits.
  std::string& bytes = out.str();
  const std::size_t old_size = bytes.size();
  bytes.resize(old_size + size + 1);
  std::snprintf(bytes.data() + old_size, size + 1, conversion.c_str(), number);
  bytes.resize(old_size + size);
}

// The element as an error shows it: a password written in the template never reaches an error
// page or the error log.
CString ShownText(const CTemplateElement& element) {
  const CString& password_name = GetResourceString(kResAttrPassword);
  CTagAttribute attribute;
  if (password_name.IsEmpty() || !element.FindAttribute(password_name, attribute)) {
    return element.GetText();
  }
  CTemplateElement copy = element;
  copy.StartAttributes();
  while (copy.NextAttribute(attribute)) {
    if (attribute.GetName().EqualsNoCase(password_name)) {
      copy.SetCurrentAttributeValue(kHiddenPassword);
    }
  }
  return copy.GetText();
}

bool IsPlainNumber(std::string_view value) {
  std::size_t i = 0;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < value.size(); ++i) {
    if (IsDigit(value[i])) {
      ++digits;
    } else if (value[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

}  // namespace

CString DoubleQuotes(std::string_view text) {
  CString out;
  out.str().reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '"' || c == '\'') out += c;
  }
  return out;
}

CString FormatValue(std::string_view value, std::string_view format) {
  return CNumberFormat(format).Format(value);
}

CNumberFormat::CNumberFormat(std::string_view format) {
  if (format == "password") {
    kind_ = Kind::kPassword;
    return;
  }
  CFloatFormat parsed;
  if (!ParseFloatFormat(format, parsed)) return;
  kind_ = Kind::kNumber;
  long_double_ = parsed.long_double;
  before_ = std::move(parsed.before);
  after_ = std::move(parsed.after);
  conversion_ = std::move(parsed.conversion);
}

void CNumberFormat::AppendFormatted(std::string_view value, CString& out) const {
  switch (kind_) {
    case Kind::kUnchanged:
      out += value;
      return;
    case Kind::kPassword:
      out.str().append(value.size(), '*');
      return;
    case Kind::kNumber:
      break;
  }
  const std::string_view number = DecimalPrefix(value);
  out += before_;
  if (long_double_) {
    AppendNumber(conversion_, ReadNumber<long double>(number), out);
  } else {
    AppendNumber(conversion_, ReadNumber<double>(number), out);
  }
  out += after_;
}

void AppendError(std::string_view message, const CTemplateElement& element, CString& error_text,
                 ErrorForm form) {
  CFailureRecord& record = GetFailureRecord();
  CString text = record.LocationPrefix(element);
  text += message;
  // Without a message the element follows the text so far directly, with no separator.
  const bool separate = !text.IsEmpty();
  const bool tag_form = form == ErrorForm::kTag;
  text += tag_form ? " &lt;" : "{";
  const CString shown = ShownText(element);
  // Escaped: after substitution an element can hold request values, and the error page shows
  // the error text as HTML.
  if (shown.Length() > 2) text += HtmlEscape(shown.view().substr(1, shown.Length() - 2));
  text += tag_form ? " &gt;" : "}";
  if (separate) {
    AppendErrorMessage(text, error_text);
  } else {
    error_text += text;
  }
  // For the server log line: where this message came from.
  record.Note(element, text.view());
}

CString QuoteStatementValue(std::string_view value, bool inside_literal) {
  const bool quoted = !inside_literal && !IsPlainNumber(value);
  CString out;
  out.str().reserve(value.size() + 2);
  if (quoted) out += '\'';
  for (const char c : value) {
    out += c;
    if (c == '\'') out += c;
  }
  if (quoted) out += '\'';
  return out;
}

CString QuoteStatementValueAfter(std::string_view statement, std::string_view value,
                                 bool inside_literal) {
  if (inside_literal || !statement.ends_with('-') || !value.starts_with('-')) {
    return QuoteStatementValue(value, inside_literal);
  }
  CString out(" ");
  out += QuoteStatementValue(value, inside_literal);
  return out;
}

CString SubstituteFormValues(const CFormFieldList* fields, std::string_view text) {
  CString out;
  out.str().reserve(text.size());
  bool inside_literal = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    const std::size_t copy_end = open == std::string_view::npos ? text.size() : open;
    for (std::size_t k = i; k < copy_end; ++k) {
      if (text[k] == '\'') inside_literal = !inside_literal;
    }
    out.Append(text.data() + i, copy_end - i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    const std::string_view name = close == std::string_view::npos
                                      ? std::string_view()
                                      : text.substr(open + 1, close - open - 1);
    // A "}" inside a value inserted earlier is data: it cannot end a reference that the
    // statement's own "{" began, or the text between them (the value's opening quote with it)
    // would vanish and the rest of the value would stand outside its literal.
    if (close == std::string_view::npos || HoldsInsertedValue(name)) {
      i = open + 1;
      continue;
    }
    i = close + 1;
    if (name.empty() || fields == nullptr) continue;
    // The name is the template's, in the engine's form; the field's name is its bytes.
    bool found = false;
    const std::optional<CString> value = fields->Lookup(UnmarkInsertedValues(name).view(), found);
    if (value.has_value()) {
      out += MarkInsertedValue(QuoteStatementValueAfter(out.view(), *value, inside_literal));
    }
  }
  return out;
}
