// The stand-in mailer of the descriptor tests: appends one line to the file that
// $TABLOOM_FD_LIST names, listing every descriptor it was started with as "<fd>:<target>"
// separated by spaces, and exits 0. With $TABLOOM_FD_LIST_PARENT set, it appends the same of
// the process that started it to that file: what the request held while its mailer ran. Its
// arguments are ignored, so it can stand in for `blat` under that name.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// The descriptors in `folder` (a /proc/<pid>/fd), but the listing's own when it is ours.
std::string ListDescriptors(const std::string& folder_path, bool own_process) {
  DIR* folder = ::opendir(folder_path.c_str());
  if (folder == nullptr) return "?";
  const int listing = ::dirfd(folder);
  std::string line;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    if (own_process && std::atoi(entry->d_name) == listing) continue;
    char target[4096];
    const ssize_t length = ::readlinkat(listing, entry->d_name, target, sizeof target - 1);
    if (!line.empty()) line += ' ';
    line += std::string(entry->d_name) + ":" +
            (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?");
  }
  ::closedir(folder);
  return line;
}

bool AppendLine(const char* path, std::string line) {
  line += '\n';
  const int out = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return false;
  const bool written = ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(out);
  return written;
}

}  // namespace

int main() {
  const char* list = std::getenv("TABLOOM_FD_LIST");
  if (list == nullptr) return 2;
  // Before anything else is opened here.
  if (!AppendLine(list, ListDescriptors("/proc/self/fd", true))) return 3;
  if (const char* parent = std::getenv("TABLOOM_FD_LIST_PARENT")) {
    const std::string folder = "/proc/" + std::to_string(::getppid()) + "/fd";
    if (!AppendLine(parent, ListDescriptors(folder, false))) return 4;
  }
  return 0;
}
