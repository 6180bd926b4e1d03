#include "substitution/number_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatValueTest, PrintsTheValueThroughOneFloatingPointConversion) {
  struct Case {
    const char* name;
    std::string value;
    std::string format;
    std::string expected;
  };
  const Case kCases[] = {
      {"two decimals", "3.14159", "%.2f", "3.14"},
      {"non-numeric value prints 0", "abc", "%.2f", "0.00"},
      {"empty value prints 0", "", "%.1f", "0.0"},
      {"leading white space skipped", " \t\n42.5", "%.1f", "42.5"},
      {"reading stops at the first foreign character", "12.5kg", "%.1f", "12.5"},
      {"sign and exponent", "-1.5e3", "%.0f", "-1500"},
      {"an exponent without digits is not read", "7e+", "%.1f", "7.0"},
      {"a lone point is no number", ".", "%.1f", "0.0"},
      {"hexadecimal is not decimal", "0x1p4", "%.1f", "0.0"},
      {"inf is not decimal", "inf", "%.1f", "0.0"},
      {"overflow prints inf", "1e999", "%f", "inf"},
      {"text around the conversion", "9.5", "Price: $%.2f USD", "Price: $9.50 USD"},
      {"%% around the conversion", "50", "%%%.1f%%", "%50.0%"},
      {"flags and width", "3.5", "[%-+8.2f]", "[+3.50   ]"},
      {"zero padding", "3.5", "%08.3f", "0003.500"},
      {"exponent form", "1234.5", "%.2e", "1.23e+03"},
      {"shortest form", "0.0001", "%G", "0.0001"},
      {"hexadecimal output", "1", "%a", "0x1p+0"},
      {"l does nothing", "2.25", "%.1lf", "2.2"},
      {"L prints a long double", "2.75", "%.1Lf", "2.8"},
      {"NUL in the text around", "1", std::string("a\0%.0f", 6),
       std::string("a\0"
                   "1",
                   3)},
      {"password counts bytes", "s3cr3", "password", "*****"},
      {"password of nothing", "", "password", ""},
      {"password counts bytes, not characters", "\xC3\xA9t\xC3\xA9", "password", "*****"},
      {"password is case-sensitive", "7", "Password", "7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatValue(c.value, c.format).str(), c.expected);
  }
}

TEST(FormatValueTest, AnyOtherFormatLeavesTheValueUnformatted) {
  const std::string kFormats[] = {"",         "no conversion",
                                  "%%",       "%d",
                                  "%i",       "%s",
                                  "%n",       "%p",
                                  "%c",       "%x",
                                  "%*f",      "%.*f",
                                  "%1$f",     "%'f",
                                  "%hf",      "%llf",
                                  "%.2f %f",  "%f%e",
                                  "%",        "a%",
                                  "%.2",      "%-",
                                  "%5",       "%qf",
                                  "%f%s%n%n", "%.2f%",
                                  "%.2f%d",   "%Lq",
                                  "%I64f",    "%#.2zf",
                                  "%.2f%*d"};
  for (const std::string& format : kFormats) {
    SCOPED_TRACE(format);
    EXPECT_EQ(FormatValue("12.5", format), CString("12.5"));
  }
}

TEST(NumberFormatTest, OneFormatPrintsEachValueOnItsOwn) {
  const CNumberFormat format("[%.1f]");
  EXPECT_EQ(format.Format("1"), CString("[1.0]"));
  EXPECT_EQ(format.Format("x"), CString("[0.0]"));
  EXPECT_EQ(format.Format("2.25"), CString("[2.2]"));
  CString page("row: ");
  format.AppendFormatted("7", page);
  format.AppendFormatted("8", page);
  EXPECT_EQ(page, CString("row: [7.0][8.0]"));
}

TEST(NumberFormatTest, OnlyAFloatingPointConversionPrintsANumber) {
  // The renderer formats such values without escaping them first: true only where the digits
  // are all that is printed of the value.
  struct Case {
    const char* format;
    bool prints_number;
  };
  const Case kCases[] = {{"%.2f", true},      {"Price: %e%%", true}, {"", false},
                         {"password", false}, {"%d", false},         {"%s", false},
                         {"%.2f %f", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(CNumberFormat(c.format).PrintsNumber(), c.prints_number);
  }
}

TEST(FormatValueTest, WidthAndPrecisionAreBounded) {
  EXPECT_EQ(FormatValue("1", "%99999999999999999999.1f").Length(), 64u);
  EXPECT_EQ(FormatValue("1", "%.4000f").Length(), 66u);  // "1." and 64 digits
  EXPECT_EQ(FormatValue("1", "%4000.4000e").Length(), 70u);
  // The digits of the number itself are what they are: the largest double in "%f".
  EXPECT_EQ(FormatValue("1.7976931348623157e308", "%.0f").Length(), 309u);
  EXPECT_LT(FormatValue("1e4000", "%.64Lf").Length(), 5000u);
}

}  // namespace
