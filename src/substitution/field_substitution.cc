// Field substitution: one resolution of a field for both forms (the field tag and the brace
// reference), and the scan of texts for references.
#include "substitution/field_substitution.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "collections/html_escape.h"
#include "collections/inserted_text.h"
#include "errors/failure_record.h"
#include "resources/resource_strings.h"
#include "substitution/cookie_value.h"
#include "substitution/element_error.h"
#include "substitution/number_format.h"
#include "substitution/sql_quoting.h"
#include "template/char_stream.h"
#include "template/tokenizer.h"

namespace {

constexpr const char kCookieAttribute[] = "COOKIE";
constexpr const char kFormatAttribute[] = "FORMAT";
// The program's own words, as the field's other messages are a module's: the names of the modes
// are not the module's either.
constexpr const char kUnknownEscapeModeMessage[] =
    "The escape mode of this field is not one of url, json, csv and js:";

enum class FieldResult {
  kNothing,        // no text (an error, or a set that is not there)
  kColumnValue,    // a column value: the database's data, read again by later scans
  kInsertedValue,  // a form field, batch pair or cookie: data that no later scan may read
  kKeptReference,  // the reference stays as written
};

// `value` (HTML-escaped where `escape` says so) appended to `out` in the engine's form. A value
// without an ESC byte, nearly every value, is appended as it is escaped, without a copy.
void AppendValueText(std::string_view value, bool escape, CString& out) {
  if (escape) {
    AppendHtmlEscapedOuterText(value, out);
  } else {
    AppendOuterText(value, out);
  }
}

// A form field, batch pair or cookie value with the field's format, and escaped where it goes
// into a page as HTML, appended to `out` in the engine's form (not yet marked). A formatted
// value needs no escaping: a password format counts the value's own bytes, not those of its
// escaped form, and a number's digits come out the same from the escaped text. Neither copies
// a byte of the value, and the format's own text is the template's, in the engine's form.
void AppendInsertedValue(std::string_view value, const CFieldDescription& field, bool escape,
                         CString& out) {
  // A mode the field names applies wherever the value goes: the author asked for it.
  if (const std::optional<EscapeMode>& mode = field.GetEscapeMode(); mode.has_value()) {
    CString formatted;
    if (field.GetFormat().IsUnchanged()) {
      AppendOuterText(Escaped(value, *mode).view(), out);
    } else {
      field.GetFormat().AppendFormatted(value, formatted);
      AppendOuterText(Escaped(UnmarkInsertedValues(formatted), *mode).view(), out);
    }
    return;
  }
  if (field.GetFormat().IsUnchanged()) {
    AppendValueText(value, escape, out);
  } else {
    field.GetFormat().AppendFormatted(value, out);
  }
}

// A value written in an escape mode: quotes doubled when the quote attribute says so, formatted,
// then escaped, so that what the format or the doubling writes is escaped too.
void AppendModeValue(std::string_view plain, const CFieldDescription& field, EscapeMode mode,
                     CString& out) {
  CString value = field.IsQuoting() ? DoubleQuotes(plain) : CString(plain);
  if (!field.GetFormat().IsUnchanged()) {
    CString formatted;
    field.GetFormat().AppendFormatted(value, formatted);
    value = UnmarkInsertedValues(formatted);
  }
  AppendOuterText(Escaped(value, mode).view(), out);
}

// A column value (null: none) as the field shows it, appended to `out` in the engine's form:
// escaped unless the escape attribute is "no", quotes doubled when the quote attribute is
// "yes", then formatted.
void AppendColumnValue(const CString* raw, const CFieldDescription& field, CString& out) {
  // An absent value reads as the empty text here.
  const std::string_view plain = raw != nullptr ? raw->view() : std::string_view();
  const bool formatted = !field.GetFormat().IsUnchanged();
  if (const std::optional<EscapeMode>& mode = field.GetEscapeMode(); mode.has_value()) {
    AppendModeValue(plain, field, *mode, out);
    return;
  }
  if (formatted && field.GetFormat().PrintsNumber()) {
    // A number's digits come out the same from the escaped or doubled text.
    field.GetFormat().AppendFormatted(plain, out);
    return;
  }
  if (!field.IsQuoting() && !formatted) {
    AppendValueText(plain, field.IsEscaping(), out);
    return;
  }
  CString value = field.IsEscaping() ? HtmlEscape(plain) : CString(plain);
  if (field.IsQuoting()) value = DoubleQuotes(value);
  if (formatted) {
    // A password format: no byte of the value is shown.
    field.GetFormat().AppendFormatted(value, out);
  } else {
    AppendOuterText(value, out);
  }
}

// A number of the index attribute: a whole number from 1, nothing else; 0 for anything else.
std::size_t ReadFormIndex(std::string_view text) {
  if (text.empty() || text.size() > 9) return 0;
  std::size_t index = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

// A form field with the index or join attribute: its values are every field of its name, the
// batch pairs' when there is one of the name, else the request's. With an index, that value
// (none past the last: the empty text, as a box left unticked); with a join, every value with
// the join text between them (a field without a value counts as the empty text). False when
// no field has the name, or the index is not a whole number from 1.
bool ResolveRepeatedFormField(const CFieldDescription& field, const CRequest& request,
                              std::optional<CString>& value) {
  const CNameValueArray& batch_pairs = request.command_line_fields;
  const CFormFieldList* fields = request.form.get();
  const std::string_view name = field.GetFormField().view();
  std::vector<std::optional<CString>> values;
  for (std::size_t i = 0; i < batch_pairs.Size(); ++i) {
    const CNameValuePair& pair = batch_pairs.At(i);
    if (pair.IsWhole() && pair.Name()->view() == name) values.emplace_back(*pair.Value());
  }
  if (values.empty() && fields != nullptr) values = fields->LookupAll(name);
  if (values.empty()) return false;
  if (!field.GetFormIndex().IsEmpty()) {
    const std::size_t index = ReadFormIndex(field.GetFormIndex().view());
    if (index == 0) return false;
    if (index <= values.size()) value = std::move(values[index - 1]);
    return true;
  }
  CString joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += field.GetJoin();
    if (values[i].has_value()) joined += *values[i];
  }
  value = std::move(joined);
  return true;
}

// Resolves one field (`element` is the tag or reference it describes) and appends its text to
// `out`. `escape_inserted`: a form field, batch pair or cookie value is HTML-escaped unless the
// field's escape attribute is "no" (the field tag, which writes into the page).
// `location_text`: the value goes into a redirect's location, URL-encoded unless the field
// names its own mode or says HTMLESCAPE=no. `borrowed`, where given, receives the value of a
// form field that would go into `out` byte for byte, as a view of the field list, in place of
// `out` (whose engine's form a statement only unmarks again).
FieldResult ResolveField(const CFieldDescription& field, const CTemplateElement& element,
                         CRequest& request, CString& error_text, ErrorForm form,
                         bool keep_column_refs, bool escape_inserted, int& row_used, CString& out,
                         bool location_text = false,
                         std::optional<std::string_view>* borrowed = nullptr) {
  if (field.HasUnknownEscapeMode()) {
    AppendError(request.Strings(), kUnknownEscapeModeMessage, element, request.failures, error_text,
                form);
    return FieldResult::kNothing;
  }
  if (location_text && !field.GetEscapeMode().has_value()) {
    CFieldDescription in_location = field;
    in_location.SetEscapeMode(field.IsEscaping() ? EscapeMode::kUrl : EscapeMode::kNone);
    return ResolveField(in_location, element, request, error_text, form, keep_column_refs,
                        escape_inserted, row_used, out);
  }
  if (!field.GetColumn().IsEmpty()) {
    if (keep_column_refs) return FieldResult::kKeptReference;
    CStatement* set = field.FindSet(request.statements);
    if (set == nullptr) return FieldResult::kNothing;
    row_used = 1;
    // A set without rows gives the empty text for each of its columns.
    const CString* raw = set->GetColumnValueAt(field.FindColumn(*set));
    if (raw == nullptr && !field.IsEscaping() && !field.IsQuoting() &&
        !field.GetEscapeMode().has_value()) {
      AppendError(request.Strings(), request.Strings().Get(kResMsgNoColumnValue), element,
                  request.failures, error_text, form);
      return FieldResult::kNothing;
    }
    AppendColumnValue(raw, field, out);
    // The set enters the table unless an entry of its name is there and gives the value: a
    // field without a value enters it again, since the table's lookup finds none either. (An
    // entry's set is the one its name finds in `results`: its value would be this one.)
    CUsedRowTable& used_rows = request.used_rows;
    if (raw == nullptr || !used_rows.HasEntry(field.GetSetName())) {
      used_rows.Add(field.GetSetName(), field.GetAdvanceFlag(), set);
    }
    return FieldResult::kColumnValue;
  }

  // Known only once the queries ran, like a column; it reads no row and moves no set.
  if (field.IsRowCount()) {
    if (keep_column_refs) return FieldResult::kKeptReference;
    CStatement* set = field.FindSet(request.statements);
    if (set == nullptr) return FieldResult::kNothing;
    const CString count(std::to_string(set->GetRowsReached()));
    AppendColumnValue(&count, field, out);
    return FieldResult::kColumnValue;
  }

  const bool escape = escape_inserted && field.IsEscaping();
  if (const CString& form_name = field.GetFormField();
      !form_name.IsEmpty() && (!field.GetFormIndex().IsEmpty() || !field.GetJoin().IsEmpty())) {
    std::optional<CString> value;
    if (!ResolveRepeatedFormField(field, request, value)) {
      AppendError(request.Strings(), request.Strings().Get(kResMsgNoFormField), element,
                  request.failures, error_text, form);
      return FieldResult::kNothing;
    }
    if (value.has_value()) AppendInsertedValue(*value, field, escape, out);
    return FieldResult::kInsertedValue;
  }
  if (const CString& form_name = field.GetFormField(); !form_name.IsEmpty()) {
    // A form field's value is read where the list holds it, not copied out: it may be large.
    CString batch_value;
    std::string_view value;
    if (request.command_line_fields.LookupValue(form_name, batch_value)) {
      value = batch_value.view();
    } else {
      bool found = false;
      std::optional<std::string_view> field_value;
      if (request.form != nullptr) field_value = request.form->LookupView(form_name, found);
      if (!found) {
        AppendError(request.Strings(), request.Strings().Get(kResMsgNoFormField), element,
                    request.failures, error_text, form);
        return FieldResult::kNothing;
      }
      if (!field_value.has_value()) return FieldResult::kInsertedValue;
      value = *field_value;
      if (borrowed != nullptr && !escape && !field.GetEscapeMode().has_value() &&
          field.GetFormat().IsUnchanged()) {
        *borrowed = value;
        return FieldResult::kInsertedValue;
      }
    }
    AppendInsertedValue(value, field, escape, out);
    return FieldResult::kInsertedValue;
  }

  if (const CString& cookie_name = field.GetCookie(); !cookie_name.IsEmpty()) {
    std::optional<CString> value = request.cookies.DuplicateValue(cookie_name);
    if (value.has_value() && field.IsDecodingUrl()) value = PercentDecodeCookieValue(*value);
    if (value.has_value()) AppendInsertedValue(*value, field, escape, out);
    return FieldResult::kInsertedValue;
  }

  AppendError(request.Strings(), request.Strings().Get(kResMsgNoSource), element, request.failures,
              error_text, form);
  return FieldResult::kNothing;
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

// Room in `out` for a value of `value_size` bytes and the `rest` of the text after it, made
// before the value is appended: a text that grows by doubling would hold a large value's bytes
// twice over.
void ReserveFor(CString& out, std::size_t value_size, std::size_t rest) {
  const std::size_t needed = out.Length() + value_size + rest;
  if (needed > out.str().capacity()) out.str().reserve(needed);
}

}  // namespace

CFieldDescription::CFieldDescription(const CResourceStringTable& strings,
                                     const CTemplateElement& field) {
  // One walk over the attributes, each value taken from the first attribute of its name,
  // ignoring case; two of the names may be the same string (a resource module's choice).
  struct Wanted {
    std::string_view name;
    const CString* value = nullptr;
  };
  enum {
    kColumn,
    kSet,
    kAdvance,
    kFormField,
    kCookie,
    kFormat,
    kEscape,
    kQuote,
    kIndex,
    kJoin,
    kRowCount,
    kDecode,
    kMode,
    kWantedCount
  };
  Wanted wanted[kWantedCount] = {
      {strings.Get(kResAttrColumn)},
      {strings.Get(kResAttrResult)},
      {strings.Get(kResAttrAdvance)},
      {strings.Get(kResAttrFormField)},
      {kCookieAttribute},
      {kFormatAttribute},
      {strings.Get(kResAttrEscapeHtml)},
      {strings.Get(kResAttrDoubleQuotes)},
      {strings.Get(kResAttrFieldIndex)},
      {strings.Get(kResAttrFieldJoin)},
      {strings.Get(kResAttrRowCount)},
      {strings.Get(kResAttrCookieDecode)},
      {strings.Get(kResAttrEscape)},
  };
  for (const CTagAttribute& attribute : field.GetAttributes()) {
    for (Wanted& w : wanted) {
      if (w.value == nullptr && attribute.GetName().EqualsNoCase(w.name)) {
        w.value = &attribute.GetValue();
      }
    }
  }
  const auto value_of = [&](int which) -> CString {
    return wanted[which].value != nullptr ? *wanted[which].value : CString();
  };
  // Attribute values that name something (a column, a set, a field, a cookie) may hold a value
  // inserted into them earlier; the name is that value's real bytes.
  column_ = UnmarkInsertedValues(value_of(kColumn));
  set_name_ = UnmarkInsertedValues(value_of(kSet));
  advance_flag_ = UnmarkInsertedValues(value_of(kAdvance));
  form_field_ = UnmarkInsertedValues(value_of(kFormField));
  cookie_ = UnmarkInsertedValues(value_of(kCookie));
  form_index_ = UnmarkInsertedValues(value_of(kIndex));
  join_ = UnmarkInsertedValues(value_of(kJoin));
  format_ = CNumberFormat(value_of(kFormat));
  escaping_ = value_of(kEscape) != "no";
  quoting_ = value_of(kQuote) == "yes";
  row_count_ = UnmarkInsertedValues(value_of(kRowCount)) == "yes";
  decoding_url_ = UnmarkInsertedValues(value_of(kDecode)) == "url";
  if (const CString mode = UnmarkInsertedValues(value_of(kMode)); !mode.IsEmpty()) {
    escape_mode_ = ParseEscapeMode(mode.view());
    unknown_escape_mode_ = !escape_mode_.has_value();
  }
}

bool StartsFieldReference(const CResourceStringTable& strings, std::string_view text,
                          std::size_t open) {
  std::size_t word_end = text.find_first_of(" }", open + 1);
  if (word_end == std::string_view::npos) word_end = text.size();
  return EqualsIgnoreCase(text.substr(open + 1, word_end - open - 1), strings.Get(kResTagField));
}

CString SubstituteFields(std::string_view text, CRequest& request, CString& error_text,
                         int keep_column_refs, int& ok, int& row_used, int statement_mode) {
  ok = 1;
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
    if (!StartsFieldReference(request.Strings(), text, open)) {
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
    const CTemplateElement reference = ReadReference(inner);
    CString value;
    switch (ResolveField(CFieldDescription(request.Strings(), reference), reference, request,
                         error_text, ErrorForm::kBrace, keep_column_refs != 0,
                         statement_mode == kPageText, row_used, value,
                         statement_mode == kLocationText)) {
      case FieldResult::kNothing:
        break;
      case FieldResult::kKeptReference:
        copy(text.substr(open, close + 1 - open));
        break;
      case FieldResult::kColumnValue:
        if (statement_mode == kStatementText) value = statement_value(value);
        ReserveFor(out, value.Length(), text.size() - close);
        out += value;
        break;
      case FieldResult::kInsertedValue: {
        if (statement_mode == kStatementText) value = statement_value(value);
        // Marked as it is appended, not as a text of its own first: the mark before it and
        // two bytes for each of its braces.
        const std::string_view view = value.view();
        const auto braces = static_cast<std::size_t>(std::count(view.begin(), view.end(), '{'));
        ReserveFor(out, view.size() + 2 + braces, text.size() - close);
        AppendMarkEncodedValue(view, out);
        break;
      }
    }
    pos = close + 1;
  }
  return out;
}

CStatementParts SubstituteStatementFields(std::string_view text, CRequest& request,
                                          CString& error_text, int& row_used,
                                          std::vector<CString>& references) {
  // First the field references, as SubstituteFields reads them.
  CStatementParts fielded;
  fielded.text.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) {
      fielded.text += text.substr(pos);
      break;
    }
    if (!StartsFieldReference(request.Strings(), text, open)) {
      fielded.text += text.substr(pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    fielded.text += text.substr(pos, open - pos);
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) {
      fielded.text += text.substr(open);
      break;
    }
    const CTemplateElement reference = ReadReference(text.substr(open + 1, close - open - 1));
    CString value;
    std::optional<std::string_view> borrowed;
    if (ResolveField(CFieldDescription(request.Strings(), reference), reference, request,
                     error_text, ErrorForm::kBrace, false, false, row_used, value, false,
                     &borrowed) != FieldResult::kNothing) {
      // The value's own bytes: it leaves the engine's form here, to be quoted for the database.
      if (MayHoldInsertMarks(value.view())) value = UnmarkInsertedValues(value.view());
      if (borrowed.has_value()) {
        fielded.values.push_back(
            CStatementValue::Borrowing(*borrowed, fielded.text.size(), references.size()));
      } else {
        fielded.values.emplace_back(std::move(value.str()), fielded.text.size(), references.size());
      }
      references.emplace_back(text.substr(open, close + 1 - open));
    }
    pos = close + 1;
  }

