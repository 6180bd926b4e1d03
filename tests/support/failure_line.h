// Reading the server log lines of failed requests in tests: the time each line begins with
// differs from run to run, so it is replaced by "TIME" once checked to be an ISO 8601 time.
#pragma once

#include <regex>
#include <string>

inline std::string WithLogTimesShownAsTime(const std::string& text) {
  static const std::regex kTime("tabloom: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ");
  return std::regex_replace(text, kTime, "tabloom: TIME ");
}
