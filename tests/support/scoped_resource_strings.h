// CScopedResourceStrings: the process-wide resource strings for the length of one test. Every
// number's text is saved first and put back at the end, whatever the test set or loaded in
// between, so test order never matters.
#pragma once

#include <array>
#include <map>
#include <string>

#include "resources/resource_strings.h"

class CScopedResourceStrings {
 public:
  enum Start { kAsTheyAre, kNone };

  // Starts from the strings as they are (or from none), with `texts` set over them.
  explicit CScopedResourceStrings(const std::map<int, std::string>& texts = {},
                                  Start start = kAsTheyAre) {
    for (int id = kResFirstId; id <= kResLastId; ++id) saved_[id] = GetResourceString(id).str();
    if (start == kNone) ClearResourceStrings();
    for (const auto& [id, text] : texts) SetResourceString(id, text);
  }
  explicit CScopedResourceStrings(Start start) : CScopedResourceStrings({}, start) {}
  ~CScopedResourceStrings() {
    ClearResourceStrings();
    for (int id = kResFirstId; id <= kResLastId; ++id) SetResourceString(id, saved_[id]);
  }
  CScopedResourceStrings(const CScopedResourceStrings&) = delete;
  CScopedResourceStrings& operator=(const CScopedResourceStrings&) = delete;

 private:
  std::array<std::string, kResLastId + 1> saved_;
};
