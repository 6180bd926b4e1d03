// CString: the owned byte text every object of a request holds (value semantics, exact or
// case-blind comparison). A thin layer over std::string, so that bytes (NUL included) are kept.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

// ASCII-only case folding: the template language compares names in the C locale, so bytes
// above 127 are never folded.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The value of a hexadecimal digit, or -1 for any other byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

class CString {
 public:
  CString() = default;
  CString(const char* text) : text_(text ? text : "") {}  // NOLINT: implicit, like a literal
  CString(const char* data, std::size_t length) : text_(data, length) {}
  explicit CString(std::string text) : text_(std::move(text)) {}
  explicit CString(std::string_view text) : text_(text) {}

  const char* c_str() const { return text_.c_str(); }
  const char* data() const { return text_.data(); }
  std::size_t Length() const { return text_.size(); }
  bool IsEmpty() const { return text_.empty(); }
  char operator[](std::size_t i) const { return text_[i]; }

  const std::string& str() const { return text_; }
  std::string& str() { return text_; }
  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT: read-only view

  void Empty() { text_.clear(); }
  void Append(const char* data, std::size_t length) { text_.append(data, length); }
  CString& operator+=(const CString& other) {
    text_ += other.text_;
    return *this;
  }
  CString& operator+=(std::string_view other) {
    text_ += other;
    return *this;
  }
  CString& operator+=(const char* other) {
    text_ += other;
    return *this;
  }
  CString& operator+=(char c) {
    text_ += c;
    return *this;
  }

  bool EqualsNoCase(std::string_view other) const { return EqualsIgnoreCase(text_, other); }
  friend bool operator==(const CString& a, const CString& b) { return a.text_ == b.text_; }
  friend bool operator==(const CString& a, const char* b) { return a.text_ == (b ? b : ""); }
  friend CString operator+(CString a, std::string_view b) {
    a += b;
    return a;
  }

 private:
  std::string text_;
};

// GoogleTest prints values through this.
inline std::ostream& operator<<(std::ostream& out, const CString& s) { return out << s.str(); }
