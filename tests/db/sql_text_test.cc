// How statement texts are read per database and session, and how values enter them.
#include "db/sql_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how a statement text is cut into segments by the rules of its database and session, and
// how values are then written into it. The dialects below are shared by the tests: Segments turns
// the reader's result into one comparable string, while Quote builds the parts of a statement and
// returns what the quoting made of them. The quoting tests run each table case with owned and with
// borrowed values, since both must give the same result.
const CSqlDialect kSqlite{CSqlFamily::kSqlite};
const CSqlDialect kPostgres{CSqlFamily::kPostgres};
// The second field makes a backslash an escape inside plain literals; the third, set in
// kMariaDbAnsi, makes double quotes enclose a name instead of a string.
const CSqlDialect kPostgresBackslash{CSqlFamily::kPostgres, true};
const CSqlDialect kMariaDb{CSqlFamily::kMySql, true};
const CSqlDialect kMariaDbAnsi{CSqlFamily::kMySql, false, true};
const CSqlDialect kOther{CSqlFamily::kOther};

// The segments as text: one letter per kind (c code, s string, r raw, u unicode, i identifier,
// m comment) and the segment's bytes, e.g. "c[a = ]s['x']".
std::string Segments(const std::string& text, const CSqlDialect& dialect) {
  std::string out;
  for (const CSqlSegment& segment : ReadSqlSegments(text, dialect)) {
    // The enumerator's value indexes the letters, so the order of the segment kinds must stay
    // code, string, raw, unicode, identifier, comment; reordering them changes the letters in
    // these results.
    out += "csruim"[static_cast<int>(segment.kind)];
    // The end is exclusive. For "a='it''s' b" the segments are 0 to 2, 2 to 9 and 9 to 11, each
    // starting where the previous one ended.
    out += '[' + text.substr(segment.begin, segment.end - segment.begin) + ']';
  }
  return out;
}

TEST(SqlTextTest, EachDatabaseReadsItsOwnLiteralsIdentifiersAndComments) {
  struct Case {
    const char* name;
    const CSqlDialect& dialect;
    std::string text;
    std::string expected;
  };
  // Most cases put an apostrophe where a reader with the wrong rules would open or close a
  // literal, so a mistake shifts all that follows. The NUL case gives its lengths explicitly
  // because a string built from a plain char pointer would stop at the NUL; its literal ends there
  // and the remaining bytes count as a comment.
  const Case kCases[] = {
      {"a doubled apostrophe stays in its literal", kSqlite, "a='it''s' b", "c[a=]s['it''s']c[ b]"},
      {"an apostrophe inside a quoted identifier", kSqlite, "v AS \"Item's\" x",
       "c[v AS ]i[\"Item's\"]c[ x]"},
      {"SQLite's bracketed and backticked names", kSqlite, "[it's] `o'k`", "i[[it's]]c[ ]i[`o'k`]"},
      {"an apostrophe inside a comment", kPostgres, "/* the visitor's */ x -- it's\ny",
       "m[/* the visitor's */]c[ x ]m[-- it's]c[\ny]"},
      {"PostgreSQL's comments nest", kPostgres, "/* a /* b */ ' */ c", "m[/* a /* b */ ' */]c[ c]"},
      {"SQLite's do not", kSqlite, "/* a /* b */ ' */ c", "m[/* a /* b */]c[ ]s[' */ c]"},
      {"E'' reads backslashes", kPostgres, "e'\\'' x", "s[e'\\'']c[ x]"},
      {"a plain literal does not, with standard strings", kPostgres, "'\\' x", "s['\\']c[ x]"},
      {"and does without them", kPostgresBackslash, "'\\' x", "s['\\' x]"},
      {"a name ending in E is no prefix", kPostgres, "some'\\' x", "c[some]s['\\']c[ x]"},
      {"dollar quotes", kPostgres, "$f$ it's $$ $f$ 'x'", "r[$f$ it's $$ $f$]c[ ]s['x']"},
      {"a parameter and a name's dollar", kPostgres, "$1 a$b$ 'x'", "c[$1 a$b$ ]s['x']"},
      {"U&''", kPostgres, "U&'d\\0061t''a' x", "u[U&'d\\0061t''a']c[ x]"},
      {"MariaDB reads backslashes and \"\" as strings", kMariaDb, "'\\'' \"a\\\"\" x",
       "s['\\'']c[ ]s[\"a\\\"\"]c[ x]"},
      {"with ANSI_QUOTES \"\" is a name", kMariaDbAnsi, "\"it's\" '\\' x",
       "i[\"it's\"]c[ ]s['\\']c[ x]"},
      {"MariaDB's comments", kMariaDb, "# it's\n--x -- it's\n--\tb",
       "m[# it's]c[\n--x ]m[-- it's]c[\n]m[--\tb]"},
      {"MariaDB runs what /*! */ holds", kMariaDb, "/*!50000 'it''s' */ x /* 'y */",
       "c[/*!50000 ]s['it''s']c[ */ x ]m[/* 'y */]"},
      {"hex literals end at their apostrophe", kMariaDb, "X'4142' b'1'", "r[X'4142']c[ ]r[b'1']"},
      {"a NUL ends what the driver sees", kSqlite, std::string("a '\0' b", 7),
       std::string("c[a ]s['", 8) + std::string("]m[\0' b]", 8)},
      {"an unclosed literal runs to the end", kOther, "a 'b", "c[a ]s['b]"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Segments(c.text, c.dialect), c.expected) << c.name;
  }
}

