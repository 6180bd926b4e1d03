// Field substitution: one resolution of a field for both forms (the field tag and the brace
// reference), and the scan of texts for references.
#include "render/field_substitution.h"

#include <sql.h>

#include <optional>
#include <utility>

#include "cgi/command_line_fields.h"
#include "collections/html_escape.h"
#include "collections/inserted_text.h"
#include "render/escaping.h"
#include "resources/resource_strings.h"
#include "template/char_stream.h"
#include "template/tokenizer.h"

namespace {

// A set whose first fetch found no row has no current row to read: asking the driver would
// fail and put that failure in place of the set's "no row" text and code, by which the
// template's error page is chosen.
const CString* ReadColumnValue(CStatement& set, std::string_view column) {
  if (set.GetErrorCode() == SQL_NO_DATA) return nullptr;
  return set.GetColumnValue(column);
}

constexpr const char kCookieAttribute[] = "COOKIE";
constexpr const char kFormatAttribute[] = "FORMAT";
constexpr const char kFormatPassword[] = "password";

enum class FieldResult {
  kNothing,        // no text (an error, or a set that is not there)
  kColumnValue,    // a column value: the database's data, read again by later scans
  kInsertedValue,  // a form field, batch pair or cookie: data that no later scan may read
  kKeptReference,  // the reference stays as written
};

struct CResolvedField {
  FieldResult result = FieldResult::kNothing;
  CString text;
};

// An attribute value that names something (a column, a set, a field, a cookie). It may hold a
// value inserted into it earlier; the name is that value's real bytes.
CString NameAttribute(const CTemplateElement& field, std::string_view attribute) {
  CString value = field.GetAttributeValue(attribute);
  if (MayHoldInsertMarks(value)) return UnmarkInsertedValues(value);
  return value;
}

// A form field, batch pair or cookie value with the field's format, and escaped where it goes
// into a page as HTML. A password format counts the value's own bytes, not those of its
// escaped form.
CString FinishInsertedValue(const CString& value, const CString& format, bool escape) {
  if (format == kFormatPassword) return FormatValue(value, format);
  if (!escape) return format.IsEmpty() ? value : FormatValue(value, format);
  const CString escaped = HtmlEscape(value);
  return format.IsEmpty() ? escaped : FormatValue(escaped, format);
}

// Resolves one field. `escape_inserted`: a form field, batch pair or cookie value is HTML-escaped
// unless the field's escape attribute is "no" (the field tag, which writes into the page).
CResolvedField ResolveField(const CTemplateElement& field, CStatementTable& results,
                            const CFormFieldList* fields, const CNameValueArray& cookies,
                            CString& error_text, ErrorForm form, bool keep_column_refs,
                            bool escape_inserted, int& row_used) {
  const CString format = field.GetAttributeValue(kFormatAttribute);
  // Empty reads as the defaults "yes" and "no", which are what these two tests give.
  const bool escaping = field.GetAttributeValue(GetResourceString(kResAttrEscapeHtml)) != "no";
  const bool quoting = field.GetAttributeValue(GetResourceString(kResAttrDoubleQuotes)) == "yes";

  const CString column = NameAttribute(field, GetResourceString(kResAttrColumn));
  if (!column.IsEmpty()) {
    if (keep_column_refs) return {FieldResult::kKeptReference, CString()};
    const CString set_name = NameAttribute(field, GetResourceString(kResAttrResult));
    CStatement* set = results.GetNamedObject(set_name);
    if (set == nullptr) return {};
    row_used = 1;
    CUsedRowTable& used_rows = GetUsedRowTable();
    const CString* raw = used_rows.Count() > 0 ? used_rows.GetValue(set_name, column) : nullptr;
    const bool from_table = raw != nullptr;
    if (!from_table) raw = ReadColumnValue(*set, column);
    CString value;
    if (escaping || quoting) {
      // An absent value reads as the empty text here, so it is present afterwards.
      const std::string_view plain = raw != nullptr ? raw->view() : std::string_view();
      value = escaping ? HtmlEscape(plain) : CString(plain);
      if (quoting) value = DoubleQuotes(value);
    } else if (raw == nullptr) {
      AppendError(GetResourceString(kResMsgNoColumnValue), field, error_text, form);
      return {};
    } else {
      value = *raw;
    }
    if (!format.IsEmpty()) value = FormatValue(value, format);
    if (!from_table) {
      used_rows.Add(set_name, NameAttribute(field, GetResourceString(kResAttrAdvance)), set);
    }
    return {FieldResult::kColumnValue, std::move(value)};
  }

  const CString form_name = NameAttribute(field, GetResourceString(kResAttrFormField));
  const bool escape = escape_inserted && escaping;
  if (!form_name.IsEmpty()) {
    CString value;
    if (!g_cmdLineFields.LookupValue(form_name, value)) {
      bool found = false;
      std::optional<CString> field_value;
      if (fields != nullptr) field_value = fields->Lookup(form_name, found);
      if (!found) {
        AppendError(GetResourceString(kResMsgNoFormField), field, error_text, form);
        return {};
      }
      if (!field_value.has_value()) return {FieldResult::kInsertedValue, CString()};
      value = std::move(*field_value);
    }
    return {FieldResult::kInsertedValue, FinishInsertedValue(value, format, escape)};
  }

  const CString cookie_name = NameAttribute(field, kCookieAttribute);
  if (!cookie_name.IsEmpty()) {
    const std::optional<CString> value = cookies.DuplicateValue(cookie_name);
    if (!value.has_value()) return {FieldResult::kInsertedValue, CString()};
    return {FieldResult::kInsertedValue, FinishInsertedValue(*value, format, escape)};
  }

  AppendError(GetResourceString(kResMsgNoSource), field, error_text, form);
  return {};
}

// The element a brace reference stands for: its inside read as a tag.
CTemplateElement ReadReference(std::string_view inner) {
  CString tag("<");
  tag += inner;
  tag += '>';
  CCharStream stream(tag.view());
  CTemplateElement element;
  ReadElement(stream, element);
  return element;
}

}  // namespace

