// CFakeProcessRunner: a process runner that starts nothing. It records every argument list,
// lets a test look at the world at the moment of each call, and answers with a set exit status
// or a failure to start.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collections/status.h"
#include "render/process_runner.h"

class CFakeProcessRunner : public CProcessRunner {
 public:
  CResult<CProcessEnd> RunAndWait(const std::vector<std::string>& argv) override {
    const int call = static_cast<int>(calls.size());
    calls.push_back(argv);
    if (on_run) on_run(argv);
    if (calls_failing_to_start.count(call) != 0) {
      return CStatus::IoError("cannot start " + CString(argv[0]));
    }
    CProcessEnd end;
    const auto status = exit_codes.find(call);
    end.status = status != exit_codes.end() ? status->second : exit_code;
    if (const auto found = error_texts.find(call); found != error_texts.end()) {
      end.error_text = found->second;
    }
    return end;
  }

  std::vector<std::vector<std::string>> calls;
  // Runs inside each call, before it returns (the files the program would read exist then).
  std::function<void(const std::vector<std::string>& argv)> on_run;
  std::set<int> calls_failing_to_start;  // by index, 0 for the first call
  int exit_code = 0;
  std::map<int, int> exit_codes;           // by index, in place of exit_code
  std::map<int, std::string> error_texts;  // what a call wrote on standard error, by index
};
