#include "db/statement_table.h"

#include "resources/resource_strings.h"

CString CStatementTable::CollectErrorTexts(std::int16_t* error_code) const {
  CString joined;
  ForEachObject([&](const CStatement& statement) {
    const CString text = statement.GetErrorText();
    if (text.IsEmpty()) return;
    if (!joined.IsEmpty()) joined += GetResourceString(kResSeparator);
    joined += text;
    *error_code = statement.GetErrorCode();
  });
  return joined;
}