void CUsedRowTable::Reset() { entries_.clear(); }

const CString* CUsedRowTable::GetValue(std::string_view set_name, std::string_view column) const {
  for (const CEntry& entry : entries_) {
    if (entry.set_name.view() == set_name) return ReadColumnValue(*entry.set, column);
  }
  return nullptr;
}

void CUsedRowTable::Add(std::string_view set_name, std::string_view advance_flag, CStatement* set) {
  entries_.push_back(CEntry{CString(set_name), CString(advance_flag), set});
}

CUsedRowTable& GetUsedRowTable() {
  static CUsedRowTable table;
  return table;
}

CString SubstituteFields(std::string_view text, CStatementTable& results,
                         const CFormFieldList* fields, const CNameValueArray& cookies,
                         CString& error_text, int keep_column_refs, int& ok, int& row_used,
                         int statement_mode) {
  ok = 1;
  const CString& field_name = GetResourceString(kResTagField);
  CString out;
  out.str().reserve(text.size());
  // In a statement text: whether the next value lands inside a single-quoted literal. Only
  // apostrophes of the text itself count; an inserted value's own are doubled or paired.
  bool inside_literal = false;
  const auto copy = [&](std::string_view piece) {
    if (statement_mode == kStatementText) {
      for (const char c : piece) inside_literal = inside_literal != (c == '\'');
    }
    out += piece;
  };
  const auto statement_value = [&](const CString& value) {
    return QuoteStatementValueAfter(out.view(), value, inside_literal);
  };

  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) {
      copy(text.substr(pos));
      break;
    }
    std::size_t word_end = text.find_first_of(" }", open + 1);
    if (word_end == std::string_view::npos) word_end = text.size();
    if (!EqualsIgnoreCase(text.substr(open + 1, word_end - open - 1), field_name)) {
      copy(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    copy(text.substr(pos, open - pos));
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) {
      copy(text.substr(open));
      break;
    }
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    // A reference never spans a value inserted earlier: its "}" is data, and so would be the
    // attributes the reference read from it.
    if (HoldsInsertedValue(inner)) {
      copy("{");
      pos = open + 1;
      continue;
    }
    CResolvedField field =
        ResolveField(ReadReference(inner), results, fields, cookies, error_text, ErrorForm::kBrace,
                     keep_column_refs != 0, statement_mode == kPageText, row_used);
    switch (field.result) {
      case FieldResult::kNothing:
        break;
      case FieldResult::kKeptReference:
        copy(text.substr(open, close + 1 - open));
        break;
      case FieldResult::kColumnValue:
        out += statement_mode == kStatementText ? statement_value(field.text) : field.text;
        break;
      case FieldResult::kInsertedValue:
        out += MarkInsertedValue(statement_mode == kStatementText ? statement_value(field.text)
                                                                  : field.text);
        break;
    }
    pos = close + 1;
  }
  return out;
}

int TextKindOf(const CTemplateElement& element, const CTagAttribute& attribute) {
  const std::string_view tag = element.GetTagNameView();
  const CString& name = attribute.GetName();
  if (EqualsIgnoreCase(tag, GetResourceString(kResTagQuery))) {
    return name.EqualsNoCase(GetResourceString(kResAttrSql)) ? kStatementText : kAttributeText;
  }
  if (EqualsIgnoreCase(tag, GetResourceString(kResTagChoose)) &&
      (name.EqualsNoCase(GetResourceString(kResAttrChooseText)) ||
       name.EqualsNoCase(GetResourceString(kResAttrChooseDefault)))) {
    return kPageText;
  }
  return kAttributeText;
}

int SubstituteAttributes(CTemplateElement& element, CStatementTable& results,
                         const CFormFieldList* fields, const CNameValueArray& cookies,
                         CString& error_text, int& row_used) {
  if (!element.HasBraceAttributes()) return 1;
  CTagAttribute attribute;
  element.StartAttributes();
  while (element.NextAttribute(attribute)) {
    if (!attribute.HasBrace()) continue;
    const int statement_mode = TextKindOf(element, attribute);
    int ok = 0;
    element.SetCurrentAttributeValue(SubstituteFields(attribute.GetValue(), results, fields,
                                                      cookies, error_text, 0, ok, row_used,
                                                      statement_mode));
  }
  return 1;
}

void RenderFieldTag(const CTemplateElement& element, CStatementTable& results,
                    const CFormFieldList* fields, const CNameValueArray& cookies,
                    CTemplateDoc& output, CString& error_text, int& row_used) {
  CResolvedField field = ResolveField(element, results, fields, cookies, error_text,
                                      ErrorForm::kTag, false, true, row_used);
  switch (field.result) {
    case FieldResult::kNothing:
    case FieldResult::kKeptReference:  // never: references are kept in brace form only
      return;
    case FieldResult::kColumnValue:
      output.AppendElement(CTemplateElement(field.text));
      return;
    case FieldResult::kInsertedValue:
      output.AppendElement(CTemplateElement(MarkInsertedValue(field.text)));
      return;
  }
}
