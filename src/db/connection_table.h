// CConnectionTable: the request's data sources by the name the template gave (exact, letter
// case counts; the empty name is the default entry).
#pragma once

#include "collections/cstring.h"
#include "collections/named_object_map.h"
#include "db/data_source.h"

class CConnectionTable : public CNamedObjectMap<CDataSource> {
 public:
  // The error texts of the data sources that have one, in walk order (named entries, then
  // the default entry), joined by resource string 1; empty when none has an error.
  CString CollectErrorTexts() const;
};
