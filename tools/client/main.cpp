// orvane-client: a command-line client for the Orvane solver API.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "client/client.h"

int main(int argc, char** argv) {
  // A server that hangs up makes writes fail with an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(true);
  std::vector<std::string> args(argv + 1, argv + argc);
  const orvane::client::Terminals terminals{.out = ::isatty(STDOUT_FILENO) == 1,
                                            .err = ::isatty(STDERR_FILENO) == 1};
  return orvane::client::Run(args, std::getenv("ORVANE_ACCESS_TOKEN"), std::cout, std::cerr,
                             terminals);
}