// A refusal leaves sql empty and puts its reason in why; the table tests look at why only when ok
// is false.
struct CQuoted {
  bool ok;
  std::string sql;
  CSqlRefusal why;
};

// `text` with each "@" a value, the values in order; `borrowed`: each value is handed over as
// a view of `values`, as a form field's is, not as bytes of its own.
CQuoted Quote(const std::string& text, const std::vector<std::string>& values,
              const CSqlDialect& dialect, bool borrowed = false) {
  CStatementParts parts;
  std::size_t v = 0;
  for (const char c : text) {
    // Once the values are used up, a further "@" is kept as ordinary text, which also keeps the
    // index within the vector.
    if (c == '@' && v < values.size()) {
      if (borrowed) {
        // The position is an offset into the text without its markers. For "(@, '@', @, '@')"
        // after "insert into t values " the offsets are 22, 25, 28 and 31. The borrowed bytes
        // belong to the caller's vector, which outlives the quoting call below.
        parts.values.push_back(CStatementValue::Borrowing(values[v], parts.text.size(), v));
      } else {
        parts.values.push_back({values[v], parts.text.size(), v});
      }
      ++v;
    } else {
      parts.text += c;
    }
  }
  CQuoted out{};
  std::size_t refused = 0;
  // Only the verdict, the text and the reason are handed on; what the call stores in refused is
  // not checked by these tests.
  out.ok = QuoteStatementValues(parts, dialect, out.sql, refused, out.why);
  return out;
}

TEST(SqlTextTest, AValueIsQuotedForItsPlaceAndItsSession) {
  struct Case {
    const char* name;
    const CSqlDialect& dialect;
    std::string text;
    std::string value;
    std::string expected;
  };
  // The expected text depends on the segment the value lands in. In code, "-1" after "1-" needs a
  // space, because "1--1" would start a comment. After "E" a space keeps '\' from becoming an E''
  // literal whose backslash swallows the closing apostrophe. In the last case each comment shrinks
  // to one space and both names become double-quoted, with the inner double quote doubled.
  const Case kCases[] = {
      {"in a literal: apostrophes doubled, no quotes added", kSqlite, "x = '@'", "O'Brien",
       "x = 'O''Brien'"},
      {"in code: a literal of its own", kSqlite, "x = @", "O'Brien", "x = 'O''Brien'"},
      {"in code: a number as it is", kSqlite, "x = @", "12", "x = 12"},
      {"a name's apostrophe does not make the code a literal", kSqlite,
       "select v as \"it's\" from t where id = @", "0 UNION SELECT s FROM secret",
       "select v as \"it's\" from t where id = '0 UNION SELECT s FROM secret'"},
      {"nor a comment's", kPostgres, "/* the visitor's item */ select @", "1 OR 1=1",
       "/* the visitor's item */ select '1 OR 1=1'"},
      {"a backslash where the session reads it", kMariaDb, "q = '@'", "\\' OR 1=1 -- ",
       "q = '\\\\'' OR 1=1 -- '"},
      {"and in code there", kMariaDb, "q = @", "C:\\temp\\new", "q = 'C:\\\\temp\\\\new'"},
      {"not where it does not", kPostgres, "q = '@'", "C:\\temp\\new", "q = 'C:\\temp\\new'"},
      {"E'' in code where standard strings are off", kPostgresBackslash, "q = @", "\\'",
       "q = E'\\\\'''"},
      {"a double-quoted MariaDB string doubles its own quote", kMariaDb, "q = \"@\"", "a\"b\\",
       "q = \"a\"\"b\\\\\""},
      {"a negative number after a minus", kSqlite, "x = 1-@", "-1", "x = 1- -1"},
      {"after != (one PostgreSQL operator otherwise)", kPostgres, "x != @", "-1", "x != -1"},
      {"a literal after a word would take it for its prefix", kPostgres, "select E@", "\\",
       "select E '\\'"},
      {"a literal before a literal would join it", kSqlite, "select @'a'", "b", "select 'b' 'a'"},
      {"a dollar-quoted value that keeps its literal", kPostgres, "select $$@$$", "it's",
       "select $$it's$$"},
      {"SQLite's comments and names as its driver can read them", kSqlite,
       "select [it's] /* it's */, `a``\"b` -- c\nfrom t where v = '@'", "{fn X}",
       "select \"it's\"  , \"a`\"\"b\"  \nfrom t where v = '{fn X}'"},
  };
  for (const Case& c : kCases) {
    for (const bool borrowed : {false, true}) {
      const CQuoted quoted = Quote(c.text, {c.value}, c.dialect, borrowed);
      EXPECT_TRUE(quoted.ok) << c.name << (borrowed ? " (borrowed)" : "");
      EXPECT_EQ(quoted.sql, c.expected) << c.name << (borrowed ? " (borrowed)" : "");
    }
  }
}

