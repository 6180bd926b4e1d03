// Values entering statement texts: quoted for their place, form-value references replaced,
// and the quote doubling of a field's DOUBLEQUOTES.
#include "substitution/sql_quoting.h"

#include <cstddef>
#include <optional>

#include "collections/inserted_text.h"
#include "db/sql_text.h"

CString DoubleQuotes(std::string_view text) {
  CString out;
  out.str().reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '"' || c == '\'') out += c;
  }
  return out;
}

CString QuoteStatementValue(std::string_view value, bool inside_literal) {
  const bool quoted = !inside_literal && !IsPlainSqlNumber(value);
  CString out;
  out.str().reserve(value.size() + 2);
  if (quoted) out += '\'';
  for (const char c : value) {
    out += c;
    if (c == '\'') out += c;
  }
  if (quoted) out += '\'';
  return out;
}

CString QuoteStatementValueAfter(std::string_view statement, std::string_view value,
                                 bool inside_literal) {
  if (inside_literal || !statement.ends_with('-') || !value.starts_with('-')) {
    return QuoteStatementValue(value, inside_literal);
  }
  CString out(" ");
  out += QuoteStatementValue(value, inside_literal);
  return out;
}

CString SubstituteFormValues(const CFormFieldList* fields, std::string_view text) {
  CString out;
  out.str().reserve(text.size());
  bool inside_literal = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    const std::size_t copy_end = open == std::string_view::npos ? text.size() : open;
    for (std::size_t k = i; k < copy_end; ++k) {
      if (text[k] == '\'') inside_literal = !inside_literal;
    }
    out.Append(text.data() + i, copy_end - i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    const std::string_view name = close == std::string_view::npos
                                      ? std::string_view()
                                      : text.substr(open + 1, close - open - 1);
    // A "}" inside a value inserted earlier is data: it cannot end a reference that the
    // statement's own "{" began, or the text between them (the value's opening quote with it)
    // would vanish and the rest of the value would stand outside its literal.
    if (close == std::string_view::npos || HoldsInsertedValue(name)) {
      i = open + 1;
      continue;
    }
    i = close + 1;
    if (name.empty() || fields == nullptr) continue;
    // The name is the template's, in the engine's form; the field's name is its bytes.
    bool found = false;
    const std::optional<CString> value = fields->Lookup(UnmarkInsertedValues(name).view(), found);
    if (value.has_value()) {
      out += MarkInsertedValue(QuoteStatementValueAfter(out.view(), *value, inside_literal));
    }
  }
  return out;
}
