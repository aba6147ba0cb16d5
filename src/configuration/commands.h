// The server's command line: options, override words and sub-commands.
#pragma once

#include <string>
#include <vector>

#include "utils/result.h"

namespace orvane::configuration {

// Parses the command line (without the program name) into GetConfig(): defaults, the
// configuration file, the overrides, the options, solver discovery and derived fields. Carries
// out the informational commands (help, write-config, version), which end the process.
// Returns an error for a bad command line or configuration; the caller treats it as fatal.
Result<void> InitArgs(const std::vector<std::string>& args);

// The dependency report of "help deps".
extern const char* const kDependencyReport;

}  // namespace orvane::configuration
