// The percent-encoding that lets a cookie hold any bytes: a cookie's value may not hold a
// space, a ";", a quote, a comma, a backslash, a control byte or a byte above 126, and a
// browser drops or cuts one that does. The cookie tag encodes, a field's decode attribute
// decodes.
#pragma once

#include <string_view>

#include "collections/cstring.h"

// Every byte other than a letter, a digit, "-", ".", "_" and "~" written as "%" and two
// capital hexadecimal digits, as a script's encodeURIComponent writes more than these.
CString PercentEncodeCookieValue(std::string_view value);
// "%" and two hexadecimal digits become that byte; every other byte stays, "+" as well. A
// decoded zero byte ends the value, as in a form field.
CString PercentDecodeCookieValue(std::string_view value);
