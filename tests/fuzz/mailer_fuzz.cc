// Fuzzes what the mailer makes of the values a mail carries (they may come from a request):
// the input is split at NUL bytes into server, address, subject and body. Checks that a server
// accepted becomes an address with no path, user or query; that an envelope address holds
// nothing that could change its SMTP command; and that the message has only CRLF line ends,
// its headers none of their own from the subject and only ASCII, and no line longer than SMTP
// allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailer/mail_message.h"

namespace {

std::string_view NextPart(std::string_view& input) {
  const std::size_t end = input.find('\0');
  const std::string_view part = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view server = NextPart(input);
  const std::string_view address = NextPart(input);
  const std::string_view subject = NextPart(input);
  const std::string_view body = input;

  if (const CResult<CString> url = SmtpServerUrl(server); url.IsOk()) {
    const std::string_view rest = url.Value().view().substr(7);
    if (rest.find_first_of("/@?#% \\") != std::string_view::npos) std::abort();
  }
  if (const CResult<CString> bare = EnvelopeAddress(address); bare.IsOk()) {
    for (const char c : bare.Value().view()) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u <= 32 || u == 127 || c == '<' || c == '>') std::abort();
    }
  }

  // Subjects with line breaks never reach here (the command line refuses them).
  if (subject.find_first_of("\r\n") != std::string_view::npos) return 0;
  CMailHeaders headers;
  headers.from = "a@test";
  headers.to = "b@test";
  headers.subject = CString(subject);
  headers.date = "Tue, 02 Jan 2024 13:04:05 +0000";
  headers.message_id = "<1@test>";
  const std::string message = BuildMailMessage(headers, body).str();
  std::size_t header_lines = 0;
  bool in_headers = true;
  for (std::size_t start = 0; start < message.size();) {
    const std::size_t end = message.find("\r\n", start);
    if (end == std::string::npos) std::abort();  // every line ends with CRLF
    const std::string_view line(message.data() + start, end - start);
    if (line.find('\n') != std::string_view::npos || line.size() > 998) std::abort();
    if (in_headers && line.empty()) {
      in_headers = false;
    } else if (in_headers) {
      if (line.front() != ' ') ++header_lines;
      // Mail headers are ASCII: other bytes of the subject go into encoded words.
      for (const char c : line) {
        if ((c < 32 || c > 126) && c != '\t') std::abort();
      }
    }
    start = end + 2;
  }
  // Date, From, To, Subject, Message-ID and the three MIME headers: no more.
  if (in_headers || header_lines != 8) std::abort();
  return 0;
}
