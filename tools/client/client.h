// orvane-client: the commands of the command-line client for the solver API.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvane::client {

// Whether out and err are terminals. A person watching gets other defaults than a script: the
// text report instead of the binary solution, and the progress line of a streaming solve.
struct Terminals {
  bool out = false;
  bool err = false;
};

// Runs the command line args (without the program name) and returns the exit status: 0 on
// success, 1 on any failure, which is explained on err. env_token is the value of
// ORVANE_ACCESS_TOKEN, nullptr when unset. Printed results (job tokens, a solution without
// --output, a fetched log) go to out; the live solver log and progress go to err.
int Run(const std::vector<std::string>& args, const char* env_token, std::ostream& out,
        std::ostream& err, Terminals terminals = {});

}  // namespace orvane::client
