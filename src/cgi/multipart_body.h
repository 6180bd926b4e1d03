// The parts of a multipart/form-data request body, as browsers send a form with a file input.
// Strict where a lax reading could let one part pose as another or a header line hide in a
// name: anything this reader cannot take apart exactly is refused as a whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collections/status.h"

// Limits of one part's header block (its lines up to the empty line), and of the boundary as
// the multipart format allows it.
constexpr std::size_t kMaxPartHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBoundaryBytes = 70;

struct CMultipartPart {
  std::string name;                     // the name parameter of Content-Disposition
  std::optional<std::string> filename;  // present for a file input (possibly empty: no file)
  std::string content_type;             // the part's Content-Type, empty when it has none
  std::string_view data;                // the part's bytes, a view into the body
};

// True when a CONTENT_TYPE names multipart/form-data (letter case ignored, parameters after).
bool IsMultipartFormData(std::string_view content_type);

// The boundary parameter of a multipart/form-data CONTENT_TYPE. Refused: none, two of them, an
// empty one, one longer than kMaxBoundaryBytes or holding a byte the format does not allow.
CStatus ReadMultipartBoundary(std::string_view content_type, std::string& boundary);

// Splits `body` at `boundary` into its parts, in body order; `parts` views into `body`. Text
// before the first boundary and after the closing one is ignored, as the format says. Refused
// (a message for the site's operator, one line): no boundary at all, no closing boundary, a
// header block beyond kMaxPartHeaderBytes, a header line holding a bare CR or LF or a zero
// byte, a folded header line, a part without Content-Disposition form-data and a name, or a
// parameter or header given twice.
CStatus ParseMultipartBody(std::string_view body, std::string_view boundary,
                           std::vector<CMultipartPart>& parts);
