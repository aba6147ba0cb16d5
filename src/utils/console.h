// Console input.
#pragma once

#include <string>

namespace orvane::utils {

struct ReadPasswordParameters {
  std::string Text;  // the prompt; "Enter password: " when empty
};

// Prints the prompt and a newline to standard output and reads one line from standard input
// with echo off. Ends the process with status 1 when the console cannot be read.
std::string ReadPassword(const ReadPasswordParameters& params = {});

}  // namespace orvane::utils
