// The server binary under input built to kill it: JSON bodies nested far deeper than any real
// request, to every kind of route that reads JSON, and problems built to crash the solver. Each
// is refused with a clear answer while the server, and the job it runs meanwhile, carry on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "problems.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using testing::HasSubstr;

// `depth` times `open`, then `inner`, then `depth` times `close`: well-formed JSON.
std::string Nested(const std::string& open, const std::string& inner, const std::string& close,
                   int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

class Hostile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess({"--unsafe", "--enable-user-api", "--enable-anonymous-submit",
                                 "API.EnableV0API=true", "Tasks.NumWorkers=2"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpResponse Call(HttpRequest r) { return server_->Send(r); }

  static std::string AdminCookie() {
    HttpResponse r =
        Call({"POST",
              "/api/v1/login",
              {},
              nlohmann::json{{"Username", "admin"}, {"Password", AdminPassword()}}.dump()});
    EXPECT_EQ(r.status, 200) << server_->Output();
    std::string set = r.Header("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  static bool Alive() { return kill(server_->pid(), 0) == 0; }

  static ServerProcess* server_;
};
ServerProcess* Hostile::server_ = nullptr;

// 100,000 levels of arrays and of objects, to the log-in (read before any credentials), to the
// management routes of both groups and to the table endpoint, as an administrator so that
// every route gets as far as reading its body. A solve runs throughout and must survive.
TEST_F(Hostile, DeeplyNestedJsonBodiesAreRefused) {
  const std::string cookie = AdminCookie();
  ASSERT_FALSE(cookie.empty());
  std::string token = "";
  {
    HttpResponse r = Call({"POST",
                           "/api/v1/submit",
                           {{"Content-Type", "application/x-zelvik-lp"}},
                           MarketSplit(6, 50, 3)});
    ASSERT_EQ(r.status, 200) << server_->Output();
    token = r.body;
    ASSERT_EQ(Call({"GET", "/api/v1/solve-background?token=" + token, {}, ""}).status, 204);
  }

  const struct {
    std::string name;
    std::string body;
  } bodies[] = {
      {"arrays", Nested("[", "", "]", 100000)},
      {"objects", Nested("{\"a\":", "1", "}", 100000)},
      // Deep inside a member the route reads: the shape of a real request.
      {"objects under a member", "{\"Token\":" + Nested("{\"a\":", "1", "}", 100000) + "}"},
  };
  const char* routes[] = {
      "/api/v1/login",        "/api/v1/user/create", "/api/v1/user/update", "/api/v1/user/list",
      "/api/v1/token/create", "/api/v1/token/list",  "/api/v1/job/count",   "/api/v1/job/list",
      "/api/v1/job/info",     "/api/v1/job/stop",    "/api/v1/data",        "/users/api/jobs/list",
      "/users/api/data",
  };
  for (const auto& b : bodies) {
    for (const char* route : routes) {
      SCOPED_TRACE(std::string(route) + ", " + b.name);
      HttpResponse r =
          Call({"POST", route, {{"Content-Type", "application/json"}, {"Cookie", cookie}}, b.body});
      EXPECT_EQ(r.status, 400);
      ASSERT_TRUE(Alive()) << server_->Output();
    }
  }
  // A body nested as deep as a real one still reads.
  HttpResponse list = Call({"POST",
                            "/api/v1/job/list",
                            {{"Content-Type", "application/json"}, {"Cookie", cookie}},
                            R"({"Count": 10})"});
  EXPECT_EQ(list.status, 200) << list.body;

  // The job that ran throughout is still there and ends when asked.
  EXPECT_EQ(Call({"GET", "/api/v1/break?token=" + token, {}, ""}).status, 204);
  HttpResponse stopped;
  for (int i = 0; i < 3000; ++i) {
    stopped = Call({"GET", "/api/v1/solution?token=" + token, {{"Accept", "text/plain"}}, ""});
    if (stopped.status != 204) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");

  // And a new solve works.
  HttpResponse solve =
      Call({"POST",
            "/api/v1/submit+solve",
            {{"Content-Type", "application/x-zelvik-mps"}, {"Accept", "text/plain"}},
            TestData("netlib/afiro.mps")});
  EXPECT_EQ(solve.status, 200);
  EXPECT_THAT(solve.body, HasSubstr("Objective:   -464.7531"));
}

// Problems that crashed the solver's readers fail with the read code and a message; the server
// records that and solves the next problem as usual.
TEST_F(Hostile, MalformedProblemsFailWithTheReadCode) {
  const struct {
    std::string name;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"JSON problem nested 100,000 deep", "application/x-zelvik-json",
       Nested("[", "", "]", 100000)},
      {"LP name of 1 MB", "application/x-zelvik-lp",
       "Minimize\n obj: " + std::string(1 << 20, 'x') + "\nEnd\n"},
      {"MPS row name of 300 bytes", "application/x-zelvik-mps",
       "NAME T\nROWS\n N obj\n L " + std::string(300, 'r') + "\nCOLUMNS\n x obj 1\nENDATA\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Call({"POST",
                           "/api/v1/submit+solve",
                           {{"Content-Type", c.content_type}, {"Accept", "text/plain"}},
                           c.body});
    EXPECT_EQ(r.Header("X-Zelvik-Res-Code"), "ZVX_RES_ERR_READ") << r.status << " " << r.body;
    EXPECT_FALSE(r.body.empty());
    ASSERT_TRUE(Alive()) << server_->Output();
  }
  HttpResponse solve =
      Call({"POST",
            "/api/v1/submit+solve",
            {{"Content-Type", "application/x-zelvik-lp"}, {"Accept", "text/plain"}},
            TestData("own/own_mip.lp")});
  EXPECT_EQ(solve.status, 200);
  EXPECT_THAT(solve.body, HasSubstr("Objective:   -6"));
}

}  // namespace
}  // namespace orvane::e2e
