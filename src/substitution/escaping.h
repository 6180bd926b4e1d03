// Small text operations the renderer and the engine share: quote doubling, the FORMAT of
// fields, rendering errors into the error text, and form values entering statement texts.
// (HtmlEscape lives in collections/html_escape.h, AppendErrorMessage in
// resources/error_text.h: lower layers use them too.)
#pragma once

#include <string>
#include <string_view>

#include "cgi/form_field_list.h"
#include "collections/cstring.h"
#include "template/template_element.h"

// How an error shows the element it is about: as the tag (" &lt;" ... " &gt;") or as the
// brace reference ("{" ... "}").
enum class ErrorForm { kTag, kBrace };

// Each double quote written twice, each apostrophe written twice.
CString DoubleQuotes(std::string_view text);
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
  CString before_;          // text before the conversion, "%%" read as "%"
  CString after_;           // and after it
  std::string conversion_;  // rebuilt from what was read, bounds applied
};
// AppendErrorMessage(message), then the element's text between the marks of `form`, HTML-escaped,
// with the value of every password attribute (resource string 20) shown as "********".
void AppendError(std::string_view message, const CTemplateElement& element, CString& error_text,
                 ErrorForm form);
// The form in which a value enters a statement text.
CString QuoteStatementValue(std::string_view value, bool inside_literal);
// QuoteStatementValue's form of `value` as it goes after `statement`, the statement text so far:
// outside a literal, a negative number right after the statement's own "-" gets a space before
// it, since "--" starts a comment that would hide the rest of the statement.
CString QuoteStatementValueAfter(std::string_view statement, std::string_view value,
                                 bool inside_literal);
// Each {name} of a statement text replaced by the form field's value, quoted for its place and
// marked as an inserted value (collections/inserted_text.h); values inserted earlier are data.
// `fields` may be null (no form fields): every reference is then dropped.
CString SubstituteFormValues(const CFormFieldList* fields, std::string_view text);
