// GET /metrics on the real server: who may scrape it, that the job, request and statement
// figures move with what the server did, and that Prometheus's own checker accepts the text.
//
// The checker (promtool, Debian's package prometheus) is the one ORVANE_TEST_PROMTOOL names;
// the test command sets it, so that there a missing checker fails the test. Run by hand
// without the variable, the test looks for promtool on the PATH and skips that check without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"
#include "problems.h"
#include "run.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using json = nlohmann::json;

constexpr const char* kMps = "application/x-zelvik-mps";

// Every sample of a scrape: the series ("name{labels}") to its value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// The value of a series, 0 when the scrape does not show it (a family's labels not seen yet).
double Value(const std::map<std::string, double>& samples, const std::string& series) {
  auto it = samples.find(series);
  return it == samples.end() ? 0 : it->second;
}

// The checker to run: the variable's program, else promtool on the PATH; "" for none.
std::string Promtool() {
  if (const char* named = std::getenv("ORVANE_TEST_PROMTOOL")) return named;
  RunResult which = RunProgram({"/bin/sh", "-c", "command -v promtool"});
  if (which.status != 0) return "";
  std::string path = which.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

class Metrics : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess({"--unsafe", "--enable-user-api", "Http.EnableMetrics=true"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!token_.empty()) return;
    HttpResponse login =
        server_->Send({"POST",
                       "/api/v1/login",
                       {},
                       json{{"Username", "admin"}, {"Password", AdminPassword()}}.dump()});
    ASSERT_EQ(login.status, 200) << server_->Output();
    const std::string set = login.Header("Set-Cookie");
    const std::string cookie = set.substr(0, set.find(';'));
    HttpResponse granted = server_->Send(
        {"POST",
         "/api/v1/user/update",
         {{"Cookie", cookie}},
         json{{"Userid", "admin"}, {"Permissions", {"submit", "use-api", "use-tokens"}}}.dump()});
    ASSERT_EQ(granted.status, 200) << granted.body;
    // A scraper's token carries the API right only.
    HttpResponse made =
        server_->Send({"POST",
                       "/api/v1/token/create",
                       {{"Cookie", cookie}},
                       json{{"Expires", 3600}, {"Permissions", {"use-api"}}}.dump()});
    ASSERT_EQ(made.status, 200) << made.body;
    scrape_token_ = json::parse(made.body).value("Name", "");
    made = server_->Send({"POST",
                          "/api/v1/token/create",
                          {{"Cookie", cookie}},
                          json{{"Expires", 3600}, {"Permissions", {"submit", "use-api"}}}.dump()});
    ASSERT_EQ(made.status, 200) << made.body;
    token_ = json::parse(made.body).value("Name", "");
  }

  static HttpResponse Scrape(std::vector<std::pair<std::string, std::string>> headers) {
    return server_->Send({"GET", "/metrics", std::move(headers), ""});
  }
  static std::string ScrapeText() {
    HttpResponse r = Scrape({{"Authorization", "Bearer " + scrape_token_}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  static HttpResponse SubmitAndSolve(const std::string& type, const std::string& body) {
    return server_->Send({"POST",
                          "/api/v1/submit+solve",
                          {{"Content-Type", type}, {"X-Zelvik-Access-Token", token_}},
                          body});
  }

  inline static ServerProcess* server_ = nullptr;
  inline static std::string token_;         // submits
  inline static std::string scrape_token_;  // the API right only
};

TEST_F(Metrics, OnlyAccountsWithTheApiRightMayScrape) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, 401},
      {"unknown token", {{"X-Zelvik-Access-Token", std::string(32, '0')}}, 401},
      {"unknown bearer", {{"Authorization", "Bearer " + std::string(32, '0')}}, 401},
      {"basic credentials", {{"Authorization", "Basic YWRtaW46YWRtaW4="}}, 401},
      {"token header", {{"X-Zelvik-Access-Token", scrape_token_}}, 200},
      {"bearer", {{"Authorization", "Bearer " + scrape_token_}}, 200},
      {"bearer in lower case", {{"Authorization", "bearer " + scrape_token_}}, 200},
  };
  for (const Case& c : cases) {
    HttpResponse r = Scrape(c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (r.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << c.name;
      EXPECT_THAT(r.body, testing::HasSubstr("# TYPE orvane_jobs_submitted_total counter"));
    } else {
      EXPECT_THAT(r.body, testing::Not(testing::HasSubstr("orvane_"))) << c.name;
    }
  }
  // The bearer form is the scraper's alone: the API's own routes keep their header.
  EXPECT_EQ(
      server_->Send({"GET", "/api/v1/stats", {{"Authorization", "Bearer " + scrape_token_}}, ""})
          .status,
      401);
  EXPECT_EQ(server_->Send({"GET", "/api/v1/stats", {{"X-Zelvik-Access-Token", scrape_token_}}, ""})
                .status,
            200);
}

TEST_F(Metrics, CountersFollowJobsRequestsAndStatements) {
  const auto before = Samples(ScrapeText());

  HttpResponse solved = SubmitAndSolve(kMps, TestData("netlib/afiro.mps"));
  ASSERT_EQ(solved.status, 200) << solved.body;
  HttpResponse unreadable = SubmitAndSolve(kMps, "this is no problem file\n");
  ASSERT_EQ(unreadable.status, 200) << unreadable.body;
  // Refused before a job exists: no submission counts.
  HttpResponse refused = SubmitAndSolve("application/x-no-such-format", "x");
  ASSERT_GE(refused.status, 400);
  ASSERT_LT(refused.status, 500);
  HttpResponse deleted =
      server_->Send({"POST",
                     "/api/v1/job/delete",
                     {{"X-Zelvik-Access-Token", token_}},
                     json{{"Token", unreadable.Header("X-Zelvik-Token")}}.dump()});
  ASSERT_EQ(deleted.status, 204) << deleted.body;

  const std::string text = ScrapeText();
  const auto after = Samples(text);
  auto moved = [&](const std::string& series) {
    return Value(after, series) - Value(before, series);
  };
  EXPECT_EQ(moved("orvane_jobs_submitted_total"), 2) << text;
  EXPECT_EQ(moved(R"(orvane_jobs_completed_total{response="ZVX_RES_OK",termination="ZVX_RES_OK"})"),
            1)
      << text;
  EXPECT_EQ(moved(R"(orvane_jobs_completed_total{response="ZVX_RES_ERR_READ",termination="none"})"),
            1)
      << text;
  EXPECT_EQ(moved("orvane_jobs_removed_total"), 1);
  EXPECT_EQ(moved("orvane_job_solve_duration_seconds_count"), 2);
  EXPECT_EQ(moved("orvane_job_queue_wait_seconds_count"), 2);
  EXPECT_EQ(moved(R"(orvane_job_queue_wait_seconds_bucket{le="+Inf"})"), 2);
  EXPECT_EQ(Value(after, "orvane_jobs_queued"), 0);
  EXPECT_EQ(Value(after, "orvane_jobs_running"), 0);
  // The scrape before this one, the solves and the delete; the refusal.
  EXPECT_GE(moved(R"(orvane_http_requests_total{group="metrics",class="2xx"})"), 1);
  EXPECT_EQ(moved(R"(orvane_http_requests_total{group="api_v1",class="2xx"})"), 3);
  EXPECT_EQ(moved(R"(orvane_http_requests_total{group="api_v1",class="4xx"})"), 1);
  EXPECT_GT(moved("orvane_db_statement_duration_seconds_count"), 0);
  // Figures of the moment: the scrape's own connection is open.
  EXPECT_GE(Value(after, "orvane_http_open_connections"), 1);
  EXPECT_GT(Value(after, "orvane_process_resident_memory_bytes"), 0);
  EXPECT_GT(Value(after, "orvane_process_open_fds"), 0);
  EXPECT_GT(Value(after, "orvane_process_cpu_seconds_total"), 0);
}

TEST_F(Metrics, PrometheusAcceptsTheText) {
  const std::string promtool = Promtool();
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool not installed (Debian's package prometheus; the test command "
                    "requires it)";
  }
  // Job outcomes in the scrape, so that the labelled families are checked too.
  ASSERT_EQ(SubmitAndSolve(kMps, TestData("netlib/afiro.mps")).status, 200);
  const std::string text = ScrapeText();
  RunResult check = RunProgram({promtool, "check", "metrics"}, {}, text);
  EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << text;
  EXPECT_EQ(check.out + check.err, "") << text;
}

TEST(MetricsOff, NoRouteWithoutTheSetting) {
  ServerProcess server({"--unsafe", "--enable-user-api"});
  HttpResponse r = server.Send({"GET", "/metrics", {}, ""});
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace orvane::e2e
