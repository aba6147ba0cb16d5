// The server's command line: options, override words and sub-commands.
#pragma once

#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "utils/result.h"

namespace orvane::configuration {

// What the command line asks the server to do.
enum class Command {
  kServe,
  kInitialize,   // create or migrate the tables; with --unsafe-admin-password, reset it too
  kResetAdmin,   // set the administrator's password
  kHelp,         // print Startup::output to standard error
  kWriteConfig,  // write the configuration to Startup::write_file (standard output when empty)
  kVersion,      // print Startup::output to standard output
};

struct Startup {
  Command command = Command::kServe;
  // Defaults, then the file, the override words and the options; solvers discovered. Left at
  // the defaults when --help/-h stopped the parse.
  Configuration config;
  std::string output;      // kHelp and kVersion
  std::string write_file;  // kWriteConfig
};

// Parses the command line (without the program name): defaults, the configuration file, the
// overrides, the options, solver discovery and derived fields. The informational commands come
// back with what they print; carrying them out is the caller's. Returns an error for a bad
// command line or configuration; the caller treats it as fatal.
Result<Startup> InitArgs(const std::vector<std::string>& args);

// Writes c as a configuration file (owner-only), or to standard output when file is empty.
// The error names the file and why it could not be written.
Result<void> WriteConfigCommand(const std::string& file, const Configuration& c);

// The dependency report of "help deps".
extern const char* const kDependencyReport;

}  // namespace orvane::configuration
