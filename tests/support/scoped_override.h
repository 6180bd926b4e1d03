// CScopedOverride: sets a process global for one test and restores it, so test order never
// matters.
#pragma once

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
