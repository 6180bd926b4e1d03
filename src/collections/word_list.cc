/*
 * Collects each run of non-space characters in one pass.
 */
#include "collections/word_list.h"

CWordList::CWordList(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Trailing spaces leave i equal to start, adding no word.
    if (i > start) words_.emplace_back(text.substr(start, i - start));
  }
}
