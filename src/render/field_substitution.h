// Field substitution: resolving field tags and brace references to column values of the
// current rows, form fields (batch pairs first) and cookies.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "cgi/form_field_list.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"
#include "db/statement.h"
#include "db/statement_table.h"
#include "template/template_doc.h"
#include "template/template_element.h"

// Which result sets the fields of the running render pass have read, so that later fields of
// the same set name read the same row and the render driver can advance those sets at the end
// of the pass. One table for the process (GetUsedRowTable), reset by the renderer.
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
  void Add(std::string_view set_name, std::string_view advance_flag, CStatement* set);

  std::size_t Count() const { return entries_.size(); }
  const std::vector<CEntry>& Entries() const { return entries_; }

 private:
  std::vector<CEntry> entries_;
};

CUsedRowTable& GetUsedRowTable();

// Where the values of a text go, SubstituteFields' last argument: into an attribute value as
// they are; into a statement text, quoted for their place; or into the page as text of its own
// (a choose tag's texts), where a form field, batch pair or cookie is HTML-escaped as a field
// tag writes it, since a visitor's value must not add markup to the page.
constexpr int kAttributeText = 0;
constexpr int kStatementText = 1;
constexpr int kPageText = 2;

// Returns `text` with every field reference replaced. `ok` is set to 1; `row_used` to 1 when a
// column field finds its set. With `keep_column_refs` nonzero, references naming a column stay
// as written. `statement_mode` is one of the three above. Values of form fields, batch pairs and
// cookies are inserted marked (collections/inserted_text.h), column values as they are; a
// reference never spans a value inserted earlier.
CString SubstituteFields(std::string_view text, CStatementTable& results,
                         const CFormFieldList* fields, const CNameValueArray& cookies,
                         CString& error_text, int keep_column_refs, int& ok, int& row_used,
                         int statement_mode = kAttributeText);
// The kind of text (kAttributeText, kStatementText, kPageText) of `attribute`'s value in
// `element`: a query's statement text, a choose tag's case texts and default text, or any other
// attribute value.
int TextKindOf(const CTemplateElement& element, const CTagAttribute& attribute);
// Substitutes the attribute values of `element` that held "{"; always returns 1.
int SubstituteAttributes(CTemplateElement& element, CStatementTable& results,
                         const CFormFieldList* fields, const CNameValueArray& cookies,
                         CString& error_text, int& row_used);
// Resolves a field tag and appends its value to `output` as a text element, or an error. Values
// of every source are HTML-escaped unless the escape attribute is "no"; request values marked.
void RenderFieldTag(const CTemplateElement& element, CStatementTable& results,
                    const CFormFieldList* fields, const CNameValueArray& cookies,
                    CTemplateDoc& output, CString& error_text, int& row_used);
