/*
 * Joins the failed statements' texts in one walk; with none it returns an empty string, the code
 * untouched.
 */
#include "db/statement_table.h"

#include "resources/error_text.h"

CString CStatementTable::CollectErrorTexts(std::int16_t* error_code) const {
  CString joined;
  ForEachObject([&](const CStatement& statement) {
    const CString text = statement.GetErrorText();
    if (text.IsEmpty()) return;
    AppendErrorMessage(text, joined);
    *error_code = statement.GetErrorCode();
  });
  return joined;
}
