// How exhausted memory ends a request: as std::bad_alloc, which main catches to write the
// out-of-memory page (one response), after the destructors have rolled back what was half
// done. These helpers make sure that path itself never runs short.
#pragma once

#include <cstddef>

// Sets a reserve of memory aside and installs the new-handler that gives it back: throwing
// std::bad_alloc needs memory for the exception object (the runtime's emergency pool is set up
// before main, and under a tight limit on the address space even that may have failed), and
// unwinding the request needs a little more. False when not even the reserve can be had.
// REQUIRES: called once, at the start of main.
bool SetAsideMemoryReserve();

// Gives the reserve back, then throws std::bad_alloc: an allocation that failed outside
// operator new (the address space that a library needs, below) fails the same way.
[[noreturn]] void ThrowOutOfMemory();

// Whether `bytes` of address space could be mapped now. Without a limit on the address space
// or the data segment (RLIMIT_AS, RLIMIT_DATA: a shell's ulimit -v, a web server's RLimitMEM)
// this is true at once: nothing is mapped and no system call is made. Under a limit, a mapping
// of that size is made and undone (reserved only, never touched).
bool HasAddressSpaceFor(std::size_t bytes);
