// HasAddressSpaceFor without a limit and under the two limits a web server or a shell may set,
// each in a child process of its own: a limit stays with the process, and the first call
// decides, for the process's life, whether there is one.
#include "collections/out_of_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/sanitizer_build.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The process's current size that the limit counts, in bytes, from /proc/self/status.
std::size_t CurrentBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  std::size_t kib = 0;
  while (status >> name) {
    if (name == field && status >> kib) return kib * 1024;
  }
  return 0;
}

TEST(OutOfMemoryTest, AddressSpaceIsProbedUnderALimitOnly) {
  if (kSanitizedBuild) GTEST_SKIP() << "the sanitizer's shadow memory counts against both limits";
  struct Case {
    const char* name;
    int resource;  // -1: no limit
    const char* status_field;
    std::size_t small_bytes;
    bool small_fits;
    std::size_t large_bytes;
    bool large_fits;
  };
  const Case kCases[] = {
      // Without a limit nothing is mapped: even more than the machine has "fits".
      {"no limit", -1, "", kMiB, true, std::size_t{1} << 46, true},
      {"address space (ulimit -v, RLimitMEM)", RLIMIT_AS, "VmSize:", kMiB, true, 256 * kMiB, false},
      {"data segment", RLIMIT_DATA, "VmData:", kMiB, true, 256 * kMiB, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.resource >= 0) {
        const rlim_t bytes = CurrentBytes(c.status_field) + 16 * kMiB;
        const rlimit limit{bytes, bytes};
        if (setrlimit(c.resource, &limit) != 0) _exit(9);
      }
      const int wrong = (HasAddressSpaceFor(c.small_bytes) != c.small_fits ? 1 : 0) |
                        (HasAddressSpaceFor(c.large_bytes) != c.large_fits ? 2 : 0) |
                        // Probing gives the space back: the small size fits again.
                        (HasAddressSpaceFor(c.small_bytes) != c.small_fits ? 4 : 0);
      _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: small, 2: large, 4: small again, 9: no setrlimit";
  }
}

}  // namespace
