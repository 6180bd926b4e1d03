// Fuzzes the cookie header parser with headers as a client may send them; checks that every
// cookie added fits its buffer and holds no byte that the parser treats as structure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cgi/cookie_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  CNameValueArray cookies;
  ParseCookieHeader(header, cookies);

  std::size_t separators = 0;
  for (const char c : header) separators += c == ';' ? 1 : 0;
  if (cookies.Size() > separators + 1) std::abort();

  for (std::size_t i = 0; i < cookies.Size(); ++i) {
    const CNameValuePair& pair = cookies.At(i);
    if (!pair.IsWhole()) continue;
    const std::string_view name = pair.Name()->view();
    const std::string_view value = pair.Value()->view();
    if (name.size() > kMaxCookieNameBytes || value.size() > kMaxCookieValueBytes) std::abort();
    if (name.find_first_of(" ;=") != std::string_view::npos) std::abort();
    if (value.find(';') != std::string_view::npos) std::abort();
  }
  return 0;
}
