/*
 * Checks how a multipart body is split into parts and how the boundary is read from a content
 * type, each with a table of cases. A body goes through Describe, which parses it and flattens the
 * outcome to strings, so accepted and refused bodies are compared in the same way. Part and kEnd
 * build most of the bodies and have the boundary XyZ written into them, which is also Describe's
 * default; the three must change together. Reading the boundary is tested apart, and its results
 * are not fed to the body parser.
 */
#include "cgi/multipart_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The parts as "name|filename or -|type|data", one per part; or "refused" when the body is.
std::vector<std::string> Describe(const std::string& body, const std::string& boundary = "XyZ") {
  std::vector<CMultipartPart> parts;
  // A refused body gives the one string "refused", while an accepted body without parts gives an
  // empty list, so the two cannot be confused. Parts stored before a failure are not looked at.
  if (!ParseMultipartBody(body, boundary, parts).IsOk()) return {"refused"};
  std::vector<std::string> out;
  for (const CMultipartPart& p : parts) {
    // The "-" keeps a part without a file name apart from one whose file name is empty: the first
    // gives "a|-||one", the second "a|||".
    out.push_back(p.name + "|" + p.filename.value_or("-") + "|" + p.content_type + "|" +
                  std::string(p.data));
  }
  return out;
}

// Headers come without a final line end; a caller passing several puts CR LF between them. The CR
// LF after the data belongs to the boundary line that follows, so "one" is read back as "one" and
// not "one\r\n".
std::string Part(const std::string& headers, const std::string& data) {
  return "--XyZ\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}
const std::string kEnd = "--XyZ--\r\n";

TEST(MultipartBodyTest, SplitsAsBrowsersSendOrRefuses) {
  const std::string text = "Content-Disposition: form-data; name=\"a\"";
  struct Case {
    const char* name;
    // A std::string and not a C string, because one case carries a zero byte that would cut a C
    // string short.
    std::string body;
    std::vector<std::string> parts;
  };
  // The oversized headers are built from kMaxPartHeaderBytes, so they stay too long if the limit
  // changes: the padding value alone fills it, before its header name and the other header are
  // counted.
  const Case kCases[] = {
      {"a text part and a file part",
       Part(text, "one") +
           Part("Content-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
                "Content-Type: text/plain",
                "line\r\nline") +
           kEnd,
       {"a|-||one", "f|x.txt|text/plain|line\r\nline"}},
      {"no parts", kEnd, {}},
      {"preamble and epilogue are ignored",
       "ignored\r\n" + Part(text, "1") + "--XyZ--\r\nignored too",
       {"a|-||1"}},
      {"a part's data may hold the boundary not at a line start",
       Part(text, "x--XyZ\r\ny") + kEnd,
       {"a|-||x--XyZ\r\ny"}},
      {"empty data and an empty file name", Part(text + "; filename=\"\"", "") + kEnd, {"a|||"}},
      {"unquoted parameters, any letter case",
       Part("content-disposition: Form-Data; NAME=b; filename=c.bin", "z") + kEnd,
       {"b|c.bin||z"}},
      {"a Windows path is a file name of backslashes, no escapes",
       Part(text + "; filename=\"C:\\dir\\..\\x.txt\"", "") + kEnd,
       {"a|C:\\dir\\..\\x.txt||"}},
      {"a ../ file name is only text",
       Part(text + "; filename=\"../../etc/passwd\"", "") + kEnd,
       {"a|../../etc/passwd||"}},
      {"transport padding after a boundary",
       "--XyZ  \r\n" + text + "\r\n\r\nv\r\n" + kEnd,
       {"a|-||v"}},
      // Refused: everything that could make one part pose as another or a header ride along.
      {"no boundary at all", "a=1&b=2", {"refused"}},
      {"no closing boundary", Part(text, "one"), {"refused"}},
      {"the body ends inside the headers", "--XyZ\r\n" + text, {"refused"}},
      {"a boundary line goes on", "--XyZX\r\n" + text + "\r\n\r\nv\r\n" + kEnd, {"refused"}},
      {"a part without headers", "--XyZ\r\n\r\ndata\r\n" + kEnd, {"refused"}},
      {"no name", Part("Content-Disposition: form-data", "v") + kEnd, {"refused"}},
      {"not form-data", Part("Content-Disposition: attachment; name=a", "v") + kEnd, {"refused"}},
      {"no Content-Disposition", Part("Content-Type: text/plain", "v") + kEnd, {"refused"}},
      {"two Content-Disposition headers", Part(text + "\r\n" + text, "v") + kEnd, {"refused"}},
      {"a name given twice", Part(text + "; name=\"b\"", "v") + kEnd, {"refused"}},
      {"a file name given twice", Part(text + "; filename=x; filename=y", "v") + kEnd, {"refused"}},
      {"two Content-Type headers",
       Part(text + "\r\nContent-Type: a/b\r\nContent-Type: c/d", "v") + kEnd,
       {"refused"}},
      {"a bare LF in a name carries a header line",
       Part("Content-Disposition: form-data; name=\"a\nSet-Cookie: x=1\"", "v") + kEnd,
       {"refused"}},
      {"a bare CR in a header", Part(text + "\rX: y", "v") + kEnd, {"refused"}},
      {"a zero byte in a file name",
       Part(text + "; filename=\"ok.txt" + std::string(1, '\0') + ".php\"", "v") + kEnd,
       {"refused"}},
      {"a folded header line", Part(text + "\r\n  ; filename=x", "v") + kEnd, {"refused"}},
      {"an unclosed quote",
       Part("Content-Disposition: form-data; name=\"a", "v") + kEnd,
       {"refused"}},
      {"a header line that is no header", Part(text + "\r\nnot a header", "v") + kEnd, {"refused"}},
      {"headers beyond their limit",
       Part(text + "\r\nX-Pad: " + std::string(kMaxPartHeaderBytes, 'p'), "v") + kEnd,
       {"refused"}},
      {"a body of header bytes without an end",
       "--XyZ\r\n" + text + "\r\nX-Pad: " + std::string(3 * kMaxPartHeaderBytes, 'p'),
       {"refused"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(c.body), c.parts);
  }
}

TEST(MultipartBodyTest, BoundaryIsReadFromTheContentTypeOrRefused) {
  struct Case {
    const char* content_type;
    const char* boundary;  // null: refused
  };
  // In "a\x01z" the letter after the escape must not be a hex digit, since a hex escape takes in
  // every hex digit that follows: "\x01b" would be the single byte 0x1b.
  const Case kCases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4", "----WebKitFormBoundary7MA4"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data; boundary=a; boundary=b", nullptr},
      {"multipart/form-data; boundary=\"trailing \"", nullptr},
      {"multipart/form-data; boundary=a\x01z", nullptr},
      {"multipart/form-data; boundary=\"unclosed", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content_type);
    // Declared anew for each case, so a boundary left by an earlier row cannot make a later one
    // pass.
    std::string boundary;
    const CStatus s = ReadMultipartBoundary(c.content_type, boundary);
    EXPECT_EQ(s.IsOk(), c.boundary != nullptr) << s.Message().str();
    // Comparing a std::string with a null pointer is undefined, so refused rows stop at the status
    // check.
    if (c.boundary != nullptr) {
      EXPECT_EQ(boundary, c.boundary);
    }
  }
  std::string boundary;
  // One byte over the limit, in letters that are otherwise acceptable, so length is the only
  // ground for refusal. It stands outside the table because the text is built at run time.
  EXPECT_FALSE(
      ReadMultipartBoundary(
          "multipart/form-data; boundary=" + std::string(kMaxBoundaryBytes + 1, 'b'), boundary)
          .IsOk());
  // Letter case and blanks around the type do not matter, but the whole type must match:
  // "multipart/form-datax" merely begins with it.
  EXPECT_TRUE(IsMultipartFormData(" Multipart/Form-Data ; boundary=x"));
  EXPECT_FALSE(IsMultipartFormData("application/x-www-form-urlencoded"));
  EXPECT_FALSE(IsMultipartFormData("multipart/form-datax"));
}

}  // namespace
