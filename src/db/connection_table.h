// CConnectionTable: the request's data sources by the name the template gave (exact, letter
// case counts; the empty name is the default entry).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "collections/cstring.h"
#include "collections/named_object_map.h"
#include "db/data_source.h"

class CConnectionTable : public CNamedObjectMap<CDataSource> {
 public:
  // The error texts of the data sources that have one, in walk order (named entries, then
  // the default entry), joined by resource string 1; empty when none has an error. In the
  // engine's form (collections/inserted_text.h): a diagnostic may quote any database bytes.
  CString CollectErrorTexts(std::string_view separator) const;

  // Keeps a data source that was unlinked from the table (that of a committed transaction
  // block) alive until the table goes: the block's result sets still read rows through its
  // connection while the page is rendered, and its lock stays held. Kept data sources are
  // neither found by name nor walked.
  void KeepUnlinked(std::unique_ptr<CDataSource> data_source) {
    if (data_source) unlinked_.push_back(std::move(data_source));
  }
  std::size_t UnlinkedCount() const { return unlinked_.size(); }

 private:
  std::vector<std::unique_ptr<CDataSource>> unlinked_;
};
