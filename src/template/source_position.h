// CSourcePosition, where an element stood in its template, and CLineCounter, which finds it
// for the elements the loader reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The line (from 1) and the byte column (from 1) of an element's first byte. Line 0: not read
// from a template (generated text, a message, an element read back from a text the renderer
// put together). Both saturate at their largest value.
struct CSourcePosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool IsKnown() const { return line != 0; }
  bool operator==(const CSourcePosition&) const = default;
};

// Lines end at a line feed only: a CR LF template counts the same lines as an LF one, and a
// bare CR (a page saved by an old Mac editor) is part of its line, as the editors that show
// such a file as one line do. Positions are asked for in the order of the input, each count
// going on from the last, so a whole template is counted once.
//
// A template is read in the engine's form, where each of its own ESC bytes is written as two
// (collections/inserted_text.h: ESC 0x02); with `engine_form` such a pair is one column, so
// that columns count the template's own bytes.
class CLineCounter {
 public:
  explicit CLineCounter(const char* begin, bool engine_form = false)
      : counted_to_(begin),
        line_start_(begin),
        marks_counted_to_(begin),
        engine_form_(engine_form) {}

  // REQUIRES: `at` is not before the position asked for last, in the same input, and does not
  // fall inside an ESC 0x02 pair.
  CSourcePosition PositionOf(const char* at) {
    while (counted_to_ < at) {
      const void* found =
          std::memchr(counted_to_, '\n', static_cast<std::size_t>(at - counted_to_));
      if (found == nullptr) {
        counted_to_ = at;
        break;
      }
      counted_to_ = static_cast<const char*>(found) + 1;
      line_start_ = counted_to_;
      if (line_ < UINT32_MAX) ++line_;
    }
    std::size_t column = static_cast<std::size_t>(at - line_start_) + 1;
    if (engine_form_) {
      if (marks_counted_to_ < line_start_) {
        marks_counted_to_ = line_start_;
        marks_on_line_ = 0;
      }
      for (const char* p = marks_counted_to_; p + 1 < at; ++p) {
        if (p[0] == '\x1B' && p[1] == '\x02') ++marks_on_line_;
      }
      if (marks_counted_to_ < at) marks_counted_to_ = at - 1;
      column -= marks_on_line_;
    }
    return CSourcePosition{line_, column < UINT32_MAX ? static_cast<std::uint32_t>(column)
                                                      : static_cast<std::uint32_t>(UINT32_MAX)};
  }

 private:
  const char* counted_to_;
  const char* line_start_;
  // The ESC 0x02 pairs of the current line before marks_counted_to_.
  const char* marks_counted_to_;
  std::size_t marks_on_line_ = 0;
  bool engine_form_;
  std::uint32_t line_ = 1;
};
