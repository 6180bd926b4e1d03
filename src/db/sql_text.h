// How a database reads the text of a statement: where its string literals, quoted identifiers and
// comments begin and end, for the family of the database and the rules of the session. The
// engine puts values into statement texts; it must see each place as the database will.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class CSqlFamily {
  kOther,     // a database of unknown rules: standard SQL, and no value may hold a backslash
  kSqlite,    // "…", `…` and […] identifiers
  kPostgres,  // E'…', U&'…', $tag$…$tag$, nested /* */
  kMySql,     // MySQL and MariaDB: `…` identifiers, "…" strings, # comments, /*! … */ code
};

// The rules of one session of a database.
struct CSqlDialect {
  CSqlFamily family = CSqlFamily::kOther;
  // A backslash escapes the next character in a plain '…' literal: MariaDB's sql_mode without
  // NO_BACKSLASH_ESCAPES, PostgreSQL with standard_conforming_strings off.
  bool backslash_escapes = false;
  // MariaDB's sql_mode holds ANSI_QUOTES: "…" is an identifier, not a string.
  bool ansi_quotes = false;
  // The session's character set may carry the byte of a backslash inside a character (Big5,
  // GBK, Shift JIS and their kin): a backslash added before a quote could become part of the
  // character before it. With backslash escapes, values holding bytes above 127 are refused.
  bool backslash_in_characters = false;
  // The session's character set is UTF-8: a value that is not UTF-8 is no text of it (the
  // servers refuse it, but a driver may drop its bytes on the way).
  bool utf8 = false;

  bool operator==(const CSqlDialect&) const = default;
};

// The family of a database by the DBMS name its ODBC driver gives.
CSqlFamily SqlFamilyOfDbms(std::string_view dbms_name);

enum class CSqlSegmentKind {
  kCode,
  kString,      // a literal whose quote is written twice (and, where it says so, backslashes)
  kRawString,   // a literal with no escape at all: $tag$…$tag$, a bit or hex literal
  kUnicode,     // PostgreSQL's U&'…', whose backslashes name characters
  kIdentifier,  // "…", `…`, […]
  kComment,     // -- …, # …, /* … */, and whatever follows a NUL (the driver never sees it)
};

// One piece of a statement text: [begin, end) of the text, delimiters included.
struct CSqlSegment {
  CSqlSegmentKind kind = CSqlSegmentKind::kCode;
  std::size_t begin = 0;
  std::size_t end = 0;
  char quote = 0;          // kString: the quote character
  bool backslash = false;  // kString: a backslash escapes the next character
  bool closed = true;      // a literal, name or block comment has its closing delimiter
  bool operator==(const CSqlSegment&) const = default;
};

// The text cut into segments, in order, covering all of it; adjacent code is one segment.
std::vector<CSqlSegment> ReadSqlSegments(std::string_view text, const CSqlDialect& dialect);

// Whether `c` continues a word (a name or a number) in every family.
inline bool IsSqlWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// A statement text as its template wrote it, with the values of its references kept apart:
// each goes into `text` at its offset (in order; several may share one).
struct CStatementValue {
  CStatementValue(std::string value_bytes, std::size_t value_offset, std::size_t reference_index)
      : value(std::move(value_bytes)), offset(value_offset), reference(reference_index) {}
  // A value whose bytes another holds for as long as the parts live (a form field's value in
  // the request's list): a large value is not copied to be quoted.
  static CStatementValue Borrowing(std::string_view bytes, std::size_t value_offset,
                                   std::size_t reference_index) {
    CStatementValue borrowing(std::string(), value_offset, reference_index);
    borrowing.borrowed = bytes;
    return borrowing;
  }

  std::string_view Bytes() const { return borrowed.has_value() ? *borrowed : value; }

  std::string value;  // unless `borrowed` holds the bytes
  std::size_t offset = 0;
  std::size_t reference = 0;  // which of the caller's references gave it
  std::optional<std::string_view> borrowed;
};
struct CStatementParts {
  std::string text;
  std::vector<CStatementValue> values;
};

// Why a value cannot enter its statement (none: it can).
enum class CSqlRefusal {
  kNone,
  kInIdentifier,     // a reference inside a quoted identifier
  kInComment,        // inside a comment (or after a NUL of the template)
  kInUnicodeString,  // inside PostgreSQL's U&'…'
  kNulByte,          // the value holds a NUL byte: the driver would end the statement there
  kBackslash,        // a database of unknown rules, and the value holds a backslash
  kCharacterSet,     // backslash escapes in a character set that hides backslashes in characters
  kEndsItsLiteral,   // the value would end a literal that has no escape ($tag$…$tag$, X'…')
  kNotUtf8,          // the session's text is UTF-8 and the value is not
  kAfterBackslash,   // the template's own backslash before it would take its first character
};

// The text of the statement with every value in place, in the form its place in the text asks
// for under `dialect`: inside a literal escaped for that literal, in code as a literal or (a
// plain number) as itself, set apart by blanks where a neighbour could join it. Refuses a value
// whose place has no form that keeps it data. Then checks that the statement reads as it would
// with inert values in their places: the values changed no token of the text outside them.
// False with `refused` (the index into `parts.values`) and `why` set when a value is refused.
bool QuoteStatementValues(const CStatementParts& parts, const CSqlDialect& dialect,
                          std::string& sql, std::size_t& refused, CSqlRefusal& why);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsUtf8Text(std::string_view text);

// A plain number: an optional sign, digits with at most one decimal point, at least one digit.
bool IsPlainSqlNumber(std::string_view value);

// A single SELECT statement: the text starts, after white space, with the word SELECT in any
// letter case. Anything else (a comment first, WITH, VALUES, PRAGMA) counts as a change of the
// session it runs in (db/session_reset.h).
bool IsPlainSelect(std::string_view text);
