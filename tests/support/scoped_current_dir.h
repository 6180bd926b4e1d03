// CScopedCurrentDir: makes a folder the current directory of this process for one scope and
// goes back to the one before, also when the scope ends early (a failed ASSERT).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

class CScopedCurrentDir {
 public:
  explicit CScopedCurrentDir(const std::string& folder) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CScopedCurrentDir() {
    std::error_code error;
    std::filesystem::current_path(saved_, error);
    if (error) ADD_FAILURE() << "cannot go back to " << saved_ << ": " << error.message();
  }
  CScopedCurrentDir(const CScopedCurrentDir&) = delete;
  CScopedCurrentDir& operator=(const CScopedCurrentDir&) = delete;

 private:
  std::filesystem::path saved_;
};
