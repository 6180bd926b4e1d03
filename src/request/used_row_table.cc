/*
 * Keeps entries in the order added and searches them from the front.
 */
#include "request/used_row_table.h"

void CUsedRowTable::Reset() { entries_.clear(); }

const CString* CUsedRowTable::GetValue(std::string_view set_name, std::string_view column) const {
  for (const CEntry& entry : entries_) {
    // The first match decides: if its set lacks the column, later entries of that name are not
    // tried.
    if (entry.set_name.view() == set_name) return entry.set->GetColumnValue(column);
  }
  return nullptr;
}

bool CUsedRowTable::HasEntry(std::string_view set_name) const {
  for (const CEntry& entry : entries_) {
    if (entry.set_name.view() == set_name) return true;
  }
  return false;
}

// Duplicates are not checked.
void CUsedRowTable::Add(std::string_view set_name, std::string_view advance_flag, CStatement* set) {
  entries_.push_back(CEntry{CString(set_name), CString(advance_flag), set});
}
