/*
 * Turns server events into updates of metrics in one Registry and renders them for a scrape. Job
 * codes pass through a Vocabulary, and routes and statuses become positions in fixed tables, so
 * the number of series stays bounded whatever callers pass. Job, request and statement events
 * update counters and histograms as they happen; the gauges for load and process are set in Scrape
 * just before the text is written.
 */
#include "metrics/server_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orvane::metrics {

namespace {

// Route groups by the prefix of the matched pattern, first match wins. Requests that matched
// no route (web-site pages, unknown paths) form the group "site".
struct RouteGroup {
  std::string_view prefix;
  std::string_view label;
};
// Order matters: "/api/" would also take the "/api/v1/" routes if it stood before them. The site
// entry must stay last, as GroupIndex falls back to the last index.
constexpr std::array kRouteGroups = {
    RouteGroup{"/api/v1/", "api_v1"}, RouteGroup{"/api/v2/", "api_v2"},
    RouteGroup{"/api/", "api_v0"},    RouteGroup{"/users/api/", "users_api"},
    RouteGroup{"/debug/", "debug"},   RouteGroup{"/metrics", "metrics"},
    RouteGroup{"", "site"},
};
constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

size_t GroupIndex(std::string_view route) {
  if (route.empty()) return kRouteGroups.size() - 1;
  for (size_t i = 0; i + 1 < kRouteGroups.size(); ++i) {
    if (route.starts_with(kRouteGroups[i].prefix)) return i;
  }
  return kRouteGroups.size() - 1;
}

// 404 gives 4 and so index 3; 999 gives 9 and 42 gives 0, which the clamp brings to 5 and 1, so
// the index stays inside kStatusClasses.
size_t ClassIndex(int status) { return static_cast<size_t>(std::clamp(status / 100, 1, 5) - 1); }

// A job's whole life may be short (an LP of a few rows) or hours (a MIP).
const std::vector<double> kJobSeconds = {0.01, 0.05, 0.1, 0.5, 1,    5,    10,
                                         30,   60,   300, 900, 3600, 14400};
const std::vector<double> kStatementSeconds = {0.0001, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                               0.05,   0.1,    0.25,  0.5,    1,     2.5};

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // /proc/self/stat: the command name in parentheses may hold blanks, so the fields are
  // counted from its closing parenthesis; utime and stime are fields 14 and 15.
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // Searches from the end, because the command name may itself contain a closing parenthesis.
    const size_t close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(line.substr(close + 2));
      std::vector<std::string> v{std::istream_iterator<std::string>(fields), {}};
      // v[0] is field 3 (the state).
      if (v.size() > 12) {
        // Field n is v[n - 3], so utime is v[11] and stime v[12], both in clock ticks: 150 and 50
        // at 100 ticks a second make 2 seconds.
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        f.cpu_seconds = (std::stod(v[11]) + std::stod(v[12])) / ticks;
      }
    }
  }
  std::ifstream statm("/proc/self/statm");
  double size_pages = 0, resident_pages = 0;
  if (statm >> size_pages >> resident_pages) {
    f.resident_bytes = resident_pages * static_cast<double>(::sysconf(_SC_PAGESIZE));
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int n = 0;
    while (const dirent* e = ::readdir(d)) {
      // Entries are named by descriptor number; this drops "." and "..".
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    f.open_fds = n - 1;  // less the descriptor that reads the directory
  }
  return f;
}

