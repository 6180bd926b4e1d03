/*
 * Creates paths that are not regular files: MakeSpecialFile turns a kind from SpecialFileKinds
 * into a file at the given path.
 */
#include "support/special_files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "collections/unique_fd.h"

bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

bool MakeSocketFile(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating null, which the memcpy below copies along.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const CUniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The file that bind makes stays in the folder after the descriptor is closed.
  return fd.IsValid() &&
         bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::vector<std::string> SpecialFileKinds() {
  return {"fifo", "link to a fifo", "socket", "folder", "/dev/zero", "/dev/urandom", "/dev/null"};
}

bool MakeSpecialFile(const std::string& kind, const std::string& path) {
  if (kind == "fifo") return MakeFifo(path);
  if (kind == "link to a fifo") {
    return MakeFifo(path + ".fifo") && symlink((path + ".fifo").c_str(), path.c_str()) == 0;
  }
  if (kind == "socket") return MakeSocketFile(path);
  if (kind == "folder") return mkdir(path.c_str(), 0700) == 0;
  // The kind itself is the link's target; symlink does not check that it exists, so a misspelt
  // kind gives a dangling link.
  return symlink(kind.c_str(), path.c_str()) == 0;  // a device, through a link of this name
}
