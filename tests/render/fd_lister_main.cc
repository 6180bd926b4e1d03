// The stand-in mailer of the descriptor tests: appends one line to the file that
// $TABLOOM_FD_LIST names, listing every descriptor it was started with as "<fd>:<target>"
// separated by spaces, and exits 0. Its arguments are ignored, so it can stand in for `blat`
// under that name.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
  const char* list = std::getenv("TABLOOM_FD_LIST");
  if (list == nullptr) return 2;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 3;
  const int own = ::dirfd(folder);  // the listing's own descriptor: not one we were given
  std::string line;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    char target[4096];
    const ssize_t length = ::readlinkat(own, entry->d_name, target, sizeof target - 1);
    if (!line.empty()) line += ' ';
    line += std::string(entry->d_name) + ":" +
            (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?");
  }
  ::closedir(folder);
  line += '\n';
  const int out = ::open(list, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 4;
  const bool written = ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(out);
  return written ? 0 : 5;
}
