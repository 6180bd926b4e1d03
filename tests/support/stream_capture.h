// CStreamCapture: a stdio stream whose output is kept in memory, for code that writes to a
// FILE* it is given.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

class CStreamCapture {
 public:
  CStreamCapture() : stream_(open_memstream(&buffer_, &size_)) {}
  ~CStreamCapture() {
    std::fclose(stream_);
    std::free(buffer_);
  }
  CStreamCapture(const CStreamCapture&) = delete;
  CStreamCapture& operator=(const CStreamCapture&) = delete;

  std::FILE* Get() const { return stream_; }
  // Everything written so far.
  std::string Text() {
    std::fflush(stream_);
    return FlushedText();
  }
  // Only what a flush has already brought to memory: shows whether the code under test
  // flushed its stream.
  std::string FlushedText() const { return std::string(buffer_ != nullptr ? buffer_ : "", size_); }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

// What `write(FILE*)` writes to the stream it is given.
template <class F>
std::string CaptureStream(F&& write) {
  CStreamCapture capture;
  write(capture.Get());
  return capture.Text();
}
