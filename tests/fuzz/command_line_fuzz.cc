// Fuzzes the check that tells a web server's search words from a batch command line. The
// input is a query string, then the program's arguments, each ended by a NUL (as neither can
// hold one). Checks that the words of a query are exactly what its "+" pieces decode to, that
// those words are always recognised as search words, and that anything else stays the
// command line it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"

namespace {

std::string Joined(const std::vector<std::string_view>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

// `word` as a query piece: "+" and "%" always escaped, any other byte escaped or not as `mix`
// says, so that raw bytes and escapes meet in every order.
std::string Encoded(std::string_view word, std::uint8_t mix) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string piece;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (c == '+' || c == '%' || ((mix >> (i % 8)) & 1) != 0) {
      piece += '%';
      piece += kHex[c >> 4];
      piece += kHex[c & 15];
    } else {
      piece += static_cast<char>(c);
    }
  }
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t query_end = input.find('\0');
  const std::string query(input.substr(0, query_end));
  std::vector<std::string_view> args;
  if (query_end != std::string_view::npos) {
    std::string_view rest = input.substr(query_end + 1);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      args.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }

  // One word per "+" piece, never longer than its piece and never holding a NUL.
  const std::vector<CString> words = QuerySearchWords(query);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = query.find('+', start);
    pieces.push_back(std::string_view(query).substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (words.size() != pieces.size()) std::abort();
  std::vector<std::string_view> word_views;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].Length() > pieces[i].size()) std::abort();
    if (words[i].view().find('\0') != std::string_view::npos) std::abort();
    word_views.push_back(words[i].view());
  }

  // The decoded words as arguments are the web server's search words, not a command line.
  if (!CommandLineText(word_views, "CGI/1.1", query.c_str()).IsEmpty()) std::abort();

  // Without a gateway the arguments are the command line, whatever the query says.
  const std::string joined = Joined(args);
  if (CommandLineText(args, nullptr, query.c_str()).view() != joined) std::abort();
  if (CommandLineText(args, "", query.c_str()).view() != joined) std::abort();
  // With one, they are either the command line or recognised as the query's words (all of
  // them, or the first ones: a web server may pass only so many).
  const CString text = CommandLineText(args, "CGI/1.1", query.c_str());
  if (text.view() != joined && !(text.IsEmpty() && args.size() <= words.size())) std::abort();

  // Arguments written into a query come back word for word, and are then search words.
  std::string encoded;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) encoded += '+';
    encoded += Encoded(args[i], static_cast<std::uint8_t>(size + i));
  }
  const std::vector<CString> decoded = QuerySearchWords(encoded);
  if (!args.empty()) {
    if (decoded.size() != args.size()) std::abort();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (decoded[i].view() != args[i]) std::abort();
    }
    if (!CommandLineText(args, "CGI/1.1", encoded.c_str()).IsEmpty()) std::abort();
  }
  return 0;
}
