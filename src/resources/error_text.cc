/*
 * Appends in place; returning early keeps a separator from ending the text.
 */
#include "resources/error_text.h"

void AppendErrorMessage(std::string_view separator, std::string_view message, CString& error_text) {
  if (message.empty()) return;
  if (!error_text.IsEmpty()) error_text += separator;
  error_text += message;
}
