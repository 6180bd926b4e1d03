/*
 * Checks how a text value is printed through a printf-style format: the leading decimal number of
 * the value is read, then put through the format's single floating-point conversion. The table
 * tests fix what is read of a value, which formats are accepted, and the fallback in which the
 * value comes back as it was. Others use CNumberFormat directly, building it once from a format
 * and applying it to several values, and check the limits on width and precision. The last
 * compares the fixed-point output with that of snprintf, byte for byte, over chosen and generated
 * values.
 */
#include "substitution/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(FormatValueTest, PrintsTheValueThroughOneFloatingPointConversion) {
  struct Case {
    const char* name;
    // The texts are std::string so that a row can hold a NUL. That row gives its lengths, 6 for
    // the format and 3 for the result, because construction from a bare literal would end at the
    // NUL. Its expected text is split in two literals since "\01" would be read as one octal
    // escape.
    std::string value;
    std::string format;
    std::string expected;
  };
  // Two rows look inconsistent but follow one rule: 2.25 and 2.75 are exact in binary, so one
  // decimal is a true tie and goes to the even digit, giving 2.2 and 2.8.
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
  // A format is refused as a whole, even when part of it would do: "%.2f %f" has two good
  // conversions, and "%.2f%" has one followed by a stray percent sign. Star widths, positional
  // arguments and length modifiers other than l and L are refused too.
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
    // The result is the value alone, so the text around is dropped as well: "no conversion" yields
    // "12.5".
    EXPECT_EQ(FormatValue("12.5", format), CString("12.5"));
  }
}

TEST(NumberFormatTest, OneFormatPrintsEachValueOnItsOwn) {
  // The format is const and serves every call below, so no result may depend on an earlier value;
  // the "x" between two numbers would show a leftover.
  const CNumberFormat format("[%.1f]");
  EXPECT_EQ(format.Format("1"), CString("[1.0]"));
  EXPECT_EQ(format.Format("x"), CString("[0.0]"));
  EXPECT_EQ(format.Format("2.25"), CString("[2.2]"));
  // Starting with text in the page shows that AppendFormatted adds to the end and keeps what is
  // there.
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
  // "password" gives false although it hides the value, because what it prints is asterisks and
  // not a number.
  const Case kCases[] = {{"%.2f", true},      {"Price: %e%%", true}, {"", false},
                         {"password", false}, {"%d", false},         {"%s", false},
                         {"%.2f %f", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(CNumberFormat(c.format).PrintsNumber(), c.prints_number);
  }
}

TEST(FormatValueTest, WidthAndPrecisionAreBounded) {
  // The width here is too large even for a 64-bit integer, yet it must end up as 64 rather than
  // wrap around.
  EXPECT_EQ(FormatValue("1", "%99999999999999999999.1f").Length(), 64u);
  EXPECT_EQ(FormatValue("1", "%.4000f").Length(), 66u);  // "1." and 64 digits
  // Both numbers are cut to 64, and the text outgrows the width: "1." and 64 digits make 66,
  // "e+00" adds 4, so no padding is added.
  EXPECT_EQ(FormatValue("1", "%4000.4000e").Length(), 70u);
  // The digits of the number itself are what they are: the largest double in "%f".
  EXPECT_EQ(FormatValue("1.7976931348623157e308", "%.0f").Length(), 309u);
  // Only an upper bound is checked because the range of long double depends on the platform: the
  // number takes about 4066 characters where 1e4000 fits, and far fewer where it becomes infinity.
  EXPECT_LT(FormatValue("1e4000", "%.64Lf").Length(), 5000u);
}

// "%f" and "%.Nf" print through the exact conversions of the standard library, not printf:
// the bytes must be printf's for every value, ties of the exact binary value (0.125, 2.5),
// negative zero, the extremes and a text the fast reading refuses among them.
TEST(FormatValueTest, FixedConversionsPrintWhatPrintfPrints) {
  // Decimal texts that look like ties often are not: 1.005 is stored slightly below itself and
  // prints as 1.00 with two decimals, while 0.125 is exact and goes to the even digit, 0.12.
  std::vector<std::string> values = {"0.125",
                                     "0.375",
                                     "2.5",
                                     "3.5",
                                     "-2.5",
                                     "0.005",
                                     "1.005",
                                     "2.675",
                                     "-0",
                                     "-0.0",
                                     "0",
                                     "1e22",
                                     "1e23",
                                     "123456789012345678901234567890",
                                     "1.7976931348623157e308",
                                     "1e308",
                                     "4.9e-324",
                                     "2.2250738585072014e-308",
                                     "1e-400",
                                     "1e999",
                                     "-1e999",
                                     "+1.5",
                                     "5.",
                                     ".5",
                                     "-.5",
                                     "0.1",
                                     "0.7",
                                     "9.995",
                                     "99.995",
                                     "0.045",
                                     "1e-7",
                                     "12.5kg",
                                     "abc",
                                     "",
                                     " 7.25",
                                     "00012.50",
                                     "1.",
                                     "1e5",
                                     "1E-2",
                                     "0.0000000000000000000000000000001"};
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> spread(-1e6, 1e6);
  for (int i = 0; i < 3000; ++i) {
    char text[64];
    // The shift leaves 53 bits, which a double holds exactly, and ldexp changes only the exponent.
    // Every third number thus has a full set of significant bits at a scale from just under 2^53
    // downwards.
    const double number =
        i % 3 == 0 ? std::ldexp(static_cast<double>(random() >> 11), -(i % 60)) : spread(random);
    // Short texts as a price column holds them, and every digit of the double.
    std::snprintf(text, sizeof text, i % 2 == 0 ? "%.17g" : "%.3f", number);
    values.emplace_back(text);
  }
  // No precision here exceeds 64, since beyond that limit FormatValue cuts it and snprintf does
  // not.
  const std::string kFormats[] = {"%f",    "%.0f",  "%.1f",  "%.2f",  "%.3f",  "%.6f",
                                  "%.10f", "%.17f", "%.20f", "%.40f", "%.64f", "%.f"};
  for (const std::string& format : kFormats) {
    for (const std::string& value : values) {
      const char* start = value.c_str();
      while (*start == ' ') ++start;
      // What the formats print for a text that is a number alone (the cases above cover what
      // is read of any other text).
      char* end = nullptr;
      // For the empty text strtod converts nothing, returns 0 and leaves end at the terminator, so
      // that value stays in the comparison and is expected to print as zero.
      const double read = std::strtod(start, &end);
      // A text with unread characters is passed over silently unless it is named here, so a new
      // value of that kind in the list needs its own exception to be tested.
      if (*end != '\0' && value != "12.5kg" && value != "abc") continue;
      // The longest output is the largest double with 64 decimals: 309 digits, the point and 64
      // more, 374 characters in all.
      std::vector<char> expected(1024);
      std::snprintf(expected.data(), expected.size(), format.c_str(), value == "abc" ? 0.0 : read);
      SCOPED_TRACE(format + " " + value);
      EXPECT_EQ(FormatValue(value, format).str(), std::string(expected.data()));
    }
  }
}

}  // namespace
