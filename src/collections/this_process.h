// Facts of the running process that several subsystems need: where its program lies, and bits
// to make a file name no other process picks.
#pragma once

#include <cstdint>
#include <string>

// The path of the running program, as the kernel gives it; empty when it does not say.
std::string ExecutablePath();
// The folder of the running program ("/" for a program at the root); empty when the kernel
// does not say.
std::string ExecutableFolder();

// 64 random bits, or where the kernel has none to give yet, bits of the clock and the process
// id. A name built from them is unlikely to clash; only an exclusive create makes it unique.
std::uint64_t RandomBits();
