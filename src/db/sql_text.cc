#include "db/sql_text.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

bool IsIdentifierStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

class CSqlReader {
 public:
  CSqlReader(std::string_view text, const CSqlDialect& dialect) : dialect_(dialect) {
    // The driver takes the text up to its first NUL: what follows is never run.
    const std::size_t nul = text.find('\0');
    text_ = text.substr(0, nul);
    size_ = text.size();
  }

  std::vector<CSqlSegment> Read() {
    std::size_t i = 0;
    while (i < text_.size()) i = Step(i);
    if (text_.size() < size_) Add({CSqlSegmentKind::kComment, text_.size(), size_});
    return std::move(segments_);
  }

 private:
  CSqlFamily Family() const { return dialect_.family; }
  unsigned char At(std::size_t i) const {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
  }

  void Add(CSqlSegment segment) {
    if (segment.begin == segment.end) return;
    if (segment.kind == CSqlSegmentKind::kCode && !segments_.empty() &&
        segments_.back().kind == CSqlSegmentKind::kCode && segments_.back().end == segment.begin) {
      segments_.back().end = segment.end;
      return;
    }
    segments_.push_back(segment);
  }
  void AddCode(std::size_t begin, std::size_t end) {
    Add({CSqlSegmentKind::kCode, begin, end});
    // The word that ends here, for the prefixes of literals (E'…', X'…') and for PostgreSQL's
    // "$" inside names.
    for (std::size_t k = begin; k < end; ++k) {
      if (IsSqlWordByte(At(k))) {
        if (word_begin_ == std::string_view::npos || word_end_ != k) word_begin_ = k;
        word_end_ = k + 1;
      }
    }
  }
  // The word that ends just before `i`, when one does.
  std::string_view WordBefore(std::size_t i) const {
    if (word_begin_ == std::string_view::npos || word_end_ != i) return {};
    return text_.substr(word_begin_, word_end_ - word_begin_);
  }

  // One piece from `i`; returns where the next begins.
  std::size_t Step(std::size_t i) {
    const unsigned char c = At(i);
    const unsigned char next = At(i + 1);
    switch (c) {
      case '\'':
        return Quote(i);
      case '"':
        if (Family() == CSqlFamily::kMySql && !dialect_.ansi_quotes) {
          return String(i, i, '"', dialect_.backslash_escapes);
        }
        return Identifier(i, '"', '"');
      case '`':
        if (Family() == CSqlFamily::kMySql || Family() == CSqlFamily::kSqlite) {
          return Identifier(i, '`', '`');
        }
        break;
      case '[':
        if (Family() == CSqlFamily::kSqlite) return Identifier(i, '[', ']');
        break;
      case '-':
        if (next == '-') {
          if (Family() != CSqlFamily::kMySql) return LineComment(i);
          // MariaDB: "--" starts a comment only before a blank or a control character.
          const unsigned char after = At(i + 2);
          if (i + 2 >= text_.size() || after <= ' ' || after == 0x7F) return LineComment(i);
        }
        break;
      case '#':
        if (Family() == CSqlFamily::kMySql) return LineComment(i);
        break;
      case '/':
        if (next == '*') return BlockComment(i);
        break;
      case '*':
        // The end of MariaDB's "/*! … */": code, as what it encloses.
        if (next == '/' && in_executable_comment_) {
          in_executable_comment_ = false;
          AddCode(i, i + 2);
          return i + 2;
        }
        break;
      case '$':
        if (Family() == CSqlFamily::kPostgres) {
          if (const std::size_t end = DollarString(i); end != 0) return end;
        }
        break;
      default:
        break;
    }
    AddCode(i, i + 1);
    return i + 1;
  }

  // A literal at the apostrophe `i`, with the prefix the word before it gives.
  std::size_t Quote(std::size_t i) {
    const std::string_view word = WordBefore(i);
    const std::size_t word_begin = i - word.size();
    if (Family() == CSqlFamily::kPostgres) {
      if (EqualsNoCase(word, "E")) return String(word_begin, i, '\'', true);
      if (word.empty() && i >= 2 && text_[i - 1] == '&' &&
          EqualsNoCase(text_.substr(i - 2, 1), "U") && (i < 3 || !IsSqlWordByte(At(i - 3)))) {
        return RawTo(i - 2, i, CSqlSegmentKind::kUnicode, true);
      }
    }
    if (EqualsNoCase(word, "X") || (Family() != CSqlFamily::kSqlite && EqualsNoCase(word, "B"))) {
      return RawTo(word_begin, i, CSqlSegmentKind::kRawString, false);
    }
    return String(i, i, '\'', dialect_.backslash_escapes && Family() != CSqlFamily::kSqlite);
  }

