// CCharStream: the byte stream the tokenizer reads from, over a range of memory that outlives
// it (a whole template file, a template text, or the raw text of one tag). Every byte is
// delivered unchanged: no line-end translation, no skipping, NUL bytes included.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// The operations are non-virtual and inline: the tokenizer calls them once per character in
// names and values, and a template of several megabytes must load in a few milliseconds.
//
// Bytes are taken, never copied: a reader marks where an element or a name begins and hands on
// the bytes taken since as a view of the input, which the element copies once.
//
// Failed state: once a read runs into the end of the input the stream is failed for good, and
// every later take or look fails. The reading loops learn that the input is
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

  // Takes every byte before the next `delim` (and `delim` itself when `through`); true when
  // `delim` was found (the run may then be empty). When the input ends first, the rest of the
  // input is taken, the stream fails and the result is false.
  bool TakeRun(char delim, bool through) {
    if (!TakeRunOrRest(delim)) return failed_ ? false : Fail();
    if (through) ++pos_;
    return true;
  }

  // Takes every byte before the next `delim`, which stays in the stream; true when one
  // follows. Without one the rest of the input is taken and the result is false, but the
  // stream does not fail: its end was reached, not run into.
  bool TakeRunOrRest(char delim) {
    if (failed_) return false;
    const std::size_t left = static_cast<std::size_t>(end_ - pos_);
    const void* found = left == 0 ? nullptr : std::memchr(pos_, delim, left);
    pos_ = found == nullptr ? end_ : static_cast<const char*>(found);
    return found != nullptr;
  }

  // Takes bytes while `test` holds for them; true when a byte for which it does not hold
  // follows (it stays in the stream). Running into the end fails the stream, as taking the
  // bytes one by one and looking at the end would.
  template <class CTest>
  bool TakeWhile(CTest test) {
    if (failed_) return false;
    const char* p = pos_;
    while (p != end_ && test(*p)) ++p;
    pos_ = p;
    return p != end_ || Fail();
  }

  // Takes at most `max_bytes` bytes, stopping before `delim`. False, with nothing taken, when
  // the stream has failed or the input ends before a single byte; a run cut short by the end
  // of the input is taken and fails the stream.
  bool TakeChunk(std::size_t max_bytes, char delim) {
    if (failed_) return false;
    const char* stop = pos_;
    while (stop != end_ && static_cast<std::size_t>(stop - pos_) < max_bytes && *stop != delim) {
      ++stop;
    }
    const std::size_t count = static_cast<std::size_t>(stop - pos_);
    const bool ran_into_end = stop == end_ && count < max_bytes;
    if (count == 0 && ran_into_end) return Fail();
    pos_ = stop;
    if (ran_into_end) failed_ = true;
    return true;
  }

  // The byte `ahead` places after the next one (0: the next one) without taking anything, and
  // without failing the stream at the end: for choices that the end of the input must not
  // turn into a failure. False when the input ends before it.
  bool Peek(std::size_t ahead, char& c) const {
    if (failed_ || static_cast<std::size_t>(end_ - pos_) <= ahead) return false;
    c = pos_[ahead];
    return true;
  }

  // The bytes taken since `mark`, a position that Mark gave, as a view of the input.
  const char* Mark() const { return pos_; }
  std::string_view TakenSince(const char* mark) const {
    return std::string_view(mark, static_cast<std::size_t>(pos_ - mark));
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
