// The server's commands after the command line: serve, initialize and reset-admin.
//
//   auto startup = configuration::InitArgs(args);      // the informational commands are the
//   if (!startup) logging::Fatal(startup.error());     // caller's (help, version, write-config)
//   return app::Run(*startup);
#pragma once

#include "configuration/commands.h"

namespace orvane::app {

// Carries out startup.command (kServe, kInitialize or kResetAdmin) with startup.config, which
// it may complete (solver versions probed through the cluster). Returns the process's exit
// status; a failure to start ends the process with a fatal log line.
int Run(configuration::Startup& startup);

}  // namespace orvane::app
