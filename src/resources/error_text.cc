/*
 * Grows the caller's error text message by message.
 */
#include "resources/error_text.h"

#include "resources/resource_strings.h"

void AppendErrorMessage(std::string_view message, CString& error_text) {
  // Checked first, or a separator would be left trailing.
  if (message.empty()) return;
  if (!error_text.IsEmpty()) error_text += GetResourceString(kResSeparator);
  error_text += message;
}