  // Removes the prefix word `begin`..`quote` from the code before it (it belongs to the literal).
  void TakePrefix(std::size_t begin) {
    if (segments_.empty() || begin >= segments_.back().end) return;
    CSqlSegment& last = segments_.back();
    last.end = begin;
    if (last.begin == last.end) segments_.pop_back();
  }

  // Where a literal or quoted name whose opening delimiter is at `open_at` ends: just past the
  // first `close` after it, where `close` written twice stands for itself (with `doubled`) and a
  // backslash takes the byte after it (with `backslash`); or at the end of the text, unclosed.
  struct CQuotedEnd {
    std::size_t end = 0;
    bool closed = false;
  };
  CQuotedEnd FindQuotedEnd(std::size_t open_at, char close, bool doubled, bool backslash) const {
    std::size_t k = open_at + 1;
    while (k < text_.size()) {
      const char c = text_[k];
      if (backslash && c == '\\') {
        k += 2;
        continue;
      }
      if (c == close) {
        if (doubled && At(k + 1) == static_cast<unsigned char>(close)) {
          k += 2;
          continue;
        }
        return {k + 1, true};
      }
      ++k;
    }
    return {text_.size(), false};
  }

  std::size_t String(std::size_t begin, std::size_t quote_at, char quote, bool backslash) {
    TakePrefix(begin);
    const CQuotedEnd found = FindQuotedEnd(quote_at, quote, true, backslash);
    segments_.push_back(
        {CSqlSegmentKind::kString, begin, found.end, quote, backslash, found.closed});
    return found.end;
  }

  // A literal that ends at its first apostrophe (U&'…' also passes doubled ones).
  std::size_t RawTo(std::size_t begin, std::size_t quote_at, CSqlSegmentKind kind, bool doubled) {
    TakePrefix(begin);
    const CQuotedEnd found = FindQuotedEnd(quote_at, '\'', doubled, false);
    segments_.push_back({kind, begin, found.end, 0, false, found.closed});
    return found.end;
  }

  std::size_t Identifier(std::size_t i, char open, char close) {
    const CQuotedEnd found = FindQuotedEnd(i, close, open == close, false);
    segments_.push_back({CSqlSegmentKind::kIdentifier, i, found.end, 0, false, found.closed});
    return found.end;
  }

  std::size_t LineComment(std::size_t i) {
    // PostgreSQL ends the comment at a carriage return too; the others at a line feed only.
    std::size_t k = i;
    while (k < text_.size() && text_[k] != '\n' &&
           !(text_[k] == '\r' && Family() == CSqlFamily::kPostgres)) {
      ++k;
    }
    segments_.push_back({CSqlSegmentKind::kComment, i, k});
    return k;
  }

  std::size_t BlockComment(std::size_t i) {
    if (Family() == CSqlFamily::kMySql && !in_executable_comment_ &&
        (At(i + 2) == '!' || (At(i + 2) == 'M' && At(i + 3) == '!'))) {
      // "/*!…" and "/*M!…" hold code that MariaDB runs.
      const std::size_t start = i + (At(i + 2) == '!' ? 3 : 4);
      in_executable_comment_ = true;
      AddCode(i, start);
      return start;
    }
    int depth = 0;
    std::size_t k = i;
    while (k < text_.size()) {
      if (text_[k] == '/' && At(k + 1) == '*' &&
          (depth == 0 || Family() == CSqlFamily::kPostgres)) {
        ++depth;
        k += 2;
        continue;
      }
      if (text_[k] == '*' && At(k + 1) == '/') {
        k += 2;
        if (--depth == 0) break;
        continue;
      }
      ++k;
    }
    if (k > text_.size()) k = text_.size();
    segments_.push_back({CSqlSegmentKind::kComment, i, k, 0, false, depth == 0});
    return k;
  }

