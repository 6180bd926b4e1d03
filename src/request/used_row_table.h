// CUsedRowTable: which result sets the fields of the running render pass have read.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "collections/cstring.h"
#include "db/statement.h"

// Which result sets the fields of the running render pass have read, so that later fields of
// the same set name read the same row and the render driver can advance those sets at the end
// of the pass. One table per request (CRequest), emptied by the renderer at the start of every
// pass, the passes of a loop body included.
class CUsedRowTable {
 public:
  struct CEntry {
    CString set_name;
    CString advance_flag;
    CStatement* set = nullptr;  // not owned
  };

  void Reset();
  // The first entry named exactly `set_name`: that set's value of `column`; null when there is
  // no such entry or column.
  const CString* GetValue(std::string_view set_name, std::string_view column) const;
  // Whether an entry is named exactly `set_name`.
  bool HasEntry(std::string_view set_name) const;
  void Add(std::string_view set_name, std::string_view advance_flag, CStatement* set);
  std::size_t Count() const { return entries_.size(); }
  const std::vector<CEntry>& Entries() const { return entries_; }

 private:
  std::vector<CEntry> entries_;
};
