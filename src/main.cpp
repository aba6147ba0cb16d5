// Start-up: logging, the command line and configuration, the log file, then the database, the
// maintenance commands and the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "configuration/commands.h"
#include "configuration/configfile.h"
#include "configuration/configuration.h"
#include "logging/serverlog.h"
#include "utils/files.h"

namespace {

using namespace orvane;

// Printed with --verbose before anything else.
constexpr char kPresentation[] =
    "\n"
    "    #################################################################\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #             ###   ####   #   #   ###   #   #  #####           #\n"
    "    #            #   #  #   #  #   #  #   #  ##  #  #               #\n"
    "    #            #   #  ####   #   #  #####  # # #  ####            #\n"
    "    #            #   #  #  #    # #   #   #  #  ##  #               #\n"
    "    #             ###   #   #    #    #   #  #   #  #####           #\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #                 ORVANE optimization server 3.0                #\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #################################################################\n";
static_assert(sizeof(kPresentation) - 1 == 1121);

// Opens the log file for appending (owner-only when created) and makes it the log output.
// Returns the descriptor, or -1 when logging stays on standard error.
int OpenLogFile(const std::string& path) {
  if (path.empty() || path == "-") return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) logging::Fatal("open " + path + ": " + std::strerror(errno));
  logging::SetOutput(fd);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  logging::SetOutput(STDERR_FILENO);
  logging::SetLogLevel(logging::LogLevelInfo);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto r = configuration::InitArgs(args); !r) logging::Fatal(r.error());
  configuration::Configuration& config = configuration::GetConfig();

  if (config.Verbose) {
    std::cout << kPresentation;
    std::cout.flush();
  }
  const int log_fd = OpenLogFile(config.Paths.LogFile);
  if (config.Debug) logging::SetLogLevel(logging::LogLevelAll);
  if (config.Debug)
    logging::Debugf("Configuration:\n%s", configuration::WriteConfigWithoutPasswords(config));

  // The database, the maintenance commands and the service are built on top of this.
  logging::Fatal("This build has no database support yet");

  if (log_fd >= 0) utils::CloseOrPanic(log_fd, config.Paths.LogFile);
  return 0;
}
