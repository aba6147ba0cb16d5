// The server's own metrics: jobs, the HTTP front, database statements and the process. One
// object, owned by src/main.cpp and handed by pointer to the parts that record; a part given
// none (a test) records nothing. docs/metrics.md lists every metric.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"

namespace orvane::metrics {

// Figures read from /proc/self at scrape time.
struct ProcessFigures {
  double cpu_seconds = 0;  // user and system
  double resident_bytes = 0;
  double open_fds = 0;
};
ProcessFigures ReadProcessFigures();

// What the scraping route gathers from the other parts just before it writes.
struct ScrapeFigures {
  std::int64_t queued = 0;
  std::int64_t running = 0;
  std::uint64_t open_connections = 0;
};

class ServerMetrics {
 public:
  // The response and termination codes that label job outcomes; any other code counts as
  // "other".
  ServerMetrics(std::vector<std::string> response_codes,
                std::vector<std::string> termination_codes);

  void JobSubmitted() { submitted_.Inc(); }
  void JobStarted(std::chrono::nanoseconds queue_wait) { queue_wait_.Observe(Seconds(queue_wait)); }
  // A run that the solver answered (the job is completed); termination is empty when the
  // solver refused the problem.
  void JobCompleted(std::string_view response, std::string_view termination);
  // The job was recorded failed.
  void JobFailed(std::string_view response);
  void JobRemoved() { removed_.Inc(); }
  // A worker's run ended, however it ended.
  void RunEnded(std::chrono::nanoseconds run_time) { solve_time_.Observe(Seconds(run_time)); }
  // route: the matched route's pattern ("" for requests that matched none).
  void HttpRequest(std::string_view route, int status);
  // failed: the statement failed for another reason than finding nothing.
  void Statement(std::chrono::nanoseconds elapsed, bool failed);

  // The exposition (kContentType), with the scrape-time figures and the process's own.
  std::string Scrape(const ScrapeFigures& figures);

 private:
  static double Seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
  }

  const Vocabulary responses_;
  const Vocabulary terminations_;
  Registry r_;
  Counter& submitted_;
  Family<Counter>& completed_;
  Family<Counter>& failed_;
  Counter& removed_;
  Gauge& queued_;
  Gauge& running_;
  Histogram& solve_time_;
  Histogram& queue_wait_;
  Family<Counter>& requests_;
  // The requests' counters by route group and status class, resolved once: no lock per request.
  std::vector<Counter*> request_counters_;
  Histogram& statement_time_;
  Counter& statement_errors_;
  Gauge& cpu_;
  Gauge& rss_;
  Gauge& fds_;
  Gauge& connections_;
};

}  // namespace orvane::metrics