  // PostgreSQL's $tag$…$tag$ at `i`; 0 when the "$" starts none (a parameter, a name's "$").
  std::size_t DollarString(std::size_t i) {
    const std::string_view word = WordBefore(i);
    if (!word.empty() && IsIdentifierStart(static_cast<unsigned char>(word[0]))) return 0;
    std::size_t k = i + 1;
    if (k < text_.size() && IsIdentifierStart(At(k))) {
      ++k;
      while (k < text_.size() && IsSqlWordByte(At(k)) && At(k) != '$') ++k;
    }
    if (At(k) != '$' || k >= text_.size()) return 0;
    const std::string_view tag = text_.substr(i, k + 1 - i);
    const std::size_t close = text_.find(tag, k + 1);
    const std::size_t end = close == std::string_view::npos ? text_.size() : close + tag.size();
    segments_.push_back(
        {CSqlSegmentKind::kRawString, i, end, 0, false, close != std::string_view::npos});
    return end;
  }

  std::string_view text_;
  std::size_t size_ = 0;
  const CSqlDialect& dialect_;
  std::vector<CSqlSegment> segments_;
  std::size_t word_begin_ = std::string_view::npos;
  std::size_t word_end_ = 0;
  bool in_executable_comment_ = false;
};

}  // namespace

CSqlFamily SqlFamilyOfDbms(std::string_view dbms_name) {
  if (ContainsNoCase(dbms_name, "SQLite")) return CSqlFamily::kSqlite;
  if (ContainsNoCase(dbms_name, "PostgreSQL")) return CSqlFamily::kPostgres;
  if (ContainsNoCase(dbms_name, "MariaDB") || ContainsNoCase(dbms_name, "MySQL")) {
    return CSqlFamily::kMySql;
  }
  return CSqlFamily::kOther;
}

std::vector<CSqlSegment> ReadSqlSegments(std::string_view text, const CSqlDialect& dialect) {
  return CSqlReader(text, dialect).Read();
}

