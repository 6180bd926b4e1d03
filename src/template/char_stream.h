// CCharStream: the byte stream the tokenizer reads from, over a range of memory that outlives
// it (a whole template file, a template text, or the raw text of one tag). Every byte is
// delivered unchanged: no line-end translation, no skipping, NUL bytes included.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "collections/cstring.h"

// The operations are non-virtual and inline: the tokenizer calls them once per character in
// names and values, and a template of several megabytes must load in a few milliseconds.
//
// Failed state: once a read runs into the end of the input the stream is failed for good, and
// every later take, look or run read fails. The reading loops learn that the input is
// exhausted from this, so it must never be cleared.
class CCharStream {
 public:
  CCharStream(const char* begin, const char* end) : pos_(begin), begin_(begin), end_(end) {}
  explicit CCharStream(std::string_view text)
      : CCharStream(text.data(), text.data() + text.size()) {}

  bool IsFailed() const { return failed_; }

  // Takes the next byte into `c`; false (and failed) at the end of the input.
  bool Take(char& c) {
    if (failed_ || pos_ == end_) return Fail();
    c = *pos_++;
    return true;
  }

  // The next byte without taking it; false (and failed) at the end of the input.
  bool Look(char& c) {
    if (failed_ || pos_ == end_) return Fail();
    c = *pos_;
    return true;
  }

  // True when the next byte is `c`. Like Look, it fails the stream at the end of the input.
  bool LookIs(char c) {
    char next;
    return Look(next) && next == c;
  }

  // Puts back the byte just taken; does nothing on a failed stream.
  void PutBack() {
    if (!failed_ && pos_ != begin_) --pos_;
  }

  // Appends every byte before the next `delim` to `out` (and `delim` itself, taken, when
  // `through`); true when `delim` was found (the appended run may then be empty). When the
  // input ends first, the rest of the input is appended, the stream fails and the result is
  // false. On a stream that has already failed nothing is appended.
  bool ReadRun(char delim, bool through, CString& out) {
    if (failed_) return false;
    const std::size_t left = static_cast<std::size_t>(end_ - pos_);
    const void* found = left == 0 ? nullptr : std::memchr(pos_, delim, left);
    if (found == nullptr) {
      out.Append(pos_, left);
      pos_ = end_;
      return Fail();
    }
    const char* stop = static_cast<const char*>(found) + (through ? 1 : 0);
    out.Append(pos_, static_cast<std::size_t>(stop - pos_));
    pos_ = stop;
    return true;
  }

  // Appends bytes while `test` holds for them; true when a byte for which it does not hold
  // follows (it stays in the stream). Running into the end appends the rest and fails the
  // stream, as taking them one by one and looking at the end would.
  template <class CTest>
  bool ReadWhile(CTest test, CString& out) {
    const char* start = pos_;
    const bool stopped = SkipWhile(test);
    out.Append(start, static_cast<std::size_t>(pos_ - start));
    return stopped;
  }

  // ReadWhile without keeping the bytes.
  template <class CTest>
  bool SkipWhile(CTest test) {
    if (failed_) return false;
    const char* p = pos_;
    while (p != end_ && test(*p)) ++p;
    pos_ = p;
    return p != end_ || Fail();
  }

  // Appends at most `max_bytes` bytes, stopping before `delim`. False, with nothing appended,
  // when the stream has failed or the input ends before a single byte; a run cut short by the
  // end of the input is appended and fails the stream.
  bool ReadChunk(std::size_t max_bytes, char delim, CString& out) {
    if (failed_) return false;
    const char* stop = pos_;
    while (stop != end_ && static_cast<std::size_t>(stop - pos_) < max_bytes && *stop != delim) {
      ++stop;
    }
    const std::size_t count = static_cast<std::size_t>(stop - pos_);
    const bool ran_into_end = stop == end_ && count < max_bytes;
    if (count == 0 && ran_into_end) return Fail();
    out.Append(pos_, count);
    pos_ = stop;
    if (ran_into_end) failed_ = true;
    return true;
  }

  // The bytes not yet taken (for the loader's own bookkeeping and for tests).
  std::string_view Rest() const {
    return std::string_view(pos_, static_cast<std::size_t>(end_ - pos_));
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  const char* pos_;
  const char* begin_;
  const char* end_;
  bool failed_ = false;
};
