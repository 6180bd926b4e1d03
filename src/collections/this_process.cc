#include "collections/this_process.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace {

std::string ReadExecutablePath() {
  char buffer[4096];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string ExecutablePath() {
  // Asked once: the program a process runs is the same for its whole life, and a worker's
  // every request searches its folder for the resource modules (the lookup in /proc cost a
  // FastCGI request of a small page about 3 % of its time). A program file removed or replaced
  // meanwhile leaves the process running the one it started with, in the folder it had.
  static const std::string path = ReadExecutablePath();
  return path;
}

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  if (path.empty()) return std::string();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::uint64_t RandomBits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
         static_cast<std::uint64_t>(now.tv_sec);
}
