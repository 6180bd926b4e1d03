/*
 * Forks a child that runs the check under an alarm and turns its result into an exit code, which
 * the parent waits for and translates into a word.
 */
#include "support/bounded_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

std::string RunInBoundedChild(const std::function<bool()>& check, int limit_seconds) {
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // SIGALRM's default action ends the child; _exit skips the test framework's exit work.
    signal(SIGALRM, SIG_DFL);
    alarm(static_cast<unsigned>(limit_seconds));
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  // A signal can interrupt the wait, so EINTR tries again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "lost";
  }
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? "hung" : "crashed";
  if (!WIFEXITED(status)) return "crashed";
  return WEXITSTATUS(status) == 0 ? "ok" : "failed";
}
