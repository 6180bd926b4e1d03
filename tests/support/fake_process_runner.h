// CFakeProcessRunner: a process runner that starts nothing. It records every argument list,
// lets a test look at the world at the moment of each call, and answers with a set exit status
// or a failure to start.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "collections/status.h"
#include "render/process_runner.h"

class CFakeProcessRunner : public CProcessRunner {
 public:
  CResult<int> RunAndWait(const std::vector<std::string>& argv) override {
    const int call = static_cast<int>(calls.size());
    calls.push_back(argv);
    if (on_run) on_run(argv);
    if (calls_failing_to_start.count(call) != 0) {
      return CStatus::IoError("cannot start " + CString(argv[0]));
    }
    return exit_code;
  }

  std::vector<std::vector<std::string>> calls;
  // Runs inside each call, before it returns (the files the program would read exist then).
  std::function<void(const std::vector<std::string>& argv)> on_run;
  std::set<int> calls_failing_to_start;  // by index, 0 for the first call
  int exit_code = 0;
};
