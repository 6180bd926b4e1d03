// Whole-process cost of a static-page CGI request beside `cat` of the same file: the two are
// started in alternation (pairs), so that machine noise hits both alike; prints the medians
// and their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

// main builds one fixed CGI environment and passes it to both programs through RunOnce, which
// spawns a process, waits for its end and returns the milliseconds between. Twenty unrecorded
// rounds come first; after them each pair adds one sample to each of two vectors, whose medians
// make the printed rows.
extern char** environ;

namespace {

double RunOnce(const std::vector<std::string>& argv, char** envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which the caller keeps alive until this call returns;
  // the null after them ends the list for posix_spawn.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The clock starts once the redirections and arguments are ready, so the time covers spawn, run
  // and wait but not this setup.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TABLOOM PAGE.html [PAIRS]\n", argv[0]);
    return 2;
  }
  const std::string tabloom = argv[1];
  const std::string page = argv[2];
  const int pairs = argc > 3 ? std::atoi(argv[3]) : 400;

  // tabloom is run without arguments, which it takes as a CGI request, so PATH_TRANSLATED is what
  // names its template.
  std::vector<std::string> env_lines = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET",
                                        "QUERY_STRING=id=7", "PATH_INFO=/page.html",
                                        "PATH_TRANSLATED=" + page};
  std::vector<char*> envp;
  // These point into the strings of env_lines, which must not be added to or changed while envp is
  // in use.
  for (std::string& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  std::vector<double> cat_ms, tabloom_ms;
  for (int i = 0; i < 20; ++i) {  // warm the page cache and the loader
    RunOnce({"/bin/cat", page}, envp.data());
    RunOnce({tabloom}, envp.data());
  }
  for (int i = 0; i < pairs; ++i) {
    cat_ms.push_back(RunOnce({"/bin/cat", page}, envp.data()));
    tabloom_ms.push_back(RunOnce({tabloom}, envp.data()));
  }
  // Opened at its end, so that tellg gives the size.
  std::ifstream in(page, std::ios::binary | std::ios::ate);
  const double cat_median = Median(cat_ms), tabloom_median = Median(tabloom_ms);
  std::printf("%-34s %10s %10s\n", "static page request", "median ms", "ratio");
  std::printf("%-34s %10.3f %10s\n", "cat PAGE", cat_median, "1.00");
  std::printf("%-34s %10.3f %10.2f\n", "tabloom (CGI, static template)", tabloom_median,
              tabloom_median / cat_median);
  std::printf("(%d pairs, page of %lld bytes)\n", pairs, static_cast<long long>(in.tellg()));
  return 0;
}
