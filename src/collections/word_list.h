// CWordList: a command line split into words at spaces (no quoting, no other separator).
#pragma once

#include <string_view>
#include <vector>

#include "collections/cstring.h"

class CWordList {
 public:
  // A command line of more words than this is refused by its reader, not cut.
  static constexpr int kMaxWords = 1024;

  explicit CWordList(std::string_view text);

  // Every word of the text, even beyond kMaxWords, so that the reader can tell it was too long.
  int Count() const { return static_cast<int>(words_.size()); }
  const CString& Word(int i) const { return words_[static_cast<std::size_t>(i)]; }
  bool ExceedsLimit() const { return Count() > kMaxWords; }

 private:
  std::vector<CString> words_;
};
