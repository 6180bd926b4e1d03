// RunInBoundedChild: runs a check in a child process with a time limit, so that a call that
// blocks for ever (an open of a FIFO nobody writes to) fails its test instead of hanging it.
// The limit only catches hangs; it is no measure of speed.
#pragma once

#include <functional>
#include <string>

// "ok" when `check` returned true, "failed" when it returned false, "hung" when the child was
// still running after `limit_seconds`, "crashed" when it ended otherwise. The check runs in a
// fork of this process: what it changes stays there, and it reports only through its result.
std::string RunInBoundedChild(const std::function<bool()>& check, int limit_seconds = 10);
