// Building the message text and checking envelope values.
#include "mailer/mail_message.h"

#include <sys/random.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Turns mail settings and text into the pieces an SMTP sending needs: a server URL, envelope
// addresses, a date, a message ID and the finished message text. The server and address checks
// return an error status instead of a repaired value, while the formatting functions return text
// directly. Building a message first scans the whole body to choose one transfer encoding, then
// writes the headers, an empty line and the body line by line. Both passes split lines with the
// same helper, so the choice is made on exactly the lines that are written. Nothing here keeps
// state between calls.
constexpr std::size_t kMaxLineBytes = 998;
constexpr std::size_t kMaxAddressBytes = 254;
// Input bytes per encoded word: 45 bytes are 60 base64 characters, which with the 12 of
// "=?UTF-8?B?" and "?=" stay below the 75 RFC 2047 allows.
constexpr std::size_t kEncodedWordBytes = 45;
// Quoted-printable lines: at most 76 characters, the soft break's "=" included.
constexpr std::size_t kQuotedLineChars = 75;

// Letters are compared by ASCII range, so the result does not depend on a locale. Characters with
// a meaning in a URL, such as "/", "@", "?" and "%", are refused, which lets SmtpServerUrl append
// a host without escaping it.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool IsPortText(std::string_view text) {
  // At most five digits keeps the sum below 100000, so it cannot overflow before the range check.
  // Leading zeros count as digits: "00025" passes, "000025" does not.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Appends to `out` with padding but no line breaks; EncodeSubject keeps the pieces short. The
// casts to unsigned char keep bytes from 0x80 up from being sign-extended into the neighbouring
// bits.
void AppendBase64(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left over and are filled up with zero bits. A single "M" (0x4D) gives the
  // digits 19 and 16, then two pads: "TQ==". Two bytes give three digits and one pad.
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// The body's lines without their line ends. A line ends at CRLF, and also at a CR or an LF
// alone: a bare one sent on would be a line end to some servers and not to others, which
// lets a body hide an end of data (CR "." CRLF) and SMTP commands after it.
template <class F>
void ForEachLine(std::string_view body, F&& visit) {
  // An empty body gives no line, and a line end at the very end gives no extra empty one: "a" and
  // "a\r\n" both visit just "a", while "a\r\n\r\nb" visits "a", "" and "b".
  while (!body.empty()) {
    const std::size_t end = body.find_first_of("\r\n");
    const std::string_view line = body.substr(0, end);
    std::size_t next = body.size();
    if (end != std::string_view::npos) {
      next = end + 1;
      // CR and LF together count as one line end; without this step each CRLF would add an empty
      // line.
      if (body[end] == '\r' && next < body.size() && body[next] == '\n') ++next;
    }
    body.remove_prefix(next);
    visit(line);
  }
}

// 8bit transfer allows neither a NUL byte nor a line of more than 998 bytes before its CRLF. Bytes
// above 127 alone do not call for quoted-printable.
bool NeedsQuotedPrintable(std::string_view body) {
  bool needed = body.find('\0') != std::string_view::npos;
  ForEachLine(body, [&needed](std::string_view line) { needed |= line.size() > kMaxLineBytes; });
  return needed;
}

// Writes one body line, without its line end in `line`, and closes it with a CRLF. `column` counts
// output characters since the last break, so an escaped byte counts as three.
void AppendQuotedLine(std::string_view line, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    // A blank at the end of a line would be dropped on the way; "=" starts an escape.
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
    const std::size_t width = literal ? 1 : 3;
    // The break comes before a character that would not fit, so an escape is never split. At
    // column 73 an escape would reach 76, so "=" and CRLF go out first; a plain character still
    // fits, and the "=" can then take position 76.
    if (column + width > kQuotedLineChars) {
      out += "=\r\n";
      column = 0;
    }
    if (literal) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    column += width;
  }
  out += "\r\n";
}

}  // namespace

CResult<CString> SmtpServerUrl(std::string_view server) {
  std::string_view host = server;
  std::string_view port;
  if (!server.empty() && server.front() == '[') {
    const std::size_t close = server.find(']');
    // Without a closing bracket, or with nothing between the two, there is no address.
    if (close == std::string_view::npos || close == 1) {
      return CStatus::Invalid("the server is no host name or address");
    }
    // Only the characters are checked, not the form of the address. The brackets stay in `host`,
    // as a URL needs them to tell the address's colons from the port's.
    for (const char c : server.substr(1, close - 1)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') {
        return CStatus::Invalid("the server is no host name or address");
      }
    }
    host = server.substr(0, close + 1);
    std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !IsPortText(rest.substr(1))) {
        return CStatus::Invalid("the server's port is no number from 1 to 65535");
      }
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = server.find(':');
    if (colon != std::string_view::npos) {
      host = server.substr(0, colon);
      port = server.substr(colon + 1);
      // A colon with nothing after it is refused too, because an empty port text is no port.
      if (!IsPortText(port)) {
        return CStatus::Invalid("the server's port is no number from 1 to 65535");
      }
    }
    // A name starts with a letter or digit and has no empty label.
    if (host.empty() || host.front() == '-' || host.front() == '.' ||
        host.find("..") != std::string_view::npos) {
      return CStatus::Invalid("the server is no host name or address");
    }
    for (const char c : host) {
      if (!IsHostChar(c)) return CStatus::Invalid("the server is no host name or address");
    }
  }
  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) on a literal + temporary.
  std::string url = "smtp://";
  url += host;
  if (!port.empty()) {
    url += ':';
    url += port;
  }
  return CString(std::move(url));
}