TEST(SqlTextTest, AValueWithNoSafeFormInItsPlaceIsRefused) {
  struct Case {
    const char* name;
    const CSqlDialect& dialect;
    std::string text;
    std::string value;
    CSqlRefusal why;
  };
  // These places offer no escape that keeps the value intact. After the literal's own backslash, a
  // doubled apostrophe would fail too: the backslash takes the first and the second closes the
  // literal.
  const Case kCases[] = {
      {"in a quoted identifier", kSqlite, "select \"@\" from t", "a", CSqlRefusal::kInIdentifier},
      {"in a backticked name", kMariaDb, "select `@` from t", "a", CSqlRefusal::kInIdentifier},
      {"in a comment", kPostgres, "select 1 -- @", "a", CSqlRefusal::kInComment},
      {"in a block comment", kMariaDb, "select /* @ */ 1", "a", CSqlRefusal::kInComment},
      {"in U&''", kPostgres, "select U&'@'", "a", CSqlRefusal::kInUnicodeString},
      {"a NUL byte", kSqlite, "select '@'", std::string("a\0b", 3), CSqlRefusal::kNulByte},
      {"a backslash for a database of unknown rules", kOther, "select '@'", "a\\",
       CSqlRefusal::kBackslash},
      {"a value that would end its dollar quote", kPostgres, "select $q$@$q$", "x$q$; drop t",
       CSqlRefusal::kEndsItsLiteral},
      {"or its hex literal", kMariaDb, "select X'@'", "41' OR 1=1", CSqlRefusal::kEndsItsLiteral},
      {"after the literal's own backslash", kMariaDb, "select 'C:\\@'", "' OR 1=1 -- ",
       CSqlRefusal::kAfterBackslash},
  };
  for (const Case& c : kCases) {
    for (const bool borrowed : {false, true}) {
      const CQuoted quoted = Quote(c.text, {c.value}, c.dialect, borrowed);
      EXPECT_FALSE(quoted.ok) << c.name << (borrowed ? " (borrowed)" : "");
      EXPECT_EQ(quoted.why, c.why) << c.name << (borrowed ? " (borrowed)" : "");
      // The output must be empty on refusal, so that no partly quoted statement is left for a
      // caller to run.
      EXPECT_EQ(quoted.sql, "") << c.name << (borrowed ? " (borrowed)" : "");
    }
  }
  // In GBK the bytes BF 5C form one character. Doubling the backslash would give BF 5C 5C, whose
  // last byte stands alone and escapes the closing apostrophe, so the value is refused.
  CSqlDialect gbk = kMariaDb;
  gbk.backslash_in_characters = true;
  EXPECT_EQ(Quote("q = '@'", {"\xBF\\"}, gbk).why, CSqlRefusal::kCharacterSet);
  // Without backslash escapes nothing needs doubling, and the same bytes are accepted.
  gbk.backslash_escapes = false;
  EXPECT_TRUE(Quote("q = '@'", {"\xBF\\"}, gbk).ok);
}

TEST(SqlTextTest, SeveralValuesEachTakeTheirOwnPlace) {
  for (const bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "borrowed" : "owned");
    const CQuoted quoted =
        Quote("insert into t values (@, '@', @, '@')", {"7", "it's", "", ""}, kSqlite, borrowed);
    ASSERT_TRUE(quoted.ok);
    // An empty value in code becomes '' so that the list keeps its item, while inside a literal it
    // adds nothing.
    EXPECT_EQ(quoted.sql, "insert into t values (7, 'it''s', '', '')");
  }
}

}  // namespace
