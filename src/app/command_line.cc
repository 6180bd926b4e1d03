#include "app/command_line.h"

#include <cassert>
#include <cstring>
#include <string>

namespace {

// The web server escapes shell metacharacters of each search word with a backslash before it
// passes the word as an argument (seen with Apache 2.4: "a;b" arrives as "a\;b").
CString ShellEscaped(const CString& word) {
  // The backslash is in the set itself, so a word holding one is expected with two.
  static constexpr std::string_view kMeta = "&;`'\"|*?~<>^()[]{}$\\\n\xFF";
  CString out;
  for (char c : word.view()) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The word count picks the form: none is a CGI request, one an option, an odd count from three up
// a batch run. Pairs are added only after the last check, so that no refusal leaves some behind.
ParseOutcome ParseCommandLine(const CWordList& words, CCommandLine& out, CNameValueArray& fields) {
  const auto refuse = [&out](Refusal why, int word = 0) {
    out.refusal = why;
    out.refused_word = word;
    return ParseOutcome::kRefused;
  };
  const int n = words.Count();
  if (n == 0) {
    out.output_name.reset();
    out.resource_mode = "-default";
    out.output_mode = "-browser";
    return ParseOutcome::kRun;
  }
  if (n == 1) {
    if (words.Word(0) == "--help") return ParseOutcome::kHelp;
    if (words.Word(0) == "--version") return ParseOutcome::kVersion;
    return refuse(Refusal::kSingleWord);
  }
  // The count first: past it, whether the count is even says nothing useful.
  if (words.ExceedsLimit()) return refuse(Refusal::kTooManyWords);
  // Three fixed words plus two for each pair is always odd: 5 words hold one pair, 4 leave a name
  // alone.
  if (n % 2 == 0) return refuse(Refusal::kEvenWordCount);
  if (words.Word(2).Length() > kMaxOutputNameChars) return refuse(Refusal::kOutputNameTooLong);
  for (int i = 3; i < n; ++i) {
    // i counts from 0 and the reported position from 1, so names sit at even positions (4, 6) and
    // values at odd ones (5, 7), which RefusalHint relies on.
    if (words.Word(i).Length() > kMaxPairWordChars) return refuse(Refusal::kPairWordTooLong, i + 1);
  }
  out.resource_mode = words.Word(0);
  out.template_path = words.Word(1);
  out.output_name = words.Word(2);
  for (int i = 3; i + 1 < n; i += 2) fields.AddPair(words.Word(i), words.Word(i + 1));
  out.output_mode = "-file";
  return ParseOutcome::kRun;
}

CString RefusalHint(const CCommandLine& refused, int word_count) {
  // What is counted: the words of the arguments joined by spaces, so that an argument holding a
  // space counts as two words and an empty one as none.
  constexpr const char* kCounted = " after the program's name (a word ends at each space)";
  CString hint = "tabloom: refused: ";
  switch (refused.refusal) {
    case Refusal::kSingleWord:
      hint +=
          "a single word is only --help or --version; a batch run gives a resource mode, "
          "a template file and an output file";
      break;
    case Refusal::kEvenWordCount:
      hint += std::to_string(word_count);
      hint += " words";
      hint += kCounted;
      hint += word_count == 2 ? ": the output file is missing"
                              : ": a name lacks its value (after the resource mode, the "
                                "template file and the output file come name/value pairs)";
      break;
    case Refusal::kTooManyWords:
      hint += std::to_string(word_count);
      hint += " words";
      hint += kCounted;
      hint += ", more than ";
      hint += std::to_string(CWordList::kMaxWords);
      break;
    case Refusal::kOutputNameTooLong:
      hint += "the output file name is longer than ";
      hint += std::to_string(kMaxOutputNameChars);
      hint += " characters";
      break;
    case Refusal::kPairWordTooLong:
      hint += refused.refused_word % 2 == 0 ? "the name in word " : "the value in word ";
      hint += std::to_string(refused.refused_word);
      hint += kCounted;
      hint += " is longer than ";
      hint += std::to_string(kMaxPairWordChars);
      hint += " characters";
      break;
    case Refusal::kNone:
      // A hint for a command line that was not refused is a bug of the caller.
      assert(false);
      break;
  }
  hint += " (see tabloom --help)\n";
  return hint;
}

// Splitting comes before decoding, so an encoded plus stays inside its word: "a%2Bb+c" gives "a+b"
// and "c". Empty pieces are kept: "a++b" gives three words, and an empty query one empty word.
std::vector<CString> QuerySearchWords(std::string_view query) {
  std::vector<CString> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = query.find('+', start);
    const std::string_view piece =
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    CString word;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      // Both digits must lie within the piece: "%41" becomes byte 4 * 16 + 1 = 65, while "50%" or
      // "%zz" stays as written.
      if (piece[i] == '%' && i + 2 < piece.size() && HexDigitValue(piece[i + 1]) >= 0 &&
          HexDigitValue(piece[i + 2]) >= 0) {
        const char byte =
            static_cast<char>(HexDigitValue(piece[i + 1]) * 16 + HexDigitValue(piece[i + 2]));
        // Leaves only the loop over this piece; the words after the next plus are still read.
        if (byte == '\0') break;
        word += byte;
        i += 2;
      } else {
        word += piece[i];
      }
    }
    words.push_back(std::move(word));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return words;
}

CString CommandLineText(const std::vector<std::string_view>& args, const char* gateway_interface,
                        const char* query_string) {
  if (gateway_interface != nullptr && *gateway_interface != '\0' && query_string != nullptr &&
      !args.empty()) {
    const std::vector<CString> words = QuerySearchWords(query_string);
    // The words may also come cut short: Apache passes at most some four thousand of them and
    // drops the rest without a word. A visitor who pads a query with empty words ("+++...")
    // would otherwise have the first few read as a batch command line.
    bool same = args.size() <= words.size();
    // An argument may match the word at its position plain or escaped; one mismatch makes all of
    // them a command line.
    for (std::size_t i = 0; same && i < args.size(); ++i) {
      same = args[i] == words[i].view() || args[i] == ShellEscaped(words[i]).view();
    }
    if (same) return CString();
  }
  CString text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

CInvocation ReadInvocation(const std::vector<std::string_view>& args, const char* gateway_interface,
                           const char* query_string, const char* script_filename) {
  CInvocation invocation;
  invocation.command_line = CommandLineText(args, gateway_interface, query_string);
  const bool from_web_server = gateway_interface != nullptr && *gateway_interface != '\0';
  // A text already emptied as search words skips this test, so the template variable then stays
  // kPathTranslated. On a match the text is emptied here, which makes ParseCommandLine see no
  // words.
  if (from_web_server && !invocation.command_line.IsEmpty() && args.size() == 1 &&
      script_filename != nullptr && args[0] == script_filename) {
    invocation.command_line.Empty();
    invocation.template_variable = TemplateVariable::kScriptFilename;
  }
  return invocation;
}
