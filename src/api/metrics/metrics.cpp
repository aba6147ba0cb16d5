/*
 * Supplies the handler that answers a scrape with figures gathered at that moment, and the
 * middleware that counts answered requests by route.
 */
#include "api/metrics/metrics.h"

#include <string>
#include <utility>

namespace orvane::api {

http::Handler MetricsView(metrics::ServerMetrics& m, taskman::TaskManager& tm,
                          std::function<std::uint64_t()> open_connections) {
  return [&m, &tm, open_connections = std::move(open_connections)](http::Context& c) {
    const taskman::Stats stats = tm.GetStats();
    metrics::ScrapeFigures figures;
    figures.queued = stats.queued;
    figures.running = stats.running;
    figures.open_connections = open_connections();
    c.Data(200, metrics::kContentType, m.Scrape(figures));
  };
}

http::Handler CountRequests(metrics::ServerMetrics& m) {
  return [&m](http::Context& c) {
    c.Next();
    // Counted after Next, since the status is settled only once the later handlers have run.
    m.HttpRequest(c.FullPath(), c.StatusCode());
  };
}

}  // namespace orvane::api
