// Room in the address space before each call into the ODBC driver manager.
//
// unixODBC does not check all of its allocations: its reader of odbc.ini and odbcinst.ini
// (iniOpen, iniPropertyInsert) and its copy of a driver's diagnostics after a failed call
// (extract_sql_error) write through the null pointer of a failed malloc, and the process dies
// with SIGSEGV. malloc fails that way only under a limit on the address space, so under one
// the database layer enters the driver manager only with room to spare, and otherwise fails as
// an allocation fails (ThrowOutOfMemory): the request ends with the out-of-memory page, and a
// block that was under way is rolled back. Destructors, which must not throw, skip their call
// instead: the process is ending, and the server (or SQLite's journal) rolls back whatever a
// connection leaves open. Without a limit none of this costs anything (HasAddressSpaceFor).
#pragma once

#include <cstddef>

#include "collections/out_of_memory.h"

// A connect loads the driver and lets it connect: the PostgreSQL driver with its libraries maps
// about 16 MiB, the SQLite driver about 3 MiB; half as much again for what they allocate.
constexpr std::size_t kRoomToConnectBytes = std::size_t{24} << 20;
// Any other call: the manager's copies and the driver's work for one statement or row.
constexpr std::size_t kRoomForCallBytes = std::size_t{1} << 20;

inline void EnsureDriverManagerRoom(std::size_t bytes = kRoomForCallBytes) {
  if (!HasAddressSpaceFor(bytes)) ThrowOutOfMemory();
}

// For destructors: whether their call may be made.
inline bool HasDriverManagerRoom() { return HasAddressSpaceFor(kRoomForCallBytes); }
