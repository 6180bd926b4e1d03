// Fuzzes the checks of what a page states in its header (a redirect's location, a content type,
// a status) and the escape modes, with texts as a request's values may make them: whatever a
// check lets through holds no byte that could end a header line, and every mode's output is in
// the form its place needs (a URL value of unreserved bytes and escapes, JSON that is UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/response_header.h"
#include "substitution/escape_modes.h"

namespace {

bool HoldsLineEnd(std::string_view text) {
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t') return true;
    if (u == 0x7F) return true;
  }
  return false;
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead >= 0x80 && (lead < 0xC2 || lead > 0xF4)) return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (IsRedirectLocation(text) &&
      (HoldsLineEnd(text) || text.find(' ') != std::string_view::npos || text.starts_with("//"))) {
    std::abort();
  }
  if (IsMediaType(text) && HoldsLineEnd(text)) std::abort();
  if (const std::optional<int> code = ReadPageStatus(text); code.has_value()) {
    if (StatusReason(*code) == nullptr || (*code >= 300 && *code < 400)) std::abort();
  }

  const CString url = Escaped(text, EscapeMode::kUrl);
  for (const char c : url.view()) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (!unreserved && c != '%') std::abort();
  }
  // Every URL value makes a location the check lets through.
  if (!text.empty() && !IsRedirectLocation(std::string("/?v=") + url.str())) std::abort();
  const CString json = Escaped(text, EscapeMode::kJson);
  if (!IsUtf8(json.view()) || HoldsLineEnd(json.view())) std::abort();
  const CString js = Escaped(text, EscapeMode::kJs);
  if (js.view().find_first_of("\"'<>\n\r") != std::string_view::npos) std::abort();
  const CString csv = Escaped(text, EscapeMode::kCsv);
  if (csv.view().find_first_of(",\"\r\n") != std::string_view::npos &&
      !(csv.view().starts_with("\"") && csv.view().ends_with("\"") && csv.Length() >= 2)) {
    std::abort();
  }
  return 0;
}