  // Then the form-value references {name} in the template's own text: a "{" without a "}" is
  // dropped, and so is one whose "}" lies beyond a value.
  CStatementParts parts;
  parts.text.reserve(fielded.text.size());
  const std::string_view own = fielded.text;
  std::size_t next_value = 0;
  const auto take_values_before = [&](std::size_t offset) {
    for (; next_value < fielded.values.size() && fielded.values[next_value].offset <= offset;
         ++next_value) {
      CStatementValue moved = std::move(fielded.values[next_value]);
      moved.offset = parts.text.size() + (moved.offset - offset);
      parts.values.push_back(std::move(moved));
    }
  };
  std::size_t i = 0;
  while (i < own.size()) {
    const std::size_t open = own.find('{', i);
    const std::size_t copy_end = open == std::string_view::npos ? own.size() : open;
    // Values inside the piece copied keep their places in it.
    for (; next_value < fielded.values.size() && fielded.values[next_value].offset <= copy_end;
         ++next_value) {
      CStatementValue moved = std::move(fielded.values[next_value]);
      moved.offset = parts.text.size() + (moved.offset - i);
      parts.values.push_back(std::move(moved));
    }
    parts.text += own.substr(i, copy_end - i);
    if (open == std::string_view::npos) break;
    const std::size_t close = own.find('}', open + 1);
    const bool spans_value = next_value < fielded.values.size() &&
                             close != std::string_view::npos &&
                             fielded.values[next_value].offset <= close;
    if (close == std::string_view::npos || spans_value) {
      i = open + 1;
      continue;
    }
    i = close + 1;
    const std::string_view name = own.substr(open + 1, close - open - 1);
    if (name.empty() || request.form == nullptr) continue;
    bool found = false;
    const std::optional<std::string_view> value =
        request.form->LookupView(UnmarkInsertedValues(name).view(), found);
    if (!value.has_value()) continue;
    parts.values.push_back(
        CStatementValue::Borrowing(*value, parts.text.size(), references.size()));
    references.emplace_back(own.substr(open, close + 1 - open));
  }
  take_values_before(own.size());

