// The error page of a failed request: the page the template names for the error code, else
// "vendor_error.html", else the built-in page (whose request leaves its error text in the log).
#pragma once

#include <cstdint>
#include <memory>

#include "collections/cstring.h"
#include "errors/failure_record.h"
#include "resources/resource_strings.h"
#include "template/template_doc.h"
#include "template/template_element.h"

// The built-in page, byte for byte.
extern const char kBuiltInErrorPage[];
// The error log in the current folder: the text of the last error that fell back to the
// built-in page (or every such error, see kMaxAppendedLogBytes).
constexpr const char* kErrorLogName = "tabloom_errors.txt";
// With TABLOOM_ERROR_LOG=append the log keeps every failure; past this size it is moved to
// kOldErrorLogName and begins anew, so the two hold at most about twice this.
constexpr std::uint64_t kMaxAppendedLogBytes = 1024 * 1024;
constexpr const char* kOldErrorLogName = "tabloom_errors.txt.1";
constexpr const char* kVendorErrorPageName = "vendor_error.html";

// Null only when memory is exhausted. The built-in page's error text goes to the log as the
// request's `settings` say.
// The names of the error page elements are those of `strings`, the request's module.
std::unique_ptr<CTemplateDoc> BuildErrorPage(const CResourceStringTable& strings,
                                             const CTemplateDoc& template_doc,
                                             const CString& error_text,
                                             const CString& document_root, std::int16_t error_code,
                                             const CFailureSettings& settings = {});
// True when `page` is the built-in page as BuildErrorPage gives it (its elements hold exactly
// kBuiltInErrorPage).
bool IsBuiltInErrorPage(const CTemplateDoc& page);
// The page path of the element that serves `error_code`; empty when none applies.
CString FindErrorPagePath(const CResourceStringTable& strings,
                          const CElementList& error_page_elements, const CString& document_root,
                          std::int16_t error_code);
