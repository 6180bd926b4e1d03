// The message the mailer builds and the checks on envelope values.
#include "mailer/mail_message.h"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>
#include <string>

#include "support/scoped_variable.h"

namespace {

// The bytes of RFC 2047 base64 words, and the largest word, for checking an encoded subject.
std::string DecodeWords(const std::string& value, std::size_t& longest_word) {
  // A digit's index in this string is its six-bit value, 'A' being 0 and '/' 63, so find() below
  // serves as the reverse lookup.
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reset here because the caller's variable is an output; without it a value left from an earlier
  // subject would raise the maximum.
  longest_word = 0;
  // Text between words matches nothing and is dropped, so folds vanish from the result. A subject
  // that was left plain decodes to an empty string and fails the comparison.
  const std::regex word("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?=");
  for (std::sregex_iterator it(value.begin(), value.end(), word), end; it != end; ++it) {
    // The length is that of the whole match, with the 12 characters of "=?UTF-8?B?" and "?=". A
    // word of at most 75 therefore has room for 60 base64 digits, which is 45 bytes.
    longest_word = std::max(longest_word, static_cast<std::size_t>(it->length()));
    std::string chunk;
    // The accumulator starts anew in each word, since a reader must be able to decode a word
    // without its neighbours. For "eA==" the digits are 30 and 0: after two of them bits is 1920
    // and count is 12, so count drops to 4 and 1920 >> 4 gives 120, 'x'. The four bits left over
    // are padding and are discarded at '='.
    unsigned bits = 0;
    int count = 0;
    for (const char c : (*it)[1].str()) {
      if (c == '=') break;
      bits = (bits << 6) | static_cast<unsigned>(kDigits.find(c));
      count += 6;
      if (count >= 8) {
        count -= 8;
        chunk += static_cast<char>((bits >> count) & 0xFF);
      }
    }
    // A word that ends inside a character would not decode on its own.
    EXPECT_FALSE(!chunk.empty() && (static_cast<unsigned char>(chunk.back()) & 0xC0) == 0xC0)
        << "a character split between words";
    out += chunk;
  }
  return out;
}

TEST(MailMessageTest, ServerUrlAcceptsHostsAndPortsOnly) {
  struct Case {
    const char* server;
    const char* url;  // null: refused
  };
  // The accepted rows are a name or an IPv6 literal in brackets, with or without a port from 1 to
  // 65535. The refused ones hold characters that would become another part of the URL (user, path,
  // query, fragment, scheme), or a malformed host or port.
  const Case kCases[] = {
      {"mail.example.test", "smtp://mail.example.test"},
      {"127.0.0.1:2525", "smtp://127.0.0.1:2525"},
      {"relay_1:25", "smtp://relay_1:25"},
      {"[::1]", "smtp://[::1]"},
      {"[::1]:2525", "smtp://[::1]:2525"},
      {"", nullptr},
      {":25", nullptr},
      {"host:0", nullptr},
      {"host:65536", nullptr},
      {"host:25x", nullptr},
      {"host:", nullptr},
      {"user@host", nullptr},
      {"host/path", nullptr},
      {"host?x=1", nullptr},
      {"host#x", nullptr},
      {"smtp://host", nullptr},
      {"ho st", nullptr},
      {"-q", nullptr},
      {".host", nullptr},
      {"a..b", nullptr},
      {"[::1", nullptr},
      {"[]", nullptr},
      {"[::1]x", nullptr},
      {"[host]", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.server);
    const CResult<CString> url = SmtpServerUrl(c.server);
    if (c.url == nullptr) {
      // The streamed value is evaluated only when the expectation fails, that is when a URL was
      // returned, so a refused result is not asked for its value.
      EXPECT_FALSE(url.IsOk()) << url.Value();
    } else {
      // ASSERT leaves the test here, so the comparison below does not read the value of a refused
      // result.
      ASSERT_TRUE(url.IsOk()) << url.Status().Message();
      EXPECT_EQ(url.Value(), c.url);
    }
  }
}

TEST(MailMessageTest, EnvelopeAddressIsTheBareAddress) {
  struct Case {
    const char* value;
    const char* address;  // null: refused
  };
  // With a display name the address is what stands in the closing angle brackets; the "<b>" inside
  // the quoted name must not be taken for it. The row with SIZE=1 shows why a stray '>' is
  // refused: in the SMTP command the rest would read as a parameter.
  const Case kCases[] = {
      {"bot@example.test", "bot@example.test"},
      {"  bot@example.test\t", "bot@example.test"},
      {"Shop Bot <bot@example.test>", "bot@example.test"},
      {"\"A <b>\" <bot@example.test>", "bot@example.test"},
      {"", nullptr},
      {"<>", nullptr},
      {"Name <bot@example.test", nullptr},
      {"a b@example.test", nullptr},
      {"a@x> SIZE=1", nullptr},
      {"a@x\x01", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const CResult<CString> address = EnvelopeAddress(c.value);
    if (c.address == nullptr) {
      EXPECT_FALSE(address.IsOk()) << address.Value();
    } else {
      ASSERT_TRUE(address.IsOk()) << address.Status().Message();
      EXPECT_EQ(address.Value(), c.address);
    }
  }
  // The limit is 254 bytes, tested on both sides. These values also show that an address without
  // '@' is accepted.
  EXPECT_TRUE(EnvelopeAddress(std::string(254, 'a')).IsOk());
  EXPECT_FALSE(EnvelopeAddress(std::string(255, 'a')).IsOk());
}

TEST(MailMessageTest, SubjectIsPlainOrEncodedWords) {
  // Printable ASCII passes through byte for byte, the double space, quotes and backslash included.
  EXPECT_EQ(EncodeSubject("New \"order\"  from Jo; 100% \\ ok"),
            "New \"order\"  from Jo; 100% \\ ok");
  struct Case {
    const char* name;
    std::string subject;
  };
  // Each row has a different reason to be encoded. The first literal is split because "\x9F"
  // followed directly by 'e' would be read as one longer hex escape.
  const Case kCases[] = {
      {"letters above ASCII",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln"},
      {"a control character", "tab\tis fine, bell\x07 is not"},
      {"what reads like an encoded word", "=?UTF-8?B?eA==?="},
      {"longer than a header line", std::string(1200, 'x')},
      {"many two-byte letters", std::string(200, 'a') +
                                    [] {
                                      // Two-byte letters after 200 single bytes test where words
                                      // are cut. Words filled to 45 bytes would have the fifth
                                      // start at byte 180 and take 20 letters 'a' and 25 bytes of
                                      // pairs, splitting a letter; such a word has to stop at 44.
                                      std::string s;
                                      for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
                                      return s;
                                    }()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = EncodeSubject(c.subject).str();
    std::size_t longest = 0;
    // This call also fills `longest`, so it has to come before the length check.
    EXPECT_EQ(DecodeWords(encoded, longest), c.subject);
    EXPECT_LE(longest, 75u);
    // Folded: every line short, every line after the first starting with a blank.
    std::size_t start = 0;
    for (std::size_t end; (end = encoded.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      EXPECT_LE(end - start, 78u);
      // If the subject ended in CRLF, this index would equal the size, where std::string yields a
      // null character, and the check would fail too.
      EXPECT_EQ(encoded[end + 2], ' ');
    }
    EXPECT_EQ(encoded.find('\x07'), std::string::npos);
  }
}

TEST(MailMessageTest, DateIsTheMailFormInLocalTime) {
  const CScopedVariable zone("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(FormatMailDate(1704200645), "Tue, 02 Jan 2024 13:04:05 +0000");
  // POSIX zone strings count hours west of Greenwich, so EST5 is UTC-5 without daylight saving:
  // 13:04:05 becomes 08:04:05. The C library takes the new value into use at tzset(), hence the
  // call after each change.
  const CScopedVariable other_zone("TZ", "EST5");
  ::tzset();
  EXPECT_EQ(FormatMailDate(1704200645), "Tue, 02 Jan 2024 08:04:05 -0500");
}

TEST(MailMessageTest, MessageIdIsRandomWithTheSendersDomain) {
  const std::string first = MakeMessageId("bot@example.test").str();
  EXPECT_TRUE(std::regex_match(first, std::regex("<[0-9a-f]{32}@example\\.test>"))) << first;
  EXPECT_NE(MakeMessageId("bot@example.test").str(), first);
  // No domain, an empty one, and ones with a blank or '>' that would break the <...> form: all
  // fall back to localhost.
  for (const char* sender : {"bot", "bot@", "bot@exa mple", "bot@a>b"}) {
    SCOPED_TRACE(sender);
    EXPECT_TRUE(
        std::regex_match(MakeMessageId(sender).str(), std::regex("<[0-9a-f]{32}@localhost>")));
  }
}

TEST(MailMessageTest, MessageIsHeadersEmptyLineAndTheBodyInCrlfLines) {
  CMailHeaders headers;
  headers.from = "Shop <shop@test>";
  headers.to = "a@test";
  headers.subject = "Order 7";
  headers.date = "Tue, 02 Jan 2024 13:04:05 +0000";
  headers.message_id = "<1@test>";
  // The transfer encoding is left out here because it depends on the body; each row's expected
  // text begins with it.
  const std::string kHeaders =
      "Date: Tue, 02 Jan 2024 13:04:05 +0000\r\n"
      "From: Shop <shop@test>\r\n"
      "To: a@test\r\n"
      "Subject: Order 7\r\n"
      "Message-ID: <1@test>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n";
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that a body can hold a NUL byte; those rows pass
    // the length explicitly.
    std::string body;
    std::string expected;  // after the headers above
  };
  // CRLF, a lone CR and a lone LF each count as one line end, so "c\r\r\nd" has two between c and
  // d. A last line without an end gets one. A NUL or an overlong line switches the whole body to
  // quoted-printable, where 75 characters and the soft break "=" fill the 76 allowed, and a blank
  // before a line end becomes =20.
  const Case kCases[] = {
      {"two lines, the last one ended", "Line 1\nLine 2",
       "Content-Transfer-Encoding: 8bit\r\n\r\nLine 1\r\nLine 2\r\n"},
      {"line ends already CRLF and empty lines kept", "a\r\n\r\nb\n\n",
       "Content-Transfer-Encoding: 8bit\r\n\r\na\r\n\r\nb\r\n\r\n"},
      {"a line starting with a dot is sent as it is (libcurl doubles it on the wire)", ".\n.x",
       "Content-Transfer-Encoding: 8bit\r\n\r\n.\r\n.x\r\n"},
      // A CR alone before "." CRLF would end the data for a server that takes CR as a line end
      // and leave the rest as commands; made a line end, libcurl doubles the dot.
      {"a bare CR ends a line: no hidden end of data", "line1\r.\r\nMAIL FROM:<evil@test>\r\n",
       "Content-Transfer-Encoding: 8bit\r\n\r\nline1\r\n.\r\nMAIL FROM:<evil@test>\r\n"},
      {"bare CRs and LFs, mixed and in a row", "a\rb\nc\r\r\nd\n\re\r",
       "Content-Transfer-Encoding: 8bit\r\n\r\na\r\nb\r\nc\r\n\r\nd\r\n\r\ne\r\n"},
      {"no body", "", "Content-Transfer-Encoding: 8bit\r\n\r\n"},
      {"a line too long for SMTP: quoted-printable",
       std::string(80, 'x') + " = \xC3\xA9 \n" + std::string(1000, 'y'),
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + std::string(75, 'x') + "=\r\n" +
           std::string(5, 'x') + " =3D =C3=A9=20\r\n" + std::string(75, 'y') + "=\r\n" +
           [] {
             std::string s;
             // Twelve more full lines after the one written above make 13 * 75 = 975 characters,
             // which leaves 25 for the last line.
             for (int i = 0; i < 12; ++i) s += std::string(75, 'y') + "=\r\n";
             return s;
           }() +
           std::string(1000 - 13 * 75, 'y') + "\r\n"},
      {"a NUL byte: quoted-printable", std::string("a\0b", 3),
       "Content-Transfer-Encoding: quoted-printable\r\n\r\na=00b\r\n"},
      {"quoted-printable lines end at a bare CR too", std::string("a\0\r.\rb", 6),
       "Content-Transfer-Encoding: quoted-printable\r\n\r\na=00\r\n.\r\nb\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildMailMessage(headers, c.body).str(), kHeaders + c.expected);
  }
}

}  // namespace
