#include "resources/rc_reader.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

constexpr std::uint32_t kMaxStringId = 0xFFFF;  // string numbers are 16-bit in a module

enum class TokenKind { kEnd, kWord, kNumber, kString, kComma, kOpenBrace, kCloseBrace };

struct CToken {
  TokenKind kind = TokenKind::kEnd;
  std::string_view word;     // kWord
  std::uint64_t number = 0;  // kNumber, saturated
  CString text;              // kString, escapes resolved
  int line = 0;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
// The bytes that end a run of plain characters inside a quoted text.
bool IsTextSpecial(char c) { return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\0'; }

class CRcParser {
 public:
  explicit CRcParser(std::string_view script) : s_(script) {}

  CResult<CStringTableSource> Parse() {
    // Editors on Windows like to start a UTF-8 file with a byte order mark.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    for (;;) {
      CToken token;
      if (CStatus s = Next(token); !s.IsOk()) return s;
      if (token.kind == TokenKind::kEnd) return std::move(table_);
      if (!IsKeyword(token, "LANGUAGE") && !IsKeyword(token, "STRINGTABLE")) {
        return Error(token.line, "a LANGUAGE or STRINGTABLE statement expected");
      }
      CStatus s = IsKeyword(token, "LANGUAGE") ? ParseLanguage() : ParseStringTable();
      if (!s.IsOk()) return s;
    }
  }

 private:
  static bool IsKeyword(const CToken& token, std::string_view keyword) {
    return token.kind == TokenKind::kWord && EqualsIgnoreCase(token.word, keyword);
  }

  static CStatus Error(int line, std::string_view what) {
    CString message("line ");
    message += std::to_string(line);
    message += ": ";
    message += what;
    return CStatus::Invalid(std::move(message));
  }

  // LANGUAGE primary, sub: numbers or the names of a Windows header, which we cannot and need
  // not evaluate: the string tables hold one language.
  CStatus ParseLanguage() {
    const auto is_value = [](const CToken& t) {
      return t.kind == TokenKind::kWord || t.kind == TokenKind::kNumber;
    };
    CToken token;
    for (int part = 0; part < 3; ++part) {  // value, comma, value
      if (CStatus s = Next(token); !s.IsOk()) return s;
      if (part == 1 ? token.kind != TokenKind::kComma : !is_value(token)) {
        return Error(token.line, "LANGUAGE needs two values separated by a comma");
      }
    }
    return CStatus::Ok();
  }

  CStatus ParseStringTable() {
    CToken token;
    // Options before the block (DISCARDABLE, LANGUAGE x, y, VERSION n ...) change nothing here.
    for (;;) {
      if (CStatus s = Next(token); !s.IsOk()) return s;
      if (IsKeyword(token, "BEGIN") || token.kind == TokenKind::kOpenBrace) break;
      if (token.kind != TokenKind::kWord && token.kind != TokenKind::kNumber &&
          token.kind != TokenKind::kComma) {
        return Error(token.line, "BEGIN expected after STRINGTABLE");
      }
    }
    for (;;) {
      if (CStatus s = Next(token); !s.IsOk()) return s;
      if (IsKeyword(token, "END") || token.kind == TokenKind::kCloseBrace) return CStatus::Ok();
      if (token.kind == TokenKind::kEnd) return Error(token.line, "END of STRINGTABLE missing");
      if (token.kind != TokenKind::kNumber) {
        return Error(token.line, "a string number expected (names are not evaluated)");
      }
      if (token.number > kMaxStringId) return Error(token.line, "string number above 65535");
      const int id = static_cast<int>(token.number);
      if (CStatus s = Next(token); !s.IsOk()) return s;
      if (token.kind == TokenKind::kComma) {
        if (CStatus s = Next(token); !s.IsOk()) return s;
      }
      if (token.kind != TokenKind::kString) return Error(token.line, "a quoted text expected");
      // Resource compilers disagree on a number given twice (one refuses it, another keeps the
      // last text); keeping either text would hide the mistake, so the script is refused.
      if (table_.Strings().count(id) != 0) return Error(token.line, "string number given twice");
      table_.Set(id, std::move(token.text));
    }
  }

  // Skips white space, comments and the directives we ignore; reads one token.
  CStatus Next(CToken& token) {
    if (CStatus s = SkipBlanks(); !s.IsOk()) return s;
    token = CToken();
    token.line = line_;
    if (pos_ >= s_.size()) return CStatus::Ok();
    at_line_start_ = false;
    const char c = s_[pos_];
    if (c == ',' || c == '{' || c == '}') {
      token.kind = c == ',' ? TokenKind::kComma
                            : (c == '{' ? TokenKind::kOpenBrace : TokenKind::kCloseBrace);
      ++pos_;
      return CStatus::Ok();
    }
    if (c == '"') return ReadText(token);
    if (IsDigit(c)) return ReadNumber(token);
    if (IsLetter(c) || c == '_') {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && IsWordChar(s_[pos_])) ++pos_;
      token.kind = TokenKind::kWord;
      token.word = s_.substr(start, pos_ - start);
      return CStatus::Ok();
    }
    return Error(line_, c == '\0' ? "NUL byte in the script" : "unexpected character");
  }

