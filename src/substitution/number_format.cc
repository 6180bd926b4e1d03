// FORMAT: a value printed through one floating-point conversion, or hidden as a password.
#include "substitution/number_format.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace {

// A FORMAT comes from the template, and through a field reference in its attribute it can come
// from a request. Width and precision are bounded, so that no format can ask for a huge page;
// what is printed is at most the digits of the number plus these.
constexpr std::size_t kMaxFormatWidth = 64;
constexpr std::size_t kMaxFormatPrecision = 64;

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

// "%f" or "%.Nf" alone (no flags, no width, not long double) as printf prints `decimal`, through
// the standard library's exact conversions, which print the same bytes as printf in the C
// locale the program runs in (the test holds them to it) at a fraction of its cost: a price
// column's field prints every row so. False, with nothing appended, for any text the exact
// reading does not take whole (a leading "+", no digits, out of range): the C library reads
// those.
bool AppendFixed(std::string_view decimal, int precision, CString& out) {
  const char* first = decimal.data();
  const char* const last = first + decimal.size();
  if (first == last || *first == '+') return false;
  double number = 0;
  const std::from_chars_result read = std::from_chars(first, last, number);
  if (read.ec != std::errc() || read.ptr != last) return false;
  char small[128];
  const std::to_chars_result written =
      std::to_chars(small, small + sizeof small, number, std::chars_format::fixed, precision);
  if (written.ec != std::errc()) return false;
  out.Append(small, static_cast<std::size_t>(written.ptr - small));
  return true;
}

}  // namespace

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
  if (conversion_ == "%f") fixed_precision_ = 6;
  if (!long_double_ && conversion_.size() > 3 && conversion_.starts_with("%.") &&
      conversion_.ends_with('f') &&
      conversion_.find_first_not_of("0123456789", 2) == conversion_.size() - 1) {
    fixed_precision_ = std::stoi(conversion_.substr(2));
  }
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
  if (fixed_precision_ >= 0 && AppendFixed(number, fixed_precision_, out)) {
    // printed
  } else if (long_double_) {
    AppendNumber(conversion_, ReadNumber<long double>(number), out);
  } else {
    AppendNumber(conversion_, ReadNumber<double>(number), out);
  }
  out += after_;
}
