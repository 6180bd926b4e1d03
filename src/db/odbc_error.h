// The return-code test and the diagnostic text of a failed ODBC call.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>

#include "collections/cstring.h"
#include "resources/resource_strings.h"

// True for SQL_SUCCESS and SQL_SUCCESS_WITH_INFO only; SQL_NO_DATA_FOUND is a failure.
inline bool OdbcSucceeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The first diagnostic record of the handles (any may be null), or string 37 of `strings` (the
// calling request's module) with `rc` when there is none, then a space and the context in double
// quotes. Error texts are HTML shown unescaped, so the message and the context are HTML-escaped
// here. `sql_state`, when given, receives the record's SQLSTATE (empty without a record): reading
// the record uses it up, so whoever needs both takes them from this one call.
CString BuildOdbcErrorText(const CResourceStringTable& strings, SQLRETURN rc,
                           std::string_view context, SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt,
                           std::string* sql_state = nullptr);

// `message` and `context` joined as every ODBC error text reads: message, " \"", context, "\"",
// both HTML-escaped.
CString ComposeOdbcErrorText(std::string_view message, std::string_view context);

// String 37 of `strings` with `rc`: as a format when it holds exactly one integer conversion and no
// other directive, otherwise the text with the code appended after a space.
CString FormatReturnCode(const CResourceStringTable& strings, SQLRETURN rc);
