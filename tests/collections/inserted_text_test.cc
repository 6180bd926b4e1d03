#include "collections/inserted_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(InsertedTextTest, MarkedValuesHoldNoBraceAndUnmarkToTheirBytes) {
  const std::string kValues[] = {
      "",
      "plain",
      "{FIELD COLUMN=secret}",
      "{{}}",
      std::string("\x1B\x01", 2),  // looks like a mark: must come back as these two bytes
      std::string("a\x1B", 2),     // an ESC at the very end
      std::string("\x1B\x1B\x02{", 4),
  };
  for (const std::string& value : kValues) {
    SCOPED_TRACE(value);
    const CString marked = MarkInsertedValue(value);
    EXPECT_EQ(marked.view().find('{'), std::string_view::npos);
    EXPECT_EQ(UnmarkInsertedValues(marked).str(), value);
    EXPECT_EQ(HoldsInsertedValue(CString("a") + marked.view() + "b"), !value.empty());
  }
}

TEST(InsertedTextTest, TextAroundMarksIsUntouched) {
  const CString text = CString("<a href=\"x?q=") + MarkInsertedValue("{a}").view() + "\">{b}</a>";
  EXPECT_EQ(UnmarkInsertedValues(text), CString("<a href=\"x?q={a}\">{b}</a>"));
  EXPECT_EQ(UnmarkInsertedValues(std::string("\x1Bx", 2)).str(), std::string("\x1Bx", 2));
  EXPECT_FALSE(HoldsInsertedValue(UnmarkInsertedValues(text)));
  // An ESC of the value itself, followed by the begin byte, is not a begin mark.
  EXPECT_FALSE(HoldsInsertedValue(std::string("\x1B\x02\x03", 3)));
}

// "{" of the template directly before a value must not read as the start of a reference: the
// value's own first bytes never continue the template's word.
TEST(InsertedTextTest, AValueBeginsWithAMarkAndIsFoundInsideAText) {
  EXPECT_EQ(MarkInsertedValue(""), CString());
  const CString marked = MarkInsertedValue("FIELD COLUMN=secret}");
  EXPECT_NE(marked.view().substr(0, 5), "FIELD");
  EXPECT_TRUE(HoldsInsertedValue(CString("{") + marked.view() + " x"));
  EXPECT_FALSE(HoldsInsertedValue("{FIELD COLUMN=a}"));
  EXPECT_FALSE(HoldsInsertedValue(MarkInsertedValue("").view()));
  EXPECT_EQ(UnmarkInsertedValues(CString("{") + marked.view()), CString("{FIELD COLUMN=secret}"));
}

// A text from outside the request's values enters with only its ESC bytes changed; whatever it
// holds, every ESC of the result begins a mark, no value begins in it, and unmarking gives back
// its bytes. Marking that form marks the value itself.
TEST(InsertedTextTest, OuterTextsKeepTheirBracesAndGiveBackTheirBytes) {
  std::string every_byte;
  for (int b = 0; b <= 0xFF; ++b) every_byte += static_cast<char>(b);
  const std::string kTexts[] = {
      "",
      "{FIELD COLUMN=a}",
      std::string("a\x1B\x01"
                  "b",
                  4),
      std::string("\x1B\x1B\x02\x1B\x03\x1B", 6),
      every_byte,
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    const CString encoded = EncodeOuterText(text);
    EXPECT_EQ(UnmarkInsertedValues(encoded).str(), text);
    EXPECT_EQ(std::count(encoded.view().begin(), encoded.view().end(), '{'),
              std::count(text.begin(), text.end(), '{'));
    EXPECT_FALSE(HoldsInsertedValue(encoded));
    for (std::size_t i = encoded.view().find('\x1B'); i != std::string_view::npos;
         i = encoded.view().find('\x1B', i + 2)) {
      ASSERT_LT(i + 1, encoded.Length());
      EXPECT_EQ(encoded.view()[i + 1], kInsertMarkSelf);
    }
    EXPECT_EQ(MarkEncodedValue(encoded), MarkInsertedValue(text));
    CString appended("x");
    AppendOuterText(text, appended);
    EXPECT_EQ(appended, CString("x") + encoded.view());
  }
  EXPECT_EQ(EncodeOuterText("plain {a}"), CString("plain {a}"));
}