  CStatus SkipBlanks() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        at_line_start_ = true;
        ++pos_;
      } else if (IsSpace(c)) {
        ++pos_;
      } else if (s_.substr(pos_, 2) == "//") {
        pos_ = std::min(s_.find('\n', pos_), s_.size());
      } else if (s_.substr(pos_, 2) == "/*") {
        const std::size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) return Error(line_, "comment not closed");
        for (std::size_t i = pos_; i < close; ++i) line_ += s_[i] == '\n' ? 1 : 0;
        pos_ = close + 2;
      } else if (c == '#' && at_line_start_) {
        if (CStatus s = SkipDirective(); !s.IsOk()) return s;
      } else {
        break;
      }
    }
    return CStatus::Ok();
  }

  // #pragma code_page(65001) and the like. A conditional (#if, #ifdef ...) is refused rather
  // than ignored: ignoring it would take the texts of both branches.
  CStatus SkipDirective() {
    std::size_t i = pos_ + 1;
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s_.size() && IsWordChar(s_[i])) ++i;
    const std::string_view name = s_.substr(start, i - start);
    if (name != "pragma" && name != "include" && name != "define" && name != "undef") {
      return Error(line_, "unsupported preprocessor directive");
    }
    while (i < s_.size() && s_[i] != '\n') ++i;
    pos_ = i;
    return CStatus::Ok();
  }

  CStatus ReadNumber(CToken& token) {
    std::uint64_t value = 0;
    const auto add = [&value](std::uint64_t base, int digit) {
      value = value > 0xFFFFFFFFull ? value : value * base + static_cast<std::uint64_t>(digit);
    };
    if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X") {
      pos_ += 2;
      const std::size_t start = pos_;
      while (pos_ < s_.size() && HexDigitValue(s_[pos_]) >= 0) add(16, HexDigitValue(s_[pos_++]));
      if (pos_ == start) return Error(line_, "malformed number");
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) add(10, s_[pos_++] - '0');
    }
    if (pos_ < s_.size() && IsWordChar(s_[pos_])) return Error(line_, "malformed number");
    token.kind = TokenKind::kNumber;
    token.number = value;
    return CStatus::Ok();
  }

  // A quoted text: "" stands for a quote, backslash escapes as the resource compiler reads
  // them. An escape it does not know keeps its backslash, as the compiler keeps it, so that a
  // script and the module compiled from it give the same text.
  CStatus ReadText(CToken& token) {
    ++pos_;
    std::string text;
    for (;;) {
      // Plain characters are copied a run at a time: most of a script is text. (A loop of
      // our own: find_first_of searches its set of five for every byte.)
      std::size_t special = pos_;
      while (special < s_.size() && !IsTextSpecial(s_[special])) ++special;
      if (special == s_.size()) return Error(token.line, "text not closed");
      text.append(s_.substr(pos_, special - pos_));
      pos_ = special;
      const char c = s_[pos_];
      if (c == '\n' || c == '\r') return Error(line_, "line break inside a text");
      if (c == '\0') return Error(line_, "NUL byte in the script");
      if (c == '"') {
        if (s_.substr(pos_, 2) == "\"\"") {
          text += '"';
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      if (CStatus s = ReadEscape(text); !s.IsOk()) return s;
    }
    token.kind = TokenKind::kString;
    token.text = CString(std::move(text));
    return CStatus::Ok();
  }

  CStatus ReadEscape(std::string& text) {
    ++pos_;  // the backslash
    if (pos_ >= s_.size()) return Error(line_, "text not closed");
    const char c = s_[pos_];
    static constexpr std::string_view kNamed = "n\nt\tr\r\\\\\"\"a\ab\bf\fv\v";
    for (std::size_t i = 0; i < kNamed.size(); i += 2) {
      if (kNamed[i] == c) {
        text += kNamed[i + 1];
        ++pos_;
        return CStatus::Ok();
      }
    }
    if (c >= '0' && c <= '7') {
      int value = 0;
      for (int digits = 0; digits < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7';
           ++digits) {
        value = value * 8 + (s_[pos_++] - '0');
      }
      if (value > 0xFF) return Error(line_, "octal escape above \\377");
      text += static_cast<char>(value);
      return CStatus::Ok();
    }
    if (c == 'x' || c == 'X') {
      ++pos_;
      int value = 0;
      int digits = 0;
      for (; digits < 2 && pos_ < s_.size() && HexDigitValue(s_[pos_]) >= 0; ++digits) {
        value = value * 16 + HexDigitValue(s_[pos_++]);
      }
      if (digits == 0) return Error(line_, "\\x without hex digits");
      text += static_cast<char>(value);
      return CStatus::Ok();
    }
    if (c == '\n' || c == '\r') return Error(line_, "line break inside a text");
    text += '\\';  // kept, and the character itself is read as text by the caller's loop
    return CStatus::Ok();
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool at_line_start_ = true;
  CStringTableSource table_;
};

}  // namespace

CResult<CStringTableSource> ReadRcStringTable(std::string_view script) {
  return CRcParser(script).Parse();
}
