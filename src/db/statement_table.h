// CStatementTable: the request's named result sets, by the name the template gave (exact,
// letter case counts; the empty name is the default entry).
#pragma once

#include <cstdint>
#include <string_view>

#include "collections/cstring.h"
#include "collections/named_object_map.h"
#include "db/statement.h"

class CStatementTable : public CNamedObjectMap<CStatement> {
 public:
  // The error texts of the statements that have one, in walk order, joined by resource
  // string 1. *error_code takes the error code of each such statement in turn (the last one
  // visited decides); it is left alone when no statement has an error. In the engine's form
  // (collections/inserted_text.h): a diagnostic may quote any database bytes.
  CString CollectErrorTexts(std::string_view separator, std::int16_t* error_code) const;
  // CStatement::ReadToEnd for each set: before another statement of the request runs, and
  // once the page is rendered.
  void ReadAllToEnd();
};
