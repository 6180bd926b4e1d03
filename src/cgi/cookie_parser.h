// The parser of the cookie header (HTTP_COOKIE): "name=value" items separated by ";". No
// decoding of any kind is applied: names and values are taken as the browser sent them.
#pragma once

#include <cstddef>
#include <string_view>

#include "collections/name_value_array.h"

// The limits of the name and value buffers. A cookie whose name or value is longer does not
// fit and is dropped whole (its text up to the next ";" is skipped): a cut value would be a
// value the browser never sent.
constexpr std::size_t kMaxCookieNameBytes = 1023;
constexpr std::size_t kMaxCookieValueBytes = 8191;

// Adds each cookie of `header` that reached its "=", in order. Spaces outside values vanish; a
// cookie with an empty value is added as an empty slot, so it can never be found.
void ParseCookieHeader(std::string_view header, CNameValueArray& cookies);
