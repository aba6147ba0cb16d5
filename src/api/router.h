// The HTTP(S) front of the server: every route with its middleware chain, and the server loop
// with its graceful stop (by SIGINT/SIGTERM or by the shutdown route given the shutdown key).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "http/http.h"
#include "metrics/server_metrics.h"
#include "taskman/taskman.h"
#include "utils/result.h"

namespace orvane::cluster {
class Relay;
}

namespace orvane::api {

// Run could not bind its address: a start-up fault, not a failure of serving.
extern const ErrorKind ListenFailed;

class DefaultRouter {
 public:
  virtual ~DefaultRouter() = default;
  // Listens on Http.Hostname:Http.Port and serves until stopped. After a graceful stop the
  // result is the error http::ServerClosed; when the address cannot be bound, ListenFailed.
  // useTLS only chooses the word of the banner.
  virtual Result<void> Run(bool useTLS) = 0;
  // The router, for tests that serve it themselves.
  virtual http::Router& Engine() = 0;
};

// What the route table holds and what its handlers need from the configuration, read once at
// start-up (RouterOptionsFrom) so that no handler reads the process-wide configuration.
struct RouterOptions {
  bool verbose = false;             // every request goes to the access log
  bool debug = false;               // recovered panics go to the server log
  bool profile = false;             // the profiling routes under /debug/pprof/ exist
  bool enable_users = false;        // the user API routes (log-in, users, tokens, jobs) exist
  bool anonymous_submit = false;    // submissions without credentials run as the anonymous user
  bool enable_v0_api = false;       // the old groups /api and /users/api exist
  bool secure_cookie = true;        // the session cookie carries Secure and HttpOnly
  bool enable_get_problem = false;  // the problem download routes answer (otherwise 404)
  // The largest problem upload (Tasks.TaskSizeLimit; no limit when that is not positive).
  std::uint64_t upload_limit = std::numeric_limits<std::uint64_t>::max();
  // The longest lifetime of an access token (API.AccessTokenMaxExpiry).
  std::chrono::nanoseconds access_token_max_expiry = std::chrono::hours(8760);
  // The installed solvers' versions, as the version route lists them.
  std::vector<std::string> solver_versions;
  // Where requests are counted, and what GET /metrics shows (with Http.EnableMetrics; without
  // metrics there is no such route). Not read from the configuration: the caller owns it, and
  // it must outlive the router.
  metrics::ServerMetrics* metrics = nullptr;
  // As a cluster node: relays the requests for other nodes' jobs, and the stats route lists
  // the nodes (nullptr: a single server). Not read from the configuration either; it must
  // outlive the router.
  const cluster::Relay* relay = nullptr;
};

// The options for the server that config describes: the command-line switches and the API and
// Tasks sections. The user API exists only over TLS or with --unsafe.
RouterOptions RouterOptionsFrom(const configuration::Configuration& config);

// Builds the router. The handlers act on the records of db and through task_manager, which
// must both outlive the router. Fails on start-up faults: no anonymous user, bad allowed
// origins, unreadable HTML templates.
Result<std::unique_ptr<DefaultRouter>> SetupRouter(const configuration::HttpSettings& config,
                                                   const RouterOptions& options,
                                                   database::Connection& db,
                                                   taskman::TaskManager& task_manager,
                                                   std::string shutdown_key);

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts afterwards, so
// that only the server's watcher receives them. Call first thing in main.
void BlockStopSignals();

// Where the access log goes (standard output by default): the server log file once start-up
// has opened it.
void SetAccessLogOutput(int fd);

}  // namespace orvane::api
