/*
 * Runs a table of encoded texts through in-place URL decoding and compares the exact bytes that
 * come out. The rows pin malformed escapes as firmly as well-formed ones, so a stricter hex reader
 * would fail here.
 */
#include "cgi/url_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Decode(std::string text) {
  CString decoded(text);
  UrlDecode(decoded);
  return decoded.str();
}

TEST(UrlDecodeTest, DecodesPlusEscapesAndLineEnds) {
  struct Case {
    const char* name;
    const char* input;
    std::string expected;
  };
  // An escape uses up the two characters after its percent sign even if they are not hex: "%4zB"
  // gives the value 4, drops the z and keeps B as text. In "%%41" the escape is "%4", which reads
  // as zero and so ends the text.
  const Case kCases[] = {
      {"empty", "", ""},
      {"plain text is copied", "abc-_.~", "abc-_.~"},
      {"plus is a space", "a+b++", "a b  "},
      {"escapes of either case", "%41%42+c%4a%4A", "AB cJJ"},
      {"escaped percent", "100%25", "100%"},
      {"escaped separators stay data", "%26%3B%3D", "&;="},
      {"bytes above 127", "caf%E9\xC3\xB6", "caf\xE9\xC3\xB6"},
      {"CR LF pair becomes one line feed", "one%0D%0Atwo", "one\ntwo"},
      {"lower-case pair too", "one%0d%0atwo", "one\ntwo"},
      {"lone CR stays", "one%0Dtwo", "one\rtwo"},
      {"CR then another escape", "one%0D%41", "one\rA"},
      {"CR CR LF folds only the last pair", "%0D%0D%0A", "\r\n"},
      {"CR at the very end", "a%0D", "a\r"},
      {"plain LF escape", "a%0Ab", "a\nb"},
      {"trailing percent gives a zero byte", "ab%", "ab"},
      {"non-hex escape gives a zero byte", "%zz", ""},
      {"a zero byte ends the text", "ab%00cd", "ab"},
      {"the zero ends it even when decoding goes on", "x%zzabc", "x"},
      {"escape cut short reads what is there", "a%4", "a\x04"},
      {"escape stops at the first non-hex character", "%4zB",
       "\x04"
       "B"},
      {"second escape character not hex", "%1G5",
       "\x01"
       "5"},
      {"leading blank inside an escape", "% A", "\n"},
      {"minus sign keeps the low 8 bits", "%-1", "\xFF"},
      {"plus sign", "%+F", "\x0F"},
      {"doubled percent is no escape of a percent", "%%41", ""},
      {"CR LF where the LF escape uses a blank", "%0D% A", "\n"},
      {"CR then a LF escape cut short is not folded", "%0D%A", "\r\n"},
      {"CR then a cut escape of zero", "%0D%0", "\r"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Lengths count in this comparison: for "ab%" a result that still held the zero byte would be
    // three bytes long and differ from "ab".
    EXPECT_EQ(Decode(c.input), c.expected);
  }
}

}  // namespace
