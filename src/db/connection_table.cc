/*
 * Walks the table's data sources and joins their error texts into one string, encoding each before
 * it is appended.
 */
#include "db/connection_table.h"

#include "collections/inserted_text.h"
#include "resources/error_text.h"

CString CConnectionTable::CollectErrorTexts(std::string_view separator) const {
  CString joined;
  ForEachObject([&](const CDataSource& data_source) {
    const CString text = data_source.GetErrorText();
    // Leaves only this visit, so a data source without an error adds no separator.
    if (text.IsEmpty()) return;
    AppendErrorMessage(separator, EncodeOuterText(text).view(), joined);
  });
  return joined;
}
