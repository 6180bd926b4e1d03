// Field substitution: resolving field tags and brace references to column values of the
// current rows, form fields (batch pairs first) and cookies, all of them the request's
// (CRequest): its result sets, batch pairs, form, cookies and used-row table.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "cgi/form_field_list.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"
#include "db/sql_text.h"
#include "db/statement.h"
#include "db/statement_table.h"
#include "request/request.h"
#include "resources/resource_strings.h"
#include "substitution/escape_modes.h"
#include "substitution/number_format.h"
#include "template/template_doc.h"
#include "template/template_element.h"

// What a field's attributes say (its source, names, escape and quote flags, format), read in
// one walk over them. Nothing a render pass does changes it while the attribute values hold no
// reference, so the render driver reads a loop body's field tags once per loop, not once per
// row. It also remembers where it found its column last, so that a loop's rows look up neither
// the set's name nor the column's.
class CFieldDescription {
 public:
  CFieldDescription(const CResourceStringTable& strings, const CTemplateElement& field);

  // The names with the marks of values inserted into them removed: a name is that value's
  // real bytes.
  const CString& GetColumn() const { return column_; }
  const CString& GetSetName() const { return set_name_; }
  const CString& GetAdvanceFlag() const { return advance_flag_; }
  const CString& GetFormField() const { return form_field_; }
  const CString& GetCookie() const { return cookie_; }
  // Of a repeated form field: the index attribute as written (empty: the first value), and
  // whether the join attribute asks for every value with its text between them.
  const CString& GetFormIndex() const { return form_index_; }
  const CString& GetJoin() const { return join_; }
  // The FORMAT attribute as read (the empty format when there is none).
  const CNumberFormat& GetFormat() const { return format_; }
  // Empty escape and quote attributes read as their defaults "yes" and "no".
  bool IsEscaping() const { return escaping_; }
  bool IsQuoting() const { return quoting_; }
  // The row count attribute is "yes": the field gives how many rows of its set were reached.
  bool IsRowCount() const { return row_count_; }
  // The decode attribute is "url": a cookie's value is percent-decoded.
  bool IsDecodingUrl() const { return decoding_url_; }
  // The mode the escape attribute names (url, json, csv, js); none when it is absent or empty,
  // and then the HTML escape attribute decides. A value that names no mode is an error of the
  // field (HasUnknownEscapeMode).
  const std::optional<EscapeMode>& GetEscapeMode() const { return escape_mode_; }
  bool HasUnknownEscapeMode() const { return unknown_escape_mode_; }
  void SetEscapeMode(EscapeMode mode) { escape_mode_ = mode; }

  // The set `results` names by GetSetName(), null when there is none.
  CStatement* FindSet(CStatementTable& results) const {
    if (&results != found_in_) {
      found_in_ = &results;
      found_set_ = results.GetNamedObject(set_name_);
      column_set_ = nullptr;
    }
    return found_set_;
  }
  // GetColumn()'s index in `set` (CStatement::FindColumn).
  int FindColumn(const CStatement& set) const {
    if (&set != column_set_) {
      column_set_ = &set;
      column_index_ = set.FindColumn(column_);
    }
    return column_index_;
  }

 private:
  CString column_;
  CString set_name_;
  CString advance_flag_;
  CString form_field_;
  CString cookie_;
  CString form_index_;
  CString join_;
  CNumberFormat format_;
  bool escaping_ = true;
  bool quoting_ = false;
  bool row_count_ = false;
  bool decoding_url_ = false;
  std::optional<EscapeMode> escape_mode_;
  bool unknown_escape_mode_ = false;
  // The last lookups. A statement table does not change while a page is rendered, nor do a
  // statement's columns.
  mutable const CStatementTable* found_in_ = nullptr;
  mutable CStatement* found_set_ = nullptr;
  mutable const CStatement* column_set_ = nullptr;
  mutable int column_index_ = -1;
};

