// Wall time of whole processes, run interleaved: every round starts each command once (the
// first command of a round rotates), so that machine noise and drift hit all of them alike.
// Each process gets this process's environment, plus the NAME=VALUE words written before its
// program, /dev/null as standard input and output, and must exit with status 0.
//
// usage: interleaved_runs ROUNDS WARMUP_ROUNDS -- [NAME=VALUE]... PROGRAM [ARG]... [--|== ...]...
// Prints one line per command: its index, the median wall time in ms, and the median over the
// rounds of its time divided by its baseline's time in the same round. The baseline is the
// first command, or the last command written after "==" in place of "--" before it: so
// several comparisons can share their rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct CCommand {
  std::size_t baseline = 0;           // the index of the command its ratios are taken to
  std::vector<std::string> settings;  // NAME=VALUE
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// This process's environment with the command's settings in place of the same names.
void BuildEnvironment(CCommand& command) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::size_t name_length = equals ? static_cast<std::size_t>(equals - *entry) : 0;
    bool replaced = false;
    for (const std::string& setting : command.settings) {
      replaced = replaced || (setting.compare(0, name_length + 1, *entry, name_length + 1) == 0);
    }
    if (!replaced) command.envp.push_back(*entry);
  }
  for (std::string& setting : command.settings) command.envp.push_back(setting.data());
  command.envp.push_back(nullptr);
}

double RunOnce(const CCommand& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, command.argv[0], &actions, nullptr, command.argv.data(),
                  command.envp.data()) != 0) {
    std::perror(command.argv[0]);
    std::exit(1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "interleaved_runs: %s failed (status %d)\n", command.argv[0], status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (std::strcmp(argv[3], "--") != 0 && std::strcmp(argv[3], "==") != 0)) {
    std::fprintf(
        stderr,
        "usage: %s ROUNDS WARMUP_ROUNDS -- [NAME=VALUE]... PROGRAM [ARG]... [--|== ...]...\n",
        argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  std::vector<CCommand> commands;
  for (int i = 3; i < argc; ++i) {
    const bool baseline = std::strcmp(argv[i], "==") == 0;
    if (baseline || std::strcmp(argv[i], "--") == 0) {
      const std::size_t previous = commands.empty() ? 0 : commands.back().baseline;
      commands.emplace_back();
      commands.back().baseline = baseline ? commands.size() - 1 : previous;
    } else if (commands.back().argv.empty() && std::strchr(argv[i], '=') != nullptr) {
      commands.back().settings.push_back(argv[i]);
    } else {
      commands.back().argv.push_back(argv[i]);
    }
  }
  for (CCommand& command : commands) {
    if (command.argv.empty() || rounds < 1) {
      std::fprintf(stderr, "interleaved_runs: an empty command or no rounds\n");
      return 2;
    }
    command.argv.push_back(nullptr);
    BuildEnvironment(command);
  }

  const std::size_t n = commands.size();
  for (int r = 0; r < warmup; ++r) {
    for (const CCommand& command : commands) RunOnce(command);
  }
  std::vector<std::vector<double>> times(n), ratios(n);
  std::vector<double> round_times(n);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (static_cast<std::size_t>(r) + k) % n;
      round_times[i] = RunOnce(commands[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      times[i].push_back(round_times[i]);
      ratios[i].push_back(round_times[i] / round_times[commands[i].baseline]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::printf("%zu %.4f %.4f\n", i, Median(times[i]), Median(ratios[i]));
  }
  return 0;
}
