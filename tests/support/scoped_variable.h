// CScopedVariable: sets (or, with a null value, removes) an environment variable of this
// process for one scope and puts the old state back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class CScopedVariable {
 public:
  CScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~CScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  CScopedVariable(const CScopedVariable&) = delete;
  CScopedVariable& operator=(const CScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};
