#include "collections/out_of_memory.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdlib>
#include <new>

namespace {

// Enough for the exception object, the unwinding and the out-of-memory page's stream buffer.
constexpr std::size_t kMemoryReserveBytes = 64 * 1024;

// Process state of the new-handler, which gets no argument: the one block set aside.
void*& Reserve() {
  static void* reserve = nullptr;
  return reserve;
}

[[noreturn]] void OnAllocationFailure() { ThrowOutOfMemory(); }

bool IsLimited(int resource) {
  rlimit limit{};
  return getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

bool SetAsideMemoryReserve() {
  Reserve() = std::malloc(kMemoryReserveBytes);
  if (Reserve() == nullptr) return false;
  std::set_new_handler(&OnAllocationFailure);
  return true;
}

void ThrowOutOfMemory() {
  std::free(Reserve());
  Reserve() = nullptr;
  // Later failures, during the unwinding, throw without a reserve; only the first needs one.
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

bool HasAddressSpaceFor(std::size_t bytes) {
  static const bool limited = IsLimited(RLIMIT_AS) || IsLimited(RLIMIT_DATA);
  if (!limited) return true;
  // Writable and private, so that RLIMIT_DATA counts it as well as RLIMIT_AS.
  void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, bytes);
  return true;
}
