#include "db/connection_table.h"

#include "resources/resource_strings.h"

CString CConnectionTable::CollectErrorTexts() const {
  CString joined;
  ForEachObject([&](const CDataSource& data_source) {
    const CString text = data_source.GetErrorText();
    if (text.IsEmpty()) return;
    if (!joined.IsEmpty()) joined += GetResourceString(kResSeparator);
    joined += text;
  });
  return joined;
}
