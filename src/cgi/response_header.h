// What a page may state in its response header beside its cookies: a status, a content type, a
// redirect's location. Each is checked here before it reaches a header line, since a header
// line ends at the first line break and the web server believes what it reads.
#pragma once

#include <optional>
#include <string_view>

// The status line's reason for the statuses a page may state (200 to 599, those HTTP names);
// null for any other number.
const char* StatusReason(int code);
// The number `text` holds, blanks around it allowed; none when it holds anything else.
std::optional<int> ReadStatusCode(std::string_view text);
// The status `text` names when it is one a page may state of itself (2xx, 4xx, 5xx with a
// StatusReason; a 3xx needs a location, which only a redirect gives); none otherwise.
std::optional<int> ReadPageStatus(std::string_view text);
// The same for a redirect: 301, 302, 303, 307 or 308.
std::optional<int> ReadRedirectStatus(std::string_view text);

// Whether `type` is a media type a header line can carry as it is: type "/" subtype, then
// parameters "; name=value", each name a token, each value a token or a quoted text, with
// nothing that could end the header line.
bool IsMediaType(std::string_view type);

// Whether `location` may be a redirect's Location: a relative reference (a path, a query, a
// fragment) or an absolute http or https URL, holding no control character, space or
// non-ASCII byte (those must come percent-encoded). A "//host" reference is refused: it names
// another site by a path's look.
bool IsRedirectLocation(std::string_view location);
