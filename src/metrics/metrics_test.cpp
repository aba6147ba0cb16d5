/*
 * Compares rendered text with exact expected strings, first for the formatting functions,
 * Registry, Histogram, Family and Vocabulary on their own, then for ServerMetrics, whose counters
 * are seen only through what Scrape returns. The last test reads the running test process's own
 * figures from /proc and so can check only lower bounds.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "metrics/server_metrics.h"

namespace orvane::metrics {
namespace {

TEST(MetricsText, EscapesLabelValues) {
  struct Case {
    std::string in, want;
  };
  // Where the wanted text is a raw string, its \n is a backslash and an n. The case made of all
  // three special characters takes three in and gives six out.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\tand\rcr", "tab\tand\rcr"},  // only the three characters are escaped
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;
}

TEST(MetricsText, FormatsValues) {
  struct Case {
    double in;
    std::string want;
  };
  // The shortest form wins: 14400 has five characters against eight for 1.44e+04.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {14400, "14400"},
      {-3.25, "-3.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

TEST(MetricsText, WritesEveryKindWithHelpAndType) {
  Registry r;
  r.AddCounter("jobs_total", "Jobs.\nSecond line with a \\ backslash.").Inc(3);
  r.AddGauge("queue", "Queued \"now\".").Set(2.5);
  r.AddSampledCounter("cpu_seconds_total", "CPU.").Set(1.25);
  auto& family = r.AddCounterFamily("requests_total", "Requests.", {"group", "class"});
  // The pair b, 2xx comes twice and must reach the same counter, giving 2. Group a is added later
  // but printed first, as a family is sorted by its rendered labels, while the metrics themselves
  // keep the order added.
  family.With({"b", "2xx"}).Inc();
  family.With({"a", "4xx"}).Inc(2);
  family.With({"b", "2xx"}).Inc();
  family.With({"q\"\\\n", "5xx"}).Inc();
  EXPECT_EQ(r.Text(),
            "# HELP jobs_total Jobs.\\nSecond line with a \\\\ backslash.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total 3\n"
            "# HELP queue Queued \"now\".\n"
            "# TYPE queue gauge\n"
            "queue 2.5\n"
            "# HELP cpu_seconds_total CPU.\n"
            "# TYPE cpu_seconds_total counter\n"
            "cpu_seconds_total 1.25\n"
            "# HELP requests_total Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{group=\"a\",class=\"4xx\"} 2\n"
            "requests_total{group=\"b\",class=\"2xx\"} 2\n"
            "requests_total{group=\"q\\\"\\\\\\n\",class=\"5xx\"} 1\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithInf) {
  Registry r;
  Histogram& h = r.AddHistogram("wait_seconds", "Wait.", {0.1, 1, 10});
  // A value on a bound belongs to that bucket ("le"); beyond the last only to +Inf.
  for (double v : {0.05, 0.1, 0.5, 1.0, 20.0, 30.0}) h.Observe(v);
  // 0.05 and 0.1 fill the first bucket, 0.5 and 1 raise the total to 4, nothing falls between 1
  // and 10, and 20 and 30 make it 6. The sum is compared as text, so other values or another order
  // may show a rounding tail.
  EXPECT_EQ(r.Text(),
            "# HELP wait_seconds Wait.\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{le=\"0.1\"} 2\n"
            "wait_seconds_bucket{le=\"1\"} 4\n"
            "wait_seconds_bucket{le=\"10\"} 4\n"
            "wait_seconds_bucket{le=\"+Inf\"} 6\n"
            "wait_seconds_sum 51.65\n"
            "wait_seconds_count 6\n");
}

TEST(MetricsText, EmptyHistogramAndLabelledHistogram) {
  Histogram empty({1});
  std::string out;
  empty.WriteSamples(out, "h", "");
  EXPECT_EQ(out, "h_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n");

  Family<Histogram> family({"db"}, [] { return std::make_unique<Histogram>(std::vector{0.5}); });
  // 2 lies above the only bound, so the 0.5 bucket stays at 0 and +Inf gets 1. The le label
  // follows the family's own label, and the sum and count lines carry no le.
  family.With({"main"}).Observe(2);
  out.clear();
  family.WriteSamples(out, "h");
  EXPECT_EQ(out,
            "h_bucket{db=\"main\",le=\"0.5\"} 0\n"
            "h_bucket{db=\"main\",le=\"+Inf\"} 1\n"
            "h_sum{db=\"main\"} 2\n"
            "h_count{db=\"main\"} 1\n");
}

TEST(MetricsText, ProgrammingFaultsThrow) {
  EXPECT_THROW(Histogram({1, 1}), std::invalid_argument);
  EXPECT_THROW(Histogram({2, 1}), std::invalid_argument);
  EXPECT_THROW(Histogram({1, std::numeric_limits<double>::infinity()}), std::invalid_argument);
  Registry r;
  auto& family = r.AddCounterFamily("f_total", "F.", {"a", "b"});
  EXPECT_THROW(family.With({"only one"}), std::invalid_argument);
  // Names are unique across kinds: a gauge cannot take the name of a counter family.
  EXPECT_THROW(r.AddGauge("f_total", "Again."), std::invalid_argument);
}

TEST(MetricsVocabulary, UnknownWordsBecomeOther) {
  Vocabulary v({"ZVX_RES_OK", "ZVX_RES_ERR_READ"});
  EXPECT_EQ(v.Of("ZVX_RES_OK"), "ZVX_RES_OK");
  EXPECT_EQ(v.Of("ZVX_RES_ERR_READ"), "ZVX_RES_ERR_READ");
  EXPECT_EQ(v.Of("zvx_res_ok"), "other");
  EXPECT_EQ(v.Of(""), "other");
}

// The counters that a scrape shows for one line of the families below.
std::string Line(const std::string& text, const std::string& prefix) {
  // The leading newline ties the match to the start of a line, and the search for the end begins
  // after it, or it would find the same newline again.
  size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

TEST(ServerMetrics, RequestsByRouteGroupAndStatusClass) {
  ServerMetrics m({}, {});
  struct Case {
    std::string route;
    int status;
    std::string series;
  };
  // The cases share one object whose counters persist, so each needs a group and class pair of its
  // own: the loop expects 0 before the request. Status 999 is clamped to 5xx.
  const Case cases[] = {
      {"/api/v1/submit", 200, R"(group="api_v1",class="2xx")"},
      {"/api/v2/user", 401, R"(group="api_v2",class="4xx")"},
      {"/api/solve", 404, R"(group="api_v0",class="4xx")"},
      {"/users/api/jobs/list", 500, R"(group="users_api",class="5xx")"},
      {"/debug/pprof/", 200, R"(group="debug",class="2xx")"},
      {"/metrics", 200, R"(group="metrics",class="2xx")"},
      {"", 404, R"(group="site",class="4xx")"},
      {"/somewhere", 302, R"(group="site",class="3xx")"},
      {"/api/v1/version", 101, R"(group="api_v1",class="1xx")"},
      {"/api/v1/version", 999, R"(group="api_v1",class="5xx")"},
  };
  for (const Case& c : cases) {
    const std::string series = "orvane_http_requests_total{" + c.series + "} ";
    // The series must already stand at 0 before its first request, since the constructor creates
    // the counters of all groups and classes.
    const std::string before = Line(m.Scrape({}), series);
    m.HttpRequest(c.route, c.status);
    EXPECT_EQ(before, series + "0") << c.route;
    EXPECT_EQ(Line(m.Scrape({}), series), series + "1") << c.route << " " << c.status;
  }
}

TEST(ServerMetrics, JobOutcomesStayWithinTheVocabulary) {
  ServerMetrics m({"ZVX_RES_OK", "ZVX_RES_ERR_READ"}, {"ZVX_RES_TRM_STOPPED"});
  // ZVX_RES_OK is known as a response but not as a termination here, so its second use is counted
  // as other.
  m.JobCompleted("ZVX_RES_OK", "ZVX_RES_OK");
  m.JobCompleted("ZVX_RES_OK", "ZVX_RES_TRM_STOPPED");
  m.JobCompleted("ZVX_RES_ERR_READ", "");
  m.JobCompleted("made up by a client\"", "also made up");
  m.JobFailed("ZVX_RES_ERR_READ");
  m.JobFailed("nonsense");
  const std::string text = m.Scrape({.queued = 2, .running = 1, .open_connections = 5});
  for (
      const char* want : {
          R"(orvane_jobs_completed_total{response="ZVX_RES_OK",termination="other"} 1)",
          R"(orvane_jobs_completed_total{response="ZVX_RES_OK",termination="ZVX_RES_TRM_STOPPED"} 1)",
          R"(orvane_jobs_completed_total{response="ZVX_RES_ERR_READ",termination="none"} 1)",
          R"(orvane_jobs_completed_total{response="other",termination="other"} 1)",
          R"(orvane_jobs_failed_total{response="ZVX_RES_ERR_READ"} 1)",
          R"(orvane_jobs_failed_total{response="other"} 1)",
          "orvane_jobs_queued 2",
          "orvane_jobs_running 1",
          "orvane_http_open_connections 5",
      }) {
    // The newlines on both sides make the whole line match, so that a value of 2 is not found in
    // 21.
    EXPECT_NE(text.find(std::string("\n") + want + "\n"), std::string::npos) << want;
  }
  EXPECT_EQ(text.find("made up"), std::string::npos);
}

TEST(ServerMetrics, ProcessFiguresComeFromProc) {
  const ProcessFigures p = ReadProcessFigures();
  EXPECT_GT(p.resident_bytes, 0);
  EXPECT_GE(p.open_fds, 3);  // standard input, output and error at least
  // CPU time is counted in ticks, so a short run may still show 0.
  EXPECT_GE(p.cpu_seconds, 0);
}

}  // namespace
}  // namespace orvane::metrics
