// Console input.
#pragma once

#include <unistd.h>

#include <string>

#include "utils/result.h"

namespace orvane::utils {

struct ReadPasswordParameters {
  std::string Text;        // the prompt; "Enter password: " when empty
  std::string again_text;  // the second prompt on a terminal; "Enter password again: " when empty
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;  // where the prompts go
};

// Reads a new password. On a terminal: prints the prompt and a newline, reads one line with echo
// off, asks again the same way and fails when the two lines differ. Anywhere else (a pipe, a
// file): prints the prompt and a newline and takes the first line of the input, so that scripts
// can pipe the password in. A trailing carriage return is dropped. Fails on end of input before
// a line and on an empty password.
Result<std::string> ReadNewPassword(const ReadPasswordParameters& params = {});

}  // namespace orvane::utils
