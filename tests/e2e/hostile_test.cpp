// The server binary under input built to kill it: JSON bodies nested far deeper than any real
// request, to every kind of route that reads JSON, problems built to crash the solver, bodies
// that trickle in and one client holding connections. Each is refused with a clear answer while
// the server, and the job it runs meanwhile, carry on.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

// A loopback connection that the test writes to at its own pace.
class SlowClient {
 public:
  explicit SlowClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~SlowClient() { ::close(fd_); }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  // False when the server closed or reset the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the server has answered (or closed) already.
  bool Answered() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // What the server sends until it closes the connection (at most timeout_ms of silence).
  std::string ReadUntilClosed(int timeout_ms = 60000) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

class Hostile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The solve that runs throughout a test must outlast the test on a slow, loaded machine:
    // the configuration's one-minute hard limit would end it first.
    server_ = new ServerProcess({"--unsafe", "--enable-user-api", "--enable-anonymous-submit",
                                 "API.EnableV0API=true", "Tasks.NumWorkers=2",
                                 "Tasks.SolveTimeout=10m", "Http.TrustedProxies=127.0.0.1"});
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

// An upload that trickles in far below the server's minimum rate is cut off with 400 and the
// connection closed, and the server serves on.
TEST_F(Hostile, TricklingUploadIsCutOff) {
  SlowClient c(server_->port());
  ASSERT_TRUE(
      c.Send("POST /api/v1/submit HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-zelvik-lp\r\n"
             "Content-Length: 100000\r\n\r\nMinimize\n"));
  // Far longer than the rate allows, far shorter than the longest single wait for bytes.
  for (int i = 0; i < 120 && !c.Answered(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (!c.Send(" ")) break;
  }
  ASSERT_TRUE(c.Answered()) << "still reading a body that trickles";
  std::string answer = c.ReadUntilClosed();
  ASSERT_FALSE(answer.empty()) << server_->Output();
  EXPECT_EQ(ParseResponse(answer).status, 400);
  EXPECT_EQ(Call({"GET", "/api/v1/version", {}, ""}).status, 200);
}

// All clients reach the server through a proxy on loopback (trusted by the suite): one client
// holding its whole share of connections leaves the others served.
TEST_F(Hostile, OneClientBehindTheProxyCannotTakeEveryConnection) {
  constexpr size_t kCap = 64;  // the server's default per client
  // Log-ins whose bodies never end, each fed enough to stay above the minimum rate; one more
  // than the client may hold, so one of them (whichever head the server reads last) is refused.
  std::vector<std::unique_ptr<SlowClient>> held;
  for (size_t i = 0; i <= kCap; ++i) {
    held.push_back(std::make_unique<SlowClient>(server_->port()));
    ASSERT_TRUE(held.back()->Send(
        "POST /api/v1/login HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 198.51.100.7\r\n"
        "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{"));
  }
  auto answered = [&] {
    return std::find_if(held.begin(), held.end(), [](auto& c) { return c->Answered(); });
  };
  auto feed = [&] {
    for (auto& c : held) ASSERT_TRUE(c->Send(std::string(256, ' ')));
  };
  for (int i = 0; i < 200 && answered() == held.end(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (answered() == held.end()) feed();
  }
  auto refused = answered();
  ASSERT_NE(refused, held.end());
  HttpResponse r = ParseResponse((*refused)->ReadUntilClosed());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "5");
  held.erase(refused);
  ASSERT_EQ(held.size(), kCap);

  const struct {
    std::string client;
    int status;
  } cases[] = {{"198.51.100.7", 503}, {"198.51.100.8", 200}, {"2001:db8::8", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    feed();
    EXPECT_EQ(Call({"GET", "/api/v1/version", {{"X-Forwarded-For", c.client}}, ""}).status,
              c.status);
  }
  EXPECT_EQ(answered(), held.end());  // the held requests are still being read
  held.clear();
  ASSERT_TRUE(Alive()) << server_->Output();
}

}  // namespace
}  // namespace orvane::e2e