// Members are initialized in the order the class declares them, so r_ has to be declared before
// the references taken from it, and that order is also the order of the metrics in the text.
ServerMetrics::ServerMetrics(std::vector<std::string> response_codes,
                             std::vector<std::string> termination_codes)
    : responses_(std::move(response_codes)),
      terminations_(std::move(termination_codes)),
      submitted_(r_.AddCounter("orvane_jobs_submitted_total",
                               "Jobs stored by a submission (problem file complete).")),
      completed_(r_.AddCounterFamily(
          "orvane_jobs_completed_total",
          "Jobs that the solver answered, by response and termination code (none: the solver "
          "refused the problem).",
          {"response", "termination"})),
      failed_(r_.AddCounterFamily(
          "orvane_jobs_failed_total",
          "Jobs recorded failed (no answer from the solver), by response code.", {"response"})),
      removed_(r_.AddCounter("orvane_jobs_removed_total",
                             "Jobs deleted, by a request or by housekeeping.")),
      queued_(r_.AddGauge("orvane_jobs_queued", "Jobs waiting for a solver.")),
      running_(r_.AddGauge("orvane_jobs_running", "Jobs being solved.")),
      solve_time_(r_.AddHistogram("orvane_job_solve_duration_seconds",
                                  "Time from a job's start to the end of its run.", kJobSeconds)),
      queue_wait_(r_.AddHistogram("orvane_job_queue_wait_seconds",
                                  "Time a job waited in the queue before it started.",
                                  kJobSeconds)),
      requests_(r_.AddCounterFamily("orvane_http_requests_total",
                                    "HTTP requests answered, by route group and status class.",
                                    {"group", "class"})),
      statement_time_(r_.AddHistogram("orvane_db_statement_duration_seconds",
                                      "Time a database statement took.", kStatementSeconds)),
      statement_errors_(r_.AddCounter(
          "orvane_db_statement_errors_total",
          "Database statements that failed (a look-up that found nothing does not count).")),
      cpu_(r_.AddSampledCounter("orvane_process_cpu_seconds_total",
                                "User and system CPU time of the server process.")),
      rss_(r_.AddGauge("orvane_process_resident_memory_bytes",
                       "Resident memory of the server process.")),
      fds_(r_.AddGauge("orvane_process_open_fds", "Open file descriptors of the server process.")),
      connections_(
          r_.AddGauge("orvane_http_open_connections", "Open HTTP connections, idle ones too.")) {
  // Fills 7 groups times 5 classes, 35 pointers, in the order that HttpRequest computes. Creating
  // them here also makes each series appear at 0 before its first request. The family never erases
  // a child, so the pointers stay valid.
  for (const RouteGroup& g : kRouteGroups) {
    for (std::string_view cls : kStatusClasses) {
      request_counters_.push_back(&requests_.With({g.label, cls}));
    }
  }
}

void ServerMetrics::JobCompleted(std::string_view response, std::string_view termination) {
  // An empty termination is tested before the vocabulary, which could turn it into other and hide
  // that the solver refused the problem.
  completed_
      .With({responses_.Of(response), termination.empty() ? "none" : terminations_.Of(termination)})
      .Inc();
}

void ServerMetrics::JobFailed(std::string_view response) {
  failed_.With({responses_.Of(response)}).Inc();
}

void ServerMetrics::HttpRequest(std::string_view route, int status) {
  // For "/api/v2/user" and 401 the group is 1 and the class 3, so the counter is 1 * 5 + 3 = 8.
  request_counters_[GroupIndex(route) * kStatusClasses.size() + ClassIndex(status)]->Inc();
}

void ServerMetrics::Statement(std::chrono::nanoseconds elapsed, bool failed) {
  // Failed statements are timed too, so the error counter covers a part of the histogram's count.
  statement_time_.Observe(Seconds(elapsed));
  if (failed) statement_errors_.Inc();
}

std::string ServerMetrics::Scrape(const ScrapeFigures& figures) {
  queued_.Set(static_cast<double>(figures.queued));
  running_.Set(static_cast<double>(figures.running));
  connections_.Set(static_cast<double>(figures.open_connections));
  const ProcessFigures p = ReadProcessFigures();
  // The reading is already the process's total, so it is set and not added.
  cpu_.Set(p.cpu_seconds);
  rss_.Set(p.resident_bytes);
  fds_.Set(p.open_fds);
  return r_.Text();
}

}  // namespace orvane::metrics
