// The HTTP(S) front of the server: every route with its middleware chain, and the server loop
// with its graceful stop (by SIGINT/SIGTERM or by the shutdown route given the shutdown key).
#pragma once

#include <memory>
#include <string>

#include "configuration/configuration.h"
#include "http/http.h"
#include "taskman/taskman.h"
#include "utils/result.h"

namespace orvane::api {

class DefaultRouter {
 public:
  virtual ~DefaultRouter() = default;
  // Listens on Http.Hostname:Http.Port and serves until stopped. After a graceful stop the
  // result is the error http::ServerClosed. useTLS only chooses the word of the banner.
  virtual Result<void> Run(bool useTLS) = 0;
  // The router, for tests that serve it themselves.
  virtual http::Router& Engine() = 0;
};

// Builds the router. enableUsers: the user API routes exist; anonymousSubmit: submissions
// without credentials run as the anonymous user. Reads the API and Tasks sections of the
// process-wide configuration too. Start-up faults (no anonymous user, bad allowed origins)
// end the process.
std::unique_ptr<DefaultRouter> SetupRouter(const configuration::HttpSettings& config, bool verbose,
                                           bool profile, bool enableUsers, bool anonymousSubmit,
                                           taskman::TaskManager* taskManager,
                                           std::string shutdownKey);

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts afterwards, so
// that only the server's watcher receives them. Call first thing in main.
void BlockStopSignals();

// Where the access log goes (standard output by default): the server log file once start-up
// has opened it.
void SetAccessLogOutput(int fd);

}  // namespace orvane::api
