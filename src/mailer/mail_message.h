// The message the mailer hands to the SMTP server: the headers it writes, the file's text as
// the body, and the checks on the values that go into the SMTP envelope.
#pragma once

#include <ctime>
#include <string_view>

#include "collections/cstring.h"
#include "collections/status.h"

struct CMailHeaders {
  CString from;
  CString to;
  CString subject;  // as given; EncodeSubject makes the header value
  CString date;
  CString message_id;
};

// "smtp://" + server, for a server of the form host, host:port, [v6 address] or
// [v6 address]:port (port 1 to 65535; host letters, digits, ".", "-" and "_", not starting
// with "." or "-", no empty label). Refused for any
// other text, so a value can never add a path, user or query to the address.
CResult<CString> SmtpServerUrl(std::string_view server);

// The address inside "<...>" when the value has one (Name <user@host>), else the whole value
// without surrounding blanks; refused when empty, longer than 254 bytes, or when it holds
// blanks, control bytes or "<", ">" (they would change the SMTP command it goes into).
CResult<CString> EnvelopeAddress(std::string_view value);

// The Subject header value: the subject itself when it is printable ASCII and short enough for
// one header line, else RFC 2047 encoded words (UTF-8, base64) on folded lines.
CString EncodeSubject(std::string_view subject);
// The Date header value of `when` in local time, e.g. "Tue, 02 Jan 2024 13:04:05 +0100".
CString FormatMailDate(std::time_t when);
// "<" + 32 random hexadecimal digits + "@" + the domain of the envelope sender (or
// "localhost" when it has none that can stand there) + ">".
CString MakeMessageId(std::string_view envelope_sender);

// The whole message with CRLF line ends: the headers, an empty line, the body. The body is
// the file's text with each line end (CRLF, or a CR or an LF alone) made CRLF and a last line
// end added where missing, so that no bare CR or LF is sent; it is
// sent as 8bit, or as quoted-printable when a line is longer than SMTP allows (998 bytes) or
// it holds a NUL byte.
CString BuildMailMessage(const CMailHeaders& headers, std::string_view body);
