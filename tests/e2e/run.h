// Runs a program to completion and collects its exit status and output.
#pragma once

#include <string>
#include <vector>

namespace orvane::e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// env entries "NAME=value" are added to the inherited environment.
RunResult RunProgram(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {});

}  // namespace orvane::e2e