  // The template's own text leaves the engine's form too; a value never stands inside a mark.
  if (!MayHoldInsertMarks(parts.text)) return parts;
  std::string bytes;
  bytes.reserve(parts.text.size());
  std::size_t copied = 0;
  for (CStatementValue& value : parts.values) {
    const std::string_view piece(parts.text.data() + copied, value.offset - copied);
    bytes += UnmarkInsertedValues(piece).view();
    copied = value.offset;
    value.offset = bytes.size();
  }
  bytes += UnmarkInsertedValues(std::string_view(parts.text).substr(copied)).view();
  parts.text = std::move(bytes);
  return parts;
}

bool HasTag(const CResourceStringTable& strings, const CTemplateElement& element, int tag_id) {
  return EqualsIgnoreCase(element.GetTagNameView(), strings.Get(tag_id));
}

CString UnmarkedAttributeValue(const CResourceStringTable& strings, const CTemplateElement& element,
                               int attribute_id) {
  return UnmarkInsertedValues(element.GetAttributeView(strings.Get(attribute_id)));
}

int TextKindOf(const CResourceStringTable& strings, const CTemplateElement& element,
               const CTagAttribute& attribute) {
  const std::string_view tag = element.GetTagNameView();
  const CString& name = attribute.GetName();
  if (EqualsIgnoreCase(tag, strings.Get(kResTagQuery))) {
    return name.EqualsNoCase(strings.Get(kResAttrSql)) ? kStatementText : kAttributeText;
  }
  if (EqualsIgnoreCase(tag, strings.Get(kResTagChoose)) &&
      (name.EqualsNoCase(strings.Get(kResAttrChooseText)) ||
       name.EqualsNoCase(strings.Get(kResAttrChooseDefault)))) {
    return kPageText;
  }
  if (EqualsIgnoreCase(tag, strings.Get(kResTagRedirect)) &&
      name.EqualsNoCase(strings.Get(kResAttrLocation))) {
    return kLocationText;
  }
  return kAttributeText;
}

