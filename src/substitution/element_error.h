// Rendering errors about an element, written into the error text. (AppendErrorMessage lives in
// resources/error_text.h: lower layers use it too.)
#pragma once

#include <string_view>

#include "collections/cstring.h"
#include "errors/failure_record.h"
#include "resources/resource_strings.h"
#include "template/template_element.h"

// How an error shows the element it is about: as the tag (" &lt;" ... " &gt;") or as the
// brace reference ("{" ... "}").
enum class ErrorForm { kTag, kBrace };

// AppendErrorMessage(message) with the separator of `strings`, the request's module, then the
// element's text between the marks of `form`, HTML-escaped, with the value of every password
// attribute (resource string 20) shown as "********". The request's `failures` give the place
// prefix and note where the message came from.
void AppendError(const CResourceStringTable& strings, std::string_view message,
                 const CTemplateElement& element, CFailureRecord& failures, CString& error_text,
                 ErrorForm form);
