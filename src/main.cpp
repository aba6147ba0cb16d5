// The server's entry point: process-wide set-up, the command line and its informational
// commands; everything else is app::Run's.
#include <sys/resource.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "api/router.h"
#include "app/app.h"
#include "configuration/commands.h"
#include "logging/serverlog.h"
#include "process/process.h"

namespace {

using namespace orvane;

// Every connection takes a descriptor, and idle ones cost little else: use all the descriptors
// the system allows (the soft limit is often far below the hard one).
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only the server's watcher thread takes the stop signals; a write to a closed pipe or
  // socket is an error, never the end of the server.
  api::BlockStopSignals();
  process::IgnoreSigpipe();
  RaiseOpenFileLimit();
  logging::SetOutput(STDERR_FILENO);
  logging::SetLogLevel(logging::LogLevelInfo);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto startup = configuration::InitArgs(args);
  if (!startup) logging::Fatal(startup.error());
  switch (startup->command) {
    case configuration::Command::kHelp:
      std::cerr << startup->output;
      return 0;
    case configuration::Command::kWriteConfig:
      if (auto r = configuration::WriteConfigCommand(startup->write_file, startup->config); !r)
        logging::Fatal(r.error());
      return 0;
    case configuration::Command::kVersion:
      std::cout << startup->output;
      return 0;
    case configuration::Command::kServe:
    case configuration::Command::kInitialize:
    case configuration::Command::kResetAdmin:
      break;
  }
  return app::Run(*startup);
}