void SubstituteAttributeValues(CTemplateElement& element, CRequest& request, CString& error_text,
                               int keep_column_refs, int statement_text, int& row_used) {
  if (!element.HasBraceAttributes()) return;
  // A message about a reference in a value names this element's place.
  request.failures.SetCurrentPosition(element.GetPosition());
  // Read in place, not copied out: a value may be large, and is replaced as a whole.
  for (std::size_t i = 0; i < element.GetAttributes().size(); ++i) {
    const CTagAttribute& attribute = element.GetAttributes()[i];
    if (!attribute.HasBrace()) continue;
    int statement_mode = TextKindOf(request.Strings(), element, attribute);
    if (statement_mode == kStatementText) {
      if (statement_text == kStatementTextKept) continue;
      if (statement_text == kStatementTextAsAttribute) statement_mode = kAttributeText;
    }
    int ok = 0;
    CString value = SubstituteFields(attribute.GetValue(), request, error_text, keep_column_refs,
                                     ok, row_used, statement_mode);
    element.SetAttributeValue(i, std::move(value));
  }
}

int SubstituteAttributes(CTemplateElement& element, CRequest& request, CString& error_text,
                         int& row_used) {
  SubstituteAttributeValues(element, request, error_text, 0, kStatementTextQuoted, row_used);
  return 1;
}

