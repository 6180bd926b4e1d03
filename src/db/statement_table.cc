/*
 * Walks the request's statements, either to join their error texts into one message or to read
 * their remaining rows into memory.
 */
#include "db/statement_table.h"

#include "collections/inserted_text.h"
#include "resources/error_text.h"

CString CStatementTable::CollectErrorTexts(std::string_view separator,
                                           std::int16_t* error_code) const {
  CString joined;
  ForEachObject([&](const CStatement& statement) {
    const CString text = statement.GetErrorText();
    // Leaves only the lambda: the walk goes on, and *error_code keeps its value.
    if (text.IsEmpty()) return;
    // Each text is encoded before it is joined, so the separator is passed on unencoded.
    AppendErrorMessage(separator, EncodeOuterText(text).view(), joined);
    *error_code = statement.GetErrorCode();
  });
  return joined;
}

void CStatementTable::ReadAllToEnd() {
  ForEachObject([](CStatement& statement) { statement.ReadToEnd(); });
}
