// The HTTP side of the server's metrics: the scraping route and the middleware that counts
// requests. What is measured lives in src/metrics.
#pragma once

#include <cstdint>
#include <functional>

#include "http/http.h"
#include "metrics/server_metrics.h"
#include "taskman/taskman.h"

namespace orvane::api {

// GET /metrics: the exposition, with the queue and the running jobs of tm and the connection
// count that open_connections gives at the time of the scrape.
http::Handler MetricsView(metrics::ServerMetrics& m, taskman::TaskManager& tm,
                          std::function<std::uint64_t()> open_connections);

// Counts every request that reaches the router once its answer is known. Engine-wide, ahead
// of the recovery middleware, so that a recovered failure counts as the 500 it became.
http::Handler CountRequests(metrics::ServerMetrics& m);

}  // namespace orvane::api
