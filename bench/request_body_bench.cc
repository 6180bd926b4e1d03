// Whole-process cost of a POST request by the size and shape of its body: wall time and peak
// resident memory (ru_maxrss of the finished child) of the CGI program, beside the same
// request with an empty body. The body goes to the child's standard input from a file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

struct CRun {
  double ms = 0;
  long peak_kib = 0;
  std::size_t stdout_bytes = 0;
};

// One request: `body_path` as standard input, standard output counted through a pipe.
CRun RunOnce(const std::string& tabloom, const std::string& body_path, std::size_t body_bytes,
             const std::string& template_path) {
  std::vector<std::string> env_lines = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST",
                                        "CONTENT_LENGTH=" + std::to_string(body_bytes),
                                        "PATH_INFO=/page.html", "PATH_TRANSLATED=" + template_path};
  std::vector<char*> envp;
  for (std::string& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, body_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = tabloom;
  char* argv[] = {program.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  CRun run;
  char chunk[65536];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) {
    run.stdout_bytes += static_cast<std::size_t>(n);
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  run.ms = std::chrono::duration<double, std::milli>(end - start).count();
  run.peak_kib = usage.ru_maxrss;
  return run;
}

// The body file: `size` bytes of `piece` repeated (the last repetition cut), written a block at
// a time. The bench itself must stay small: a child started by posix_spawn shares our memory
// until its exec, and the kernel counts our peak into the child's ru_maxrss.
void WriteBody(const std::string& path, const std::string& piece, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::string block;
  while (block.size() < 65536 && !piece.empty()) block += piece;
  std::size_t written = 0;
  while (written < size) {
    const std::size_t n = std::min(block.size(), size - written);
    if (std::fwrite(block.data(), 1, n, f) != n) break;
    written += n;
  }
  if (std::fclose(f) != 0 || written != size) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TABLOOM [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string tabloom = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  char folder_template[] = "/tmp/tabloom-body-bench-XXXXXX";
  const char* folder_made = mkdtemp(folder_template);
  if (folder_made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = folder_made;
  const std::string page = folder + "/page.html";
  WriteBody(page, "<p>Hello</p>\n", 13);
  const std::string body_path = folder + "/body";

  struct Shape {
    const char* name;
    std::string piece;
  };
  const Shape kShapes[] = {
      {"fields a=1&", "a=1&"},
      {"fields name=value&", "field_name=some+value&"},
      {"separators &", "&"},
  };
  const std::size_t kSizesMiB[] = {1, 10, 16};

  const auto measure = [&](std::size_t bytes) {
    std::vector<double> ms;
    long peak = 0;
    std::size_t out_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      const CRun run = RunOnce(tabloom, body_path, bytes, page);
      ms.push_back(run.ms);
      peak = std::max(peak, run.peak_kib);
      out_bytes = run.stdout_bytes;
    }
    std::sort(ms.begin(), ms.end());
    return std::tuple<double, long, std::size_t>(ms[ms.size() / 2], peak, out_bytes);
  };

  WriteBody(body_path, "", 0);
  const auto [empty_ms, empty_kib, empty_out] = measure(0);
  std::printf("%-20s %8s %10s %12s %14s %10s\n", "POST body", "MiB", "median ms", "peak MiB",
              "(peak-empty)/n", "response");
  std::printf("%-20s %8s %10.2f %12.1f %14s %10zu\n", "empty", "0", empty_ms, empty_kib / 1024.0,
              "-", empty_out);
  for (const Shape& shape : kShapes) {
    for (const std::size_t mib : kSizesMiB) {
      const std::size_t bytes = mib * kMiB;
      WriteBody(body_path, shape.piece, bytes);
      const auto [ms, kib, out] = measure(bytes);
      const double extra = static_cast<double>(kib - empty_kib) * 1024.0 / bytes;
      std::printf("%-20s %8zu %10.2f %12.1f %14.2f %10zu\n", shape.name, mib, ms, kib / 1024.0,
                  extra, out);
    }
  }
  // Just past the default TABLOOM_MAX_BODY of 16 MiB.
  const std::size_t over = 16 * kMiB + 1;
  WriteBody(body_path, "a=1&", over);
  const auto [over_ms, over_kib, over_out] = measure(over);
  std::printf("%-20s %8s %10.2f %12.1f %14.2f %10zu\n", "fields a=1&", "16 MiB+1", over_ms,
              over_kib / 1024.0, static_cast<double>(over_kib - empty_kib) * 1024.0 / over,
              over_out);
  std::printf(
      "(%d runs each, median time, largest peak; response = bytes on standard output;\n"
      " a peak never shows below this bench's own size, which the kernel counts into a\n"
      " child it starts)\n",
      runs);
  unlink(body_path.c_str());
  unlink(page.c_str());
  rmdir(folder.c_str());
  return 0;
}
