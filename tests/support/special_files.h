// Files that are no regular files, for the tests of code that must refuse them without
// waiting: a FIFO nobody writes to, a socket file, and the devices every Linux system has.
#pragma once

#include <string>
#include <vector>

// Creates a FIFO at `path`; nobody opens its writing end.
bool MakeFifo(const std::string& path);
// Creates a socket file at `path` (bound, then closed: the name stays a socket).
bool MakeSocketFile(const std::string& path);

// The kinds MakeSpecialFile makes: a FIFO, a symbolic link to a FIFO, a socket, a folder, and
// the devices "/dev/zero", "/dev/urandom" and "/dev/null" (named by their paths).
std::vector<std::string> SpecialFileKinds();
// Makes one of SpecialFileKinds() at `path`; a device is made as a symbolic link to it, since
// only root may make device nodes. False when it could not be made.
bool MakeSpecialFile(const std::string& kind, const std::string& path);
