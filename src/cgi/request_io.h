// CRequestIO: everything a request exchanges with the web server goes through this interface,
// so that the driver never touches the environment or the standard streams itself.
#pragma once

#include <cstdint>
#include <memory>

#include "cgi/form_field_list.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"

class CTemplateDoc;

// The HTTP status a CGI response states to the web server, as a header line after the content
// type. A page states none, and the web server answers 200; so does an author's error page,
// which is content like any other.
enum class HttpStatus {
  kOk,                   // no status line
  kBadRequest,           // "400 Bad Request": a multipart body that cannot be read
  kForbidden,            // "403 Forbidden": a resource mode the operator does not allow, a
                         // file sent to a site that names no upload folder
  kNotFound,             // "404 Not Found": no template named, or it cannot be opened
  kPayloadTooLarge,      // "413 Payload Too Large": a body beyond TABLOOM_MAX_BODY, not read
  kInternalServerError,  // "500 Internal Server Error": the program's own failure pages
};

// The six operations keep this slot order. None reports failure: a missing variable gives an
// empty result or no list.
class CRequestIO {
 public:
  // Adds each complete cookie of the request, in header order; leaves `cookies` unchanged when
  // the request carries none.
  virtual void ReadCookies(CNameValueArray& cookies) = 0;
  // Empties `path`, then sets it to the template path the web server translated, if any.
  virtual void GetTranslatedPath(CString& path) = 0;
  // Sets `fields` to the decoded form data, or to none when the request carries no form data
  // at all (the caller then uses an empty list), or to a list whose IsBodyRefused() is true when
  // the body was too large to be read (the caller then refuses the request). The caller owns
  // the list.
  virtual void ReadFormData(std::unique_ptr<CFormFieldList>& fields) = 0;
  // Does nothing; the driver never calls it. It holds its slot so the order stays fixed.
  virtual void Reserved(std::uintptr_t value) = 0;
  // The header, an empty line and `text` exactly as it is; then flushes.
  virtual void WriteErrorPage(const CString& text) = 0;
  // The header with the page's own header lines after "Content-type: text/html", an empty
  // line and the page (or, when the page names an output file, the page body to that file
  // instead).
  virtual void WritePage(const CTemplateDoc& page) = 0;

 protected:
  // Not virtual: the driver holds a channel as a concrete object and destroys it as such.
  // Protected so that nobody can destroy one through this interface.
  CRequestIO() = default;
  ~CRequestIO() = default;
  CRequestIO(const CRequestIO&) = default;
  CRequestIO& operator=(const CRequestIO&) = default;
};
