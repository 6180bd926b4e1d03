// Values entering statement texts: quoted for their place, and form-value references
// replaced; and the quote doubling a field's DOUBLEQUOTES asks for.
#pragma once

#include <string_view>

#include "cgi/form_field_list.h"
#include "collections/cstring.h"

// Each double quote written twice, each apostrophe written twice.
CString DoubleQuotes(std::string_view text);
// The form in which a value enters a statement text.
CString QuoteStatementValue(std::string_view value, bool inside_literal);
// QuoteStatementValue's form of `value` as it goes after `statement`, the statement text so far:
// outside a literal, a negative number right after the statement's own "-" gets a space before
// it, since "--" starts a comment that would hide the rest of the statement.
CString QuoteStatementValueAfter(std::string_view statement, std::string_view value,
                                 bool inside_literal);
// Each {name} of a statement text replaced by the form field's value, quoted for its place and
// marked as an inserted value (collections/inserted_text.h); values inserted earlier are data.
// `fields` may be null (no form fields): every reference is then dropped.
CString SubstituteFormValues(const CFormFieldList* fields, std::string_view text);
