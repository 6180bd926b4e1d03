// Rendering errors about an element, written into the error text.
#include "substitution/element_error.h"

#include "collections/html_escape.h"
#include "errors/failure_record.h"
#include "resources/error_text.h"
#include "resources/resource_strings.h"

namespace {

// What a password field shows in an error text, whatever the password is.
constexpr const char kHiddenPassword[] = "********";

// The element as an error shows it: a password written in the template never reaches an error
// page or the error log.
CString ShownText(const CResourceStringTable& strings, const CTemplateElement& element) {
  const CString& password_name = strings.Get(kResAttrPassword);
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

}  // namespace

void AppendError(const CResourceStringTable& strings, std::string_view message,
                 const CTemplateElement& element, CFailureRecord& failures, CString& error_text,
                 ErrorForm form) {
  CString text = failures.LocationPrefix(element);
  text += message;
  // Without a message the element follows the text so far directly, with no separator.
  const bool separate = !text.IsEmpty();
  const bool tag_form = form == ErrorForm::kTag;
  text += tag_form ? " &lt;" : "{";
  const CString shown = ShownText(strings, element);
  // Escaped: after substitution an element can hold request values, and the error page shows
  // the error text as HTML.
  if (shown.Length() > 2) text += HtmlEscape(shown.view().substr(1, shown.Length() - 2));
  text += tag_form ? " &gt;" : "}";
  if (separate) {
    AppendErrorMessage(strings.Get(kResSeparator).view(), text, error_text);
  } else {
    error_text += text;
  }
  // For the server log line: where this message came from.
  failures.Note(element, text.view());
}