void RenderFieldTag(const CTemplateElement& element, CRequest& request, CTemplateDoc& output,
                    CString& error_text, int& row_used) {
  request.failures.SetCurrentPosition(element.GetPosition());
  CString value;
  switch (ResolveField(CFieldDescription(request.Strings(), element), element, request, error_text,
                       ErrorForm::kTag, false, true, row_used, value)) {
    case FieldResult::kNothing:
    case FieldResult::kKeptReference:  // never: references are kept in brace form only
      return;
    case FieldResult::kColumnValue:
      output.AppendElement(CTemplateElement(std::move(value)));
      return;
    case FieldResult::kInsertedValue:
      output.AppendElement(CTemplateElement(MarkEncodedValue(value)));
      return;
  }
}

void AppendFieldTagText(const CFieldDescription& field, const CTemplateElement& element,
                        CRequest& request, CString& page_text, CString& error_text, int& row_used) {
  // A column value goes into the page text as it is resolved; a request value is marked as a
  // whole, so its text is taken back and appended marked.
  const std::size_t start = page_text.Length();
  if (ResolveField(field, element, request, error_text, ErrorForm::kTag, false, true, row_used,
                   page_text) == FieldResult::kInsertedValue) {
    // Marked into a text sized for it once: not copied marked and appended again.
    const CString resolved = std::move(page_text);
    const std::string_view value = resolved.view().substr(start);
    const auto braces = static_cast<std::size_t>(std::count(value.begin(), value.end(), '{'));
    page_text = CString();
    page_text.str().reserve(start + value.size() + 2 + braces);
    page_text += resolved.view().substr(0, start);
    AppendMarkEncodedValue(value, page_text);
  }
}