CResult<CString> EnvelopeAddress(std::string_view value) {
  std::string_view address = value;
  const std::size_t open = value.rfind('<');
  if (open != std::string_view::npos) {
    const std::size_t close = value.find('>', open);
    if (close == std::string_view::npos) return CStatus::Invalid("an address lacks its \">\"");
    address = value.substr(open + 1, close - open - 1);
  }
  address = TrimBlanks(address);
  if (address.empty() || address.size() > kMaxAddressBytes) {
    return CStatus::Invalid("an address is empty or too long");
  }
  // Blanks at the ends are gone by now, so one found here is inside the address. Refusing CR and
  // LF keeps the address on a single SMTP command line. Bytes above 127 pass.
  for (const char c : address) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '<' || c == '>') {
      return CStatus::Invalid("an address holds a blank, a control character, \"<\" or \">\"");
    }
  }
  return CString(address);
}

// Returns the subject unchanged when it can stand on one header line, otherwise as base64 encoded
// words. A CR or LF makes it not plain, so line breaks in the value are encoded and cannot begin
// another header.
CString EncodeSubject(std::string_view subject) {
  // The header name counts towards the line: sizeof includes the terminating NUL, hence the -1,
  // which leaves 989 bytes for the subject.
  bool plain = subject.size() + sizeof("Subject: ") - 1 <= kMaxLineBytes;
  for (const char c : subject) {
    const unsigned char u = static_cast<unsigned char>(c);
    plain &= (u >= 32 && u <= 126) || c == '\t';
  }
  // "=?" would read as the start of an encoded word.
  if (plain && subject.find("=?") == std::string_view::npos) return CString(subject);

  std::string out;
  while (!subject.empty()) {
    std::size_t take = std::min(subject.size(), kEncodedWordBytes);
    // An encoded word holds whole characters: do not end it before a UTF-8 continuation byte.
    while (take < subject.size() && take > 1 &&
           (static_cast<unsigned char>(subject[take]) & 0xC0) == 0x80) {
      // If a two-byte character occupies bytes 44 and 45, the cut at 45 falls on its second byte,
      // so the word takes 44 bytes and the next begins with the whole character. Stopping at 1
      // guarantees progress even on bytes that are not UTF-8.
      --take;
    }
    // Folds the header: the leading space marks a continuation line, and mail readers drop the
    // white space between adjacent encoded words, so the pieces join without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?";
    AppendBase64(subject.substr(0, take), out);
    out += "?=";
    subject.remove_prefix(take);
  }
  return CString(std::move(out));
}

// Local time with its numeric offset from UTC, so the moment stays unambiguous whatever the
// server's time zone.
CString FormatMailDate(std::time_t when) {
  tm local{};
  ::localtime_r(&when, &local);
  char text[64];
  // The program never calls setlocale: day and month names are the C locale's, as mail wants.
  const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
  return CString(text, length);
}

CString MakeMessageId(std::string_view envelope_sender) {
  std::uint64_t random[2] = {0, 0};
  // A short or failed read falls back to the clock's seconds and nanoseconds, which overwrite both
  // numbers; the ID is then distinct only as far as the time is.
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    random[0] = static_cast<std::uint64_t>(now.tv_sec);
    random[1] = static_cast<std::uint64_t>(now.tv_nsec);
  }
  // Two numbers of 16 hex digits each and the NUL take 33 bytes.
  char digits[40];
  std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(random[0]),
                static_cast<unsigned long long>(random[1]));
  std::string_view domain;
  const std::size_t at = envelope_sender.rfind('@');
  if (at != std::string_view::npos) domain = envelope_sender.substr(at + 1);
  bool usable = !domain.empty();
  for (const char c : domain) usable &= IsHostChar(c);
  std::string id = "<";
  id += digits;
  id += '@';
  id += usable ? domain : std::string_view("localhost");
  id += '>';
  return CString(std::move(id));
}

CString BuildMailMessage(const CMailHeaders& headers, std::string_view body) {
  const bool quoted = NeedsQuotedPrintable(body);
  std::string out;
  // Room for the headers and some growth from line ends or escapes; it only saves reallocations,
  // and a longer result still fits.
  out.reserve(body.size() + body.size() / 16 + 512);
  out += "Date: " + headers.date.str() + "\r\n";
  out += "From: " + headers.from.str() + "\r\n";
  out += "To: " + headers.to.str() + "\r\n";
  out += "Subject: " + EncodeSubject(headers.subject).str() + "\r\n";
  out += "Message-ID: " + headers.message_id.str() + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += quoted ? "Content-Transfer-Encoding: quoted-printable\r\n"
                : "Content-Transfer-Encoding: 8bit\r\n";
  // The empty line ends the headers, so every header has to be appended before it.
  out += "\r\n";
  // Each line is written with CRLF whatever ended it in `body`, so a non-empty message body always
  // ends with a line end.
  ForEachLine(body, [&out, quoted](std::string_view line) {
    if (quoted) {
      AppendQuotedLine(line, out);
    } else {
      out += line;
      out += "\r\n";
    }
  });
  return CString(std::move(out));
}
