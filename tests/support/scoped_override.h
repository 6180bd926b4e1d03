// CScopedOverride: sets a process global for one test and restores it, so test order never
// matters. CScopedEnvironmentVariable does the same for a variable of the process environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

template <class T>
class CScopedOverride {
 public:
  CScopedOverride(T& target, T value) : target_(target), saved_(std::move(target)) {
    target_ = std::move(value);
  }
  ~CScopedOverride() { target_ = std::move(saved_); }
  CScopedOverride(const CScopedOverride&) = delete;
  CScopedOverride& operator=(const CScopedOverride&) = delete;

 private:
  T& target_;
  T saved_;
};

// Sets `name` to `value`, or removes it for a null `value`; the old state comes back at the end.
class CScopedEnvironmentVariable {
 public:
  CScopedEnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~CScopedEnvironmentVariable() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  CScopedEnvironmentVariable(const CScopedEnvironmentVariable&) = delete;
  CScopedEnvironmentVariable& operator=(const CScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};
