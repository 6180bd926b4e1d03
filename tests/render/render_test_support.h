// Shared pieces of the rendering tests: the tag, attribute and message texts they run with,
// and elements read from text as the tokenizer reads them (support/element_reader.h).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "db/db_test_support.h"
#include "resources/resource_strings.h"
#include "support/element_reader.h"

// The names of the shipped module, and messages that say which one arose.
inline const std::map<int, std::string> kRenderResourceStrings = {
    {kResSeparator, "<BR>"},
    {kResTagQuery, "QUERY"},
    {kResTagField, "FIELD"},
    {kResAttrSql, "SQL"},
    {kResAttrResult, "RESULT"},
    {kResAttrPassword, "PASSWORD"},
    {kResAttrColumn, "COLUMN"},
    {kResAttrFormField, "FORMFIELD"},
    {kResMsgNoSource, "<I>no source</I>"},
    {kResMsgNoColumnValue, "<I>no column value</I>"},
    {kResMsgNoFormField, "<I>no form field</I>"},
    {kResAttrAdvance, "ADVANCE"},
    {kResAttrEscapeHtml, "HTMLESCAPE"},
    {kResAttrDoubleQuotes, "DOUBLEQUOTES"},
};