namespace {

// Neighbours that never join a value: blanks and the punctuation a value follows or precedes.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool HoldsHighBytes(std::string_view value) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// How a value's body is written: its bytes as they are, or each quote (and, where the literal
// reads them, each backslash) doubled, between quotes of its own for a literal in code. The
// body is written straight into the statement text: a large value is not held once more as a
// body of its own.
struct CValueBody {
  enum class Form { kAsIs, kEscaped, kCodeLiteral } form = Form::kAsIs;
  char quote = '\'';
  bool backslash = false;
  bool e_prefix = false;  // a code literal written E'…' (PostgreSQL)
};

// The size of the body `body` makes of `value`; appended to `out` unless that is null.
std::size_t AppendBody(std::string_view value, const CValueBody& body, std::string* out) {
  const bool escaped = body.form != CValueBody::Form::kAsIs;
  const bool literal = body.form == CValueBody::Form::kCodeLiteral;
  const auto doubled = [&](char c) { return c == body.quote || (body.backslash && c == '\\'); };
  std::size_t size = value.size();
  if (escaped) {
    for (const char c : value) size += doubled(c) ? 1 : 0;
  }
  if (literal) size += (body.e_prefix ? 1 : 0) + 2;
  if (out == nullptr) return size;
  out->reserve(out->size() + size);
  if (!escaped) {
    *out += value;
    return size;
  }
  if (literal && body.e_prefix) *out += 'E';
  if (literal) *out += body.quote;
  for (const char c : value) {
    *out += c;
    if (doubled(c)) *out += c;
  }
  if (literal) *out += body.quote;
  return size;
}

// A literal of its own in code, as the session reads a plain one.
CValueBody CodeLiteral(const CSqlDialect& dialect) {
  CValueBody body;
  body.form = CValueBody::Form::kCodeLiteral;
  body.backslash = dialect.backslash_escapes && dialect.family != CSqlFamily::kSqlite;
  // PostgreSQL reads E'…' the same whatever standard_conforming_strings says.
  body.e_prefix = body.backslash && dialect.family == CSqlFamily::kPostgres;
  return body;
}

// The pieces of one value as it goes into the text: a blank before it, its body, a blank after.
struct CPlacedValue {
  bool blank_before = false;
  CValueBody body;
  std::string inert;  // the body of an inert value in the same place, for the check
  bool blank_after = false;
};

CSqlRefusal PlaceValue(std::string_view value, const CSqlSegment& place, const CSqlDialect& dialect,
                       char before, char after, CPlacedValue& placed) {
  if (value.find('\0') != std::string_view::npos) return CSqlRefusal::kNulByte;
  if (dialect.utf8 && !IsUtf8Text(value)) return CSqlRefusal::kNotUtf8;
  const bool backslash_read =
      place.kind == CSqlSegmentKind::kCode ? dialect.backslash_escapes : place.backslash;
  if (dialect.family == CSqlFamily::kOther && value.find('\\') != std::string_view::npos) {
    return CSqlRefusal::kBackslash;
  }
  switch (place.kind) {
    case CSqlSegmentKind::kIdentifier:
      return CSqlRefusal::kInIdentifier;
    case CSqlSegmentKind::kComment:
      return CSqlRefusal::kInComment;
    case CSqlSegmentKind::kUnicode:
      return CSqlRefusal::kInUnicodeString;
    case CSqlSegmentKind::kRawString:
      // No escape exists: the value goes in as it is, and the check below refuses it when it
      // ends the literal.
      placed.inert.assign(value.empty() ? 0 : 1, 'x');
      return CSqlRefusal::kNone;
    case CSqlSegmentKind::kString:
      if (backslash_read && dialect.backslash_in_characters && HoldsHighBytes(value)) {
        return CSqlRefusal::kCharacterSet;
      }
      placed.body.form = CValueBody::Form::kEscaped;
      placed.body.quote = place.quote;
      placed.body.backslash = place.backslash;
      // An empty value leaves the literal as the template wrote it, and so does its stand-in.
      placed.inert.assign(value.empty() ? 0 : 1, 'x');
      return CSqlRefusal::kNone;
    case CSqlSegmentKind::kCode:
      break;
  }
  if (backslash_read && dialect.backslash_in_characters && HoldsHighBytes(value)) {
    return CSqlRefusal::kCharacterSet;
  }
  const bool number = IsPlainSqlNumber(value);
  const bool sign = number && (value[0] == '-' || value[0] == '+');
  if (number) {
    placed.inert = sign ? std::string(1, value[0]) + "0" : "0";
  } else {
    placed.body = CodeLiteral(dialect);
    (void)AppendBody("x", placed.body, &placed.inert);
  }
  // A sign after "-" would start a comment, after "!" or "=" (PostgreSQL) make one operator of
  // both; a literal after a word becomes that word's literal (E'…', X'…'), after a literal one
  // literal with it; a number joins a word or another number.
  if (before != 0 && !IsBlank(before) && before != '(' && before != ',') {
    placed.blank_before = sign || !(before == '=' || before == '<' || before == '>');
  }
  if (after != 0 && !IsBlank(after) && after != ')' && after != ',' && after != ';') {
    placed.blank_after = true;
  }
  return CSqlRefusal::kNone;
}

// The segments of `text` with the bytes of the values (at `spans`, in order) replaced by one
// mark each: two texts that give the same outline read the same outside their values.
using COutline = std::vector<std::pair<CSqlSegment, std::string>>;
COutline Outline(std::string_view text,
                 const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                 const CSqlDialect& dialect) {
  COutline outline;
  std::size_t span = 0;
  for (CSqlSegment segment : ReadSqlSegments(text, dialect)) {
    std::string bytes;
    for (std::size_t k = segment.begin; k < segment.end; ++k) {
      while (span < spans.size() && spans[span].first == k && spans[span].second == k) {
        bytes += '\0';
        ++span;
      }
      if (span < spans.size() && spans[span].first <= k) {
        if (spans[span].first == k) bytes += '\0';
        if (k + 1 >= spans[span].second) ++span;
        continue;
      }
      bytes += text[k];
    }
    // An empty value at the end of a literal that runs to the end of what the driver reads
    // (no closing quote before a NUL or the end) is inside that literal.
    if (segment.kind == CSqlSegmentKind::kString || segment.kind == CSqlSegmentKind::kRawString) {
      while (span < spans.size() && spans[span].first == segment.end &&
             spans[span].second == segment.end) {
        bytes += '\0';
        ++span;
      }
    }
    segment.begin = segment.end = 0;
    outline.emplace_back(segment, std::move(bytes));
  }
  // Empty values at the very end.
  for (; span < spans.size(); ++span) {
    if (outline.empty()) outline.emplace_back(CSqlSegment{}, std::string());
    outline.back().second += '\0';
  }
  return outline;
}

// The SQLite ODBC driver scans a statement for ODBC escapes ({fn …}) and for a second
// statement knowing its literals and "…" names but not its comments, […] or `…` names: an
// apostrophe in one of those makes it read a value's literal as code, rewrite the value's
// braces and refuse its ";". So where a statement carries values, its comments become blanks
// and its other names "…", which SQLite reads the same.
void WriteForSqliteDriver(std::string& sql, const CSqlDialect& dialect) {
  bool plain = true;
  const std::vector<CSqlSegment> segments = ReadSqlSegments(sql, dialect);
  for (const CSqlSegment& segment : segments) {
    if (segment.kind == CSqlSegmentKind::kComment ||
        (segment.kind == CSqlSegmentKind::kIdentifier && sql[segment.begin] != '"')) {
      plain = false;
    }
  }
  if (plain) return;
  std::string out;
  out.reserve(sql.size());
  for (const CSqlSegment& segment : segments) {
    const std::string_view piece(sql.data() + segment.begin, segment.end - segment.begin);
    const char open = piece.empty() ? '\0' : piece[0];
    const char close = open == '[' ? ']' : open;
    if (segment.kind == CSqlSegmentKind::kComment) {
      out += ' ';
    } else if (segment.kind == CSqlSegmentKind::kIdentifier && open != '"' && piece.size() >= 2 &&
               piece.back() == close) {
      out += '"';
      const std::string_view name = piece.substr(1, piece.size() - 2);
      for (std::size_t k = 0; k < name.size(); ++k) {
        if (open == '`' && name[k] == '`') ++k;  // `` is one backtick
        if (name[k] == '"') out += '"';
        out += name[k];
      }
      out += '"';
    } else {
      out += piece;
    }
  }
  sql = std::move(out);
}

}  // namespace

