#include "collections/inserted_text.h"

#include <gtest/gtest.h>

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