// Where the values of a text go, SubstituteFields' last argument: into an attribute value as
// they are; into a statement text, quoted for their place; or into the page as text of its own
// (a choose tag's texts), where a form field, batch pair or cookie is HTML-escaped as a field
// tag writes it, since a visitor's value must not add markup to the page.
constexpr int kAttributeText = 0;
constexpr int kStatementText = 1;
constexpr int kPageText = 2;
// A redirect's location: a reference's value is URL-encoded unless it names its own escape mode
// or says HTMLESCAPE=no, so that a value cannot add a query, a path or a second URL to it.
constexpr int kLocationText = 3;

// Whether the "{" at `open` in `text` begins a field reference: the field tag's name follows it,
// up to a blank, a "}" or the end.
bool StartsFieldReference(const CResourceStringTable& strings, std::string_view text,
                          std::size_t open);
// Returns `text` with every field reference replaced. `ok` is set to 1; `row_used` to 1 when a
// column field finds its set. With `keep_column_refs` nonzero, references naming a column stay
// as written. `statement_mode` is one of the three above. `text` and the result are in the
// engine's form (collections/inserted_text.h): values of form fields, batch pairs and cookies
// are inserted marked, column values with only their ESC bytes written as marks, so that their
// references are read by a later substitution; a reference never spans a value inserted
// earlier.
CString SubstituteFields(std::string_view text, CRequest& request, CString& error_text,
                         int keep_column_refs, int& ok, int& row_used,
                         int statement_mode = kAttributeText);
// The kind of text (kAttributeText, kStatementText, kPageText) of `attribute`'s value in
// `element`: a query's statement text, a choose tag's case texts and default text, a redirect's
// location, or any other attribute value.
int TextKindOf(const CResourceStringTable& strings, const CTemplateElement& element,
               const CTagAttribute& attribute);
// The value of the attribute that resource string `attribute_id` names, with inserted values
// turned back into their bytes: names, credentials, run conditions and mail fields are compared
// and passed on with the bytes the request sent.
CString UnmarkedAttributeValue(const CResourceStringTable& strings, const CTemplateElement& element,
                               int attribute_id);
// Whether `element` is the tag that resource string `tag_id` names (in any case).
bool HasTag(const CResourceStringTable& strings, const CTemplateElement& element, int tag_id);
// What SubstituteAttributeValues does with a query's statement text: quotes its values as a
// statement text, substitutes it as any attribute value, or leaves it as written (for
// SubstituteStatementFields, once the data source is known).
constexpr int kStatementTextQuoted = 0;
constexpr int kStatementTextAsAttribute = 1;
constexpr int kStatementTextKept = 2;
// Substitutes the attribute values of `element` that held "{", each in the text kind of its
// attribute (TextKindOf), a statement text as `statement_text` says, column references kept
// where `keep_column_refs` says so.
void SubstituteAttributeValues(CTemplateElement& element, CRequest& request, CString& error_text,
                               int keep_column_refs, int statement_text, int& row_used);
// The statement text of a query with its field references ({FIELD …}) and its form-value
// references ({name}) resolved, their values kept apart from the template's own text, for
// QuoteStatementValues (db/sql_text.h) once the session's rules are known. Each value's
// `reference` indexes `references`, which receives the references as written. A form-value
// reference is read in the template's text only: a value never forms or ends one. Errors of
// resolution go to `error_text` as SubstituteFields reports them.
CStatementParts SubstituteStatementFields(std::string_view text, CRequest& request,
                                          CString& error_text, int& row_used,
                                          std::vector<CString>& references);
// SubstituteAttributeValues with every reference resolved, statement texts as such; always
// returns 1.
int SubstituteAttributes(CTemplateElement& element, CRequest& request, CString& error_text,
                         int& row_used);
// Resolves a field tag and appends its value to `output` as a text element, or an error. Values
// of every source are written in the escape mode the field names, else HTML-escaped unless the
// HTML escape attribute is "no"; request values marked.
void RenderFieldTag(const CTemplateElement& element, CRequest& request, CTemplateDoc& output,
                    CString& error_text, int& row_used);
// RenderFieldTag for a field tag read before (`field` describes `element`): the value's text is
// appended to `page_text`, where RenderFieldTag would have appended an element holding it.
void AppendFieldTagText(const CFieldDescription& field, const CTemplateElement& element,
                        CRequest& request, CString& page_text, CString& error_text, int& row_used);
