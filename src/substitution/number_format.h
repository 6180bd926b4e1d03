// The FORMAT of fields: a value read as a decimal number and printed through one floating-point
// conversion, or a password shown as stars.
#pragma once

#include <string>
#include <string_view>

#include "collections/cstring.h"

// "password": one "*" per byte of the value. Otherwise the value read as a decimal number and
// printed with `format`, when it holds exactly one floating-point conversion (flags, width,
// precision, "l" or "L"; other text and "%%" around it), width and precision cut to 64; else the
// value unchanged.
CString FormatValue(std::string_view value, std::string_view format);

// A FORMAT read once, for printing many values with it: FormatValue(value, format) is
// CNumberFormat(format).Format(value). A loop's field prints every row with the same format.
class CNumberFormat {
 public:
  // The empty format: every value unchanged.
  CNumberFormat() = default;
  explicit CNumberFormat(std::string_view format);

  CString Format(std::string_view value) const {
    CString out;
    AppendFormatted(value, out);
    return out;
  }
  // Format(value) appended to `out`.
  void AppendFormatted(std::string_view value, CString& out) const;
  // True when the format prints a value as a number: what it prints then depends only on the
  // value's decimal start, which neither HTML escaping nor quote doubling changes (they touch
  // no byte a decimal number is made of).
  bool PrintsNumber() const { return kind_ == Kind::kNumber; }
  // True for the empty format and for any text that is no format: values stay as they are.
  bool IsUnchanged() const { return kind_ == Kind::kUnchanged; }

 private:
  enum class Kind { kUnchanged, kPassword, kNumber };

  Kind kind_ = Kind::kUnchanged;
  bool long_double_ = false;
  CString before_;            // text before the conversion, "%%" read as "%"
  CString after_;             // and after it
  std::string conversion_;    // rebuilt from what was read, bounds applied
  int fixed_precision_ = -1;  // N for "%.Nf" and 6 for "%f" alone, else -1
};
