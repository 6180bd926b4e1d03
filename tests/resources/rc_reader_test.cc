/*
 * Runs small resource scripts through ReadRcStringTable and compares the outcome with a table of
 * cases. One test holds scripts that must be accepted and compares the whole number-to-text map,
 * so an extra, missing or changed entry fails. The other holds scripts that must be refused and
 * checks which line the error message names. The scripts are inline strings, so neither test reads
 * a file or depends on the other.
 */
#include "resources/rc_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "resources/module_fixtures.h"

namespace {

using CTexts = std::map<int, CString>;

TEST(RcReaderTest, ReadsTheUsualForms) {
  // Scripts are std::string because that type can also hold a NUL byte or a byte order mark
  // without losing its length.
  struct Case {
    const char* name;
    std::string script;
    CTexts expected;
  };
  // Raw literals let backslashes reach the reader instead of the C++ compiler. In the octal and
  // hex row, \101 gives A, \1012 gives A then 2, \x41 gives A, \x414 gives A then 4, and \x7 stops
  // at the bar. The e after \x9F is spelled \x65, since a C++ hex escape would otherwise take the
  // letter as one more digit.
  const Case kCases[] = {
      {"comma and no comma",
       "STRINGTABLE\nBEGIN\n 1, \"a\"\n 2 \"b\"\nEND\n",
       {{1, "a"}, {2, "b"}}},
      {"braces", "STRINGTABLE { 3 \"c\" }", {{3, "c"}}},
      {"keywords in any case", "stringtable Begin 4 \"d\" end", {{4, "d"}}},
      {"hexadecimal numbers",
       "STRINGTABLE BEGIN 0x10 \"e\" 0XfF \"f\" END",
       {{16, "e"}, {255, "f"}}},
      {"doubled quote", "STRINGTABLE BEGIN 5 \"say \"\"hi\"\"\" END", {{5, "say \"hi\""}}},
      {"a text of one quote", "STRINGTABLE BEGIN 5 \"\"\"\" END", {{5, "\""}}},
      {"backslash escapes",
       R"(STRINGTABLE BEGIN 6 "\n\t\r\\\"|\a\b\f\v" END)",
       {{6, "\n\t\r\\\"|\a\b\f\v"}}},
      {"octal and hex escapes, at most 3 and 2 digits",
       R"(STRINGTABLE BEGIN 7 "\101\1012\x41\x414\x7|" END)",
       {{7, "AA2AA4\x07|"}}},
      {"an unknown escape keeps its backslash",
       R"(STRINGTABLE BEGIN 8 "\q\%" END)",
       {{8, "\\q\\%"}}},
      {"comments of both kinds",
       "// head\n/* a\nblock */ STRINGTABLE // x\nBEGIN /* 9 \"no\" */ 9 \"yes\" // 10 \"no\"\nEND",
       {{9, "yes"}}},
      {"comment markers inside a text are text",
       "STRINGTABLE BEGIN 10 \"/* x */ // y\" END",
       {{10, "/* x */ // y"}}},
      {"LANGUAGE, options and directives",
       "#pragma code_page(65001)\n#include <windows.h>\n  #define X 1\nLANGUAGE LANG_ENGLISH, "
       "SUBLANG_ENGLISH_US\nLANGUAGE 9, 1\nSTRINGTABLE DISCARDABLE LANGUAGE 7, 1\nBEGIN 11 \"k\" "
       "END",
       {{11, "k"}}},
      {"several tables",
       "STRINGTABLE BEGIN 1 \"a\" END STRINGTABLE { 70 \"b\" }",
       {{1, "a"}, {70, "b"}}},
      {"UTF-8 as written, byte order mark skipped",
       "\xEF\xBB\xBFSTRINGTABLE BEGIN 12 \"Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x98\x80\" END",
       {{12, "Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x98\x80"}}},
      {"CRLF lines", "STRINGTABLE\r\nBEGIN\r\n 13, \"m\"\r\nEND\r\n", {{13, "m"}}},
      {"an empty text is kept empty", "STRINGTABLE BEGIN 14 \"\" END", {{14, ""}}},
      {"the highest number", "STRINGTABLE BEGIN 65535 \"z\" END", {{65535, "z"}}},
      {"an empty script", "", {}},
      {"only comments", "// nothing\n", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CResult<CStringTableSource> table = ReadRcStringTable(c.script);
    // ASSERT comes first because the table may be looked at only when the read succeeded; a
    // refused script ends the test here with its message.
    ASSERT_TRUE(table.IsOk()) << table.Status().Message();
    EXPECT_EQ(table.Value().Strings(), c.expected);
  }
}

TEST(RcReaderTest, SyntaxErrorsRefuseTheWholeScript) {
  struct Case {
    const char* name;
    std::string script;
    const char* line;  // the line the message names
  };
  const Case kCases[] = {
      {"END missing", "STRINGTABLE BEGIN 1 \"a\"\n", "line 2"},
      {"BEGIN missing", "STRINGTABLE 1 \"a\" END", "line 1"},
      {"text not closed", "STRINGTABLE BEGIN\n1 \"a END", "line 2"},
      {"line break inside a text", "STRINGTABLE BEGIN\n1 \"a\nb\" END", "line 2"},
      {"number without text", "STRINGTABLE BEGIN 1 2 \"b\" END", "line 1"},
      {"text without number", "STRINGTABLE BEGIN \"b\" END", "line 1"},
      {"two commas", "STRINGTABLE BEGIN 1,, \"b\" END", "line 1"},
      {"two texts for one number", "STRINGTABLE BEGIN 1 \"a\" \"b\" END", "line 1"},
      {"a name for a number", "STRINGTABLE BEGIN IDS_HELLO \"a\" END", "line 1"},
      {"a number with letters", "STRINGTABLE BEGIN 12ab \"a\" END", "line 1"},
      {"a number above 65535", "STRINGTABLE BEGIN 65536 \"a\" END", "line 1"},
      {"a number given twice", "STRINGTABLE BEGIN 1 \"a\" END\nSTRINGTABLE BEGIN\n1 \"b\" END",
       "line 3"},
      {"comment not closed", "STRINGTABLE BEGIN 1 \"a\" END /* x", "line 1"},
      {"conditional directive", "#ifdef X\nSTRINGTABLE BEGIN 1 \"a\" END\n#endif", "line 1"},
      {"another statement", "1 ICON \"x.ico\"", "line 1"},
      {"a stray word", "STRINGTABLE BEGIN 1 \"a\" END\nHELLO", "line 2"},
      {"a stray character", "STRINGTABLE BEGIN 1 \"a\" END;", "line 1"},
      {"NUL byte", std::string("STRINGTABLE BEGIN 1 \"a\0\" END", 28), "line 1"},
      {"wide text", "STRINGTABLE BEGIN 1 L\"a\" END", "line 1"},
      {"\\x without digits", "STRINGTABLE BEGIN 1 \"\\xg\" END", "line 1"},
      {"octal above 255", "STRINGTABLE BEGIN 1 \"\\400\" END", "line 1"},
      {"LANGUAGE with one value", "LANGUAGE 9\nSTRINGTABLE BEGIN 1 \"a\" END", "line 2"},
      {"backslash at the end", "STRINGTABLE BEGIN 1 \"a\\", "line 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CResult<CStringTableSource> table = ReadRcStringTable(c.script);
    ASSERT_FALSE(table.IsOk());
    EXPECT_NE(table.Status().Message().str().find(c.line), std::string::npos)
        << table.Status().Message();
  }
}

}  // namespace
