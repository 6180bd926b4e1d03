// Reads the test driver's statement language (see script.h).
#include "script.h"

#include <cctype>
#include <charconv>

namespace {

// For a string, `text` holds the finished value: quotes removed, doubled quotes halved, repeat
// count applied. For a separator or the end it is empty. The kind keeps a quoted 'NULL' apart from
// the bare word NULL.
struct CToken {
  enum class Kind { kWord, kString, kSeparator, kEnd } kind = Kind::kEnd;
  std::string text;
};

// Cuts the text from left to right, `pos_` being the first unread character. It keeps only a view,
// so the characters must outlive the tokenizer.
class CTokenizer {
 public:
  explicit CTokenizer(std::string_view text) : text_(text) {}

  // False with `error_` set on a malformed token.
  bool Next(CToken* token) {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    token->text.clear();
    if (pos_ == text_.size()) {
      token->kind = CToken::Kind::kEnd;
      return true;
    }
    if (text_[pos_] == ';') {
      ++pos_;
      token->kind = CToken::Kind::kSeparator;
      return true;
    }
    if (text_[pos_] != '\'') {
      token->kind = CToken::Kind::kWord;
      // A quote or ';' ends a word without a space: a'b';c gives the word a, the string b, a
      // separator and the word c.
      while (pos_ < text_.size() && text_[pos_] != ';' && text_[pos_] != '\'' &&
             !std::isspace(static_cast<unsigned char>(text_[pos_]))) {
        token->text += text_[pos_++];
      }
      return true;
    }
    token->kind = CToken::Kind::kString;
    // Inside quotes ';' and spaces are plain content, and only a quote not followed by another one
    // ends the string: 'it''s' gives it's.
    for (++pos_;; ++pos_) {
      if (pos_ == text_.size()) return Fail("unterminated string");
      if (text_[pos_] == '\'') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
          token->text += '\'';
          ++pos_;
          continue;
        }
        ++pos_;
        break;
      }
      token->text += text_[pos_];
    }
    // The '*' must touch the closing quote. 'ab'*3 gives ababab and 'ab'*0 an empty string; a '*'
    // without digits, or a count too large for a long, is an error.
    if (pos_ < text_.size() && text_[pos_] == '*') {
      ++pos_;
      const std::size_t start = pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      long count = 0;
      if (!ParseNumber(text_.substr(start, pos_ - start), &count) || count < 0) {
        return Fail("bad repeat count");
      }
      std::string unit = std::move(token->text);
      token->text.clear();
      token->text.reserve(unit.size() * static_cast<std::size_t>(count));
      for (long i = 0; i < count; ++i) token->text += unit;
    }
    return true;
  }

  // True only when the whole text is a decimal number that fits: "-4" passes, while "", "+4" and
  // "20x" do not. After a false result `*value` may still have changed, as "20x" stores 20.
  static bool ParseNumber(std::string_view text, long* value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    return !text.empty() && ec == std::errc() && ptr == end;
  }

  const std::string& Error() const { return error_; }

 private:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

// `keyword` must be given in upper case, since only the token's letters are raised. A quoted
// string never matches.
bool IsKeyword(const CToken& token, std::string_view keyword) {
  if (token.kind != CToken::Kind::kWord || token.text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(token.text[i])) != keyword[i]) return false;
  }
  return true;
}

}  // namespace

CScriptParse ParseScript(std::string_view text) {
  CScriptParse parse;
  CScript& script = parse.script;
  CTokenizer tokenizer(text);
  // One command: its tokens up to the separator.
  std::vector<CToken> command;
  // Set at the end of the text, but the command collected so far is still carried out, so the last
  // one needs no ';'.
  bool done = false;
  while (!done) {
    command.clear();
    for (;;) {
      CToken token;
      if (!tokenizer.Next(&token)) {
        // On an error the script keeps what earlier commands put into it, so `error` has to be
        // checked first.
        parse.error = tokenizer.Error();
        return parse;
      }
      if (token.kind == CToken::Kind::kEnd) done = true;
      if (token.kind == CToken::Kind::kEnd || token.kind == CToken::Kind::kSeparator) break;
      command.push_back(std::move(token));
    }
    if (command.empty()) continue;
    const CToken& verb = command[0];
    if (IsKeyword(verb, "COLUMNS")) {
      for (std::size_t i = 1; i < command.size(); ++i) {
        const std::string& column_text = command[i].text;
        // The last colon splits, so a name may contain colons: a:b:20 is column a:b of size 20.
        // Negative sizes such as code:-4 are accepted.
        const std::size_t colon = column_text.rfind(':');
        long size = 0;
        if (command[i].kind != CToken::Kind::kWord || colon == std::string::npos ||
            !CTokenizer::ParseNumber(std::string_view(column_text).substr(colon + 1), &size)) {
          parse.error = "bad column '" + column_text + "', want name:size";
          return parse;
        }
        script.columns.push_back({column_text.substr(0, colon), static_cast<SQLLEN>(size)});
      }
    } else if (IsKeyword(verb, "ROW")) {
      // Counts against the columns declared so far, so COLUMNS has to come before its rows.
      if (command.size() - 1 != script.columns.size()) {
        parse.error = "a row needs one value per column";
        return parse;
      }
      std::vector<CScriptValue>& row = script.rows.emplace_back();
      for (std::size_t i = 1; i < command.size(); ++i) {
        const bool is_null = IsKeyword(command[i], "NULL");
        row.push_back({is_null, is_null ? std::string() : command[i].text});
      }
    } else if (IsKeyword(verb, "UPDATE")) {
      // The ignored words have still been through the tokenizer, so an unterminated string among
      // them fails the parse.
      continue;
    } else if (IsKeyword(verb, "NOTOTAL")) {
      script.no_total = true;
    } else if (IsKeyword(verb, "TOTAL")) {
      long total = 0;
      if (command.size() != 2 || command[1].kind != CToken::Kind::kWord ||
          !CTokenizer::ParseNumber(command[1].text, &total)) {
        parse.error = "bad TOTAL command, want TOTAL n";
        return parse;
      }
      script.wrong_total = static_cast<SQLLEN>(total);
    } else if (IsKeyword(verb, "FAIL") && command.size() >= 2) {
      // Index where the optional message would stand. In FAIL GETDATA 2 'x' the column number
      // moves it to 3; in FAIL GETDATA 'x' it stays 2 and the column stays 0, meaning every
      // column.
      std::size_t next = 2;
      CScriptFailure* failure = nullptr;
      if (IsKeyword(command[1], "EXEC")) {
        failure = &script.exec_failure;
      } else if (IsKeyword(command[1], "FETCH")) {
        failure = &script.fetch_failure;
      } else if (IsKeyword(command[1], "GETDATA")) {
        long column = 0;
        if (next < command.size() && command[next].kind == CToken::Kind::kWord &&
            CTokenizer::ParseNumber(command[next].text, &column)) {
          ++next;
        }
        failure = &script.getdata_failures[static_cast<int>(column)];
      }
      // At most one token may follow, and it must be quoted. This also rejects FAIL GETDATA abc,
      // where the word is no number and so was not skipped.
      if (failure == nullptr || command.size() > next + 1 ||
          (next < command.size() && command[next].kind != CToken::Kind::kString)) {
        parse.error = "bad FAIL command";
        return parse;
      }
      failure->active = true;
      if (next < command.size()) failure->message = command[next].text;
    } else {
      // A lone FAIL ends up here too, because its branch requires a second token.
      parse.error = "unknown command '" + verb.text + "'";
      return parse;
    }
  }
  return parse;
}