bool IsUtf8Text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, min = 0x80, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, min = 0x800, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto trail = static_cast<unsigned char>(text[i + k]);
      if ((trail & 0xC0) != 0x80) return false;
      code = (code << 6) | (trail & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool IsPlainSqlNumber(std::string_view value) {
  std::size_t i = 0;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < value.size(); ++i) {
    if (value[i] >= '0' && value[i] <= '9') {
      ++digits;
    } else if (value[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

bool QuoteStatementValues(const CStatementParts& parts, const CSqlDialect& dialect,
                          std::string& sql, std::size_t& refused, CSqlRefusal& why) {
  sql.clear();
  why = CSqlRefusal::kNone;
  if (parts.values.empty()) {
    sql = parts.text;
    return true;
  }
  // Where each value stands: the text read with a blank in each value's place, which joins
  // nothing on either side and is data inside a literal. An empty value inside a literal adds
  // no byte at all: it is read again without its blank, which a backslash before it would
  // have taken.
  std::vector<bool> absent(parts.values.size(), false);
  std::string probe;
  std::vector<std::size_t> probe_at(parts.values.size());
  std::vector<CSqlSegment> segments;
  std::vector<std::size_t> place_of(parts.values.size());
  for (bool again = true; again;) {
    again = false;
    probe.clear();
    probe.reserve(parts.text.size() + parts.values.size());
    std::size_t copied = 0;
    for (std::size_t v = 0; v < parts.values.size(); ++v) {
      const std::size_t offset = std::min(parts.values[v].offset, parts.text.size());
      probe.append(parts.text, copied, offset - copied);
      copied = offset;
      probe_at[v] = probe.size();
      if (!absent[v]) probe += ' ';
    }
    probe.append(parts.text, copied, std::string::npos);
    segments = ReadSqlSegments(probe, dialect);
    std::size_t segment = 0;
    for (std::size_t v = 0; v < parts.values.size(); ++v) {
      if (absent[v]) continue;
      while (segment + 1 < segments.size() && segments[segment].end <= probe_at[v]) ++segment;
      place_of[v] = segment;
      const CSqlSegmentKind kind = segments[segment].kind;
      if (parts.values[v].Bytes().empty() &&
          (kind == CSqlSegmentKind::kString || kind == CSqlSegmentKind::kRawString)) {
        absent[v] = true;
        again = true;
      }
    }
  }

  std::vector<CPlacedValue> placed(parts.values.size());
  for (std::size_t v = 0; v < parts.values.size(); ++v) {
    if (absent[v]) continue;
    const std::size_t offset = std::min(parts.values[v].offset, parts.text.size());
    const char before = offset > 0 ? parts.text[offset - 1] : '\0';
    const char after = offset < parts.text.size() ? parts.text[offset] : '\0';
    const CSqlSegment& place = segments[place_of[v]];
    if (place.kind == CSqlSegmentKind::kString && place.backslash) {
      // A backslash of the template's just before the value would escape its first byte.
      std::size_t backslashes = 0;
      while (probe_at[v] - backslashes > place.begin &&
             probe[probe_at[v] - backslashes - 1] == '\\') {
        ++backslashes;
      }
      if (backslashes % 2 == 1) {
        why = CSqlRefusal::kAfterBackslash;
        refused = v;
        return false;
      }
    }
    why = PlaceValue(parts.values[v].Bytes(), place, dialect, before, after, placed[v]);
    if (why != CSqlRefusal::kNone) {
      refused = v;
      return false;
    }
  }

  // The text twice: with the values, and with inert values in the same places.
  std::string inert;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<std::pair<std::size_t, std::size_t>> inert_spans;
  // Sized once: a text that grows by doubling would hold a large value's bytes twice over.
  std::size_t sql_size = parts.text.size();
  std::size_t inert_size = parts.text.size();
  for (std::size_t v = 0; v < parts.values.size(); ++v) {
    if (!absent[v]) sql_size += AppendBody(parts.values[v].Bytes(), placed[v].body, nullptr);
    sql_size += 2;
    inert_size += placed[v].inert.size() + 2;
  }
  sql.reserve(sql_size);
  inert.reserve(inert_size);
  std::size_t copied = 0;
  for (std::size_t v = 0; v < parts.values.size(); ++v) {
    const std::size_t offset = std::min(parts.values[v].offset, parts.text.size());
    sql.append(parts.text, copied, offset - copied);
    inert.append(parts.text, copied, offset - copied);
    copied = offset;
    if (placed[v].blank_before) {
      sql += ' ';
      inert += ' ';
    }
    const std::size_t start = sql.size();
    if (!absent[v]) (void)AppendBody(parts.values[v].Bytes(), placed[v].body, &sql);
    spans.emplace_back(start, sql.size());
    inert_spans.emplace_back(inert.size(), inert.size() + placed[v].inert.size());
    inert += placed[v].inert;
    if (placed[v].blank_after) {
      sql += ' ';
      inert += ' ';
    }
  }
  sql.append(parts.text, copied, std::string::npos);
  inert.append(parts.text, copied, std::string::npos);
  if (Outline(sql, spans, dialect) != Outline(inert, inert_spans, dialect)) {
    // Only a literal without an escape can get here: find the first value that changes the
    // reading on its own.
    refused = 0;
    for (std::size_t v = 0; v < parts.values.size(); ++v) {
      const std::string_view body(sql.data() + spans[v].first, spans[v].second - spans[v].first);
      if (body != placed[v].inert && (parts.values.size() == 1 || placed[v].inert == "x")) {
        refused = v;
        break;
      }
    }
    why = CSqlRefusal::kEndsItsLiteral;
    sql.clear();
    return false;
  }
  if (dialect.family == CSqlFamily::kSqlite) WriteForSqliteDriver(sql, dialect);
  return true;
}

bool IsPlainSelect(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  constexpr std::string_view kSelect = "select";
  if (text.size() - at < kSelect.size()) return false;
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    const char c = text[at + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kSelect[i]) return false;
  }
  const std::size_t next = at + kSelect.size();
  if (next == text.size()) return true;
  const char c = text[next];
  const bool word_goes_on = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_' || c == '$' ||
                            static_cast<unsigned char>(c) >= 0x80;
  return !word_goes_on;
}
