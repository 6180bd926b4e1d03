#include "db/odbc_error.h"

#include <cstdio>
#include <cstring>

#include "collections/html_escape.h"
#include "resources/resource_strings.h"

namespace {

constexpr SQLSMALLINT kMessageBufferBytes = 512;
constexpr std::size_t kFormatBufferBytes = 1024;

// True when `format` holds exactly one %d or %i with optional flags (- + space 0) and width,
// and no other '%' at all (not even %%). Only such a text may reach snprintf: resource modules
// are written by people, and a stray %s or %n in one would read or write through a bogus
// pointer.
bool IsSingleIntegerFormat(std::string_view format) {
  int conversions = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < format.size() && format[j] != '\0' && std::strchr("-+ 0", format[j]) != nullptr) ++j;
    std::size_t width_digits = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      ++j;
      ++width_digits;
    }
    // A width beyond four digits overflows the buffer anyway; refusing it keeps snprintf's
    // result length far from INT_MAX.
    if (width_digits > 4 || j >= format.size() || (format[j] != 'd' && format[j] != 'i')) {
      return false;
    }
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

// Every diagnostic text ends with the context in double quotes.
CString WithQuotedContext(CString text, std::string_view context) {
  text += " \"";
  text += HtmlEscape(context);
  text += '"';
  return text;
}

}  // namespace

CString FormatReturnCode(const CResourceStringTable& strings, SQLRETURN rc) {
  const CString& format = strings.Get(kResFmtReturnCode);
  const int code = rc;
  if (IsSingleIntegerFormat(format.view())) {
    char buffer[kFormatBufferBytes];
    const int n = std::snprintf(buffer, sizeof buffer, format.c_str(), code);
    if (n >= 0) return CString(buffer);
  }
  CString text = format;
  if (!text.IsEmpty()) text += ' ';
  text += std::to_string(code);
  return text;
}

CString ComposeOdbcErrorText(std::string_view message, std::string_view context) {
  return WithQuotedContext(HtmlEscape(message), context);
}

CString BuildOdbcErrorText(const CResourceStringTable& strings, SQLRETURN rc,
                           std::string_view context, SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt,
                           std::string* sql_state) {
  SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
  SQLINTEGER native_error = 0;
  // 511 of 512: the last byte stays NUL whatever the driver writes.
  SQLCHAR message[kMessageBufferBytes] = {};
  SQLSMALLINT message_length = 0;
  (void)SQLError(henv, hdbc, hstmt, state, &native_error, message, kMessageBufferBytes - 1,
                 &message_length);
  if (sql_state != nullptr) {
    sql_state->assign(reinterpret_cast<const char*>(state),
                      strnlen(reinterpret_cast<const char*>(state), SQL_SQLSTATE_SIZE));
  }

  if (message_length > 0) {
    return ComposeOdbcErrorText(reinterpret_cast<const char*>(message), context);
  }
  // Resource string 37 is the system's own HTML: not escaped.
  return WithQuotedContext(FormatReturnCode(strings, rc), context);
}
