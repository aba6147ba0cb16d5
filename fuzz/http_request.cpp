// Whole requests through the real connection loop on loopback: the input is sent as it is
// (one or more pipelined requests, heads and bodies, chunked or not), the sending side is then
// closed, and the answer is read to the server's end. The routes read what requests carry:
// query and cookie values, headers, bound JSON and query fields, bodies read whole, in pieces
// and into a file, a streamed answer, a file with validators and ranges, cross-origin checks.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/bind.h"
#include "http/http.h"
#include "http/middleware.h"
#include "http/static_files.h"
#include "http/testing.h"

namespace orvane::fuzz {
namespace {

using namespace std::chrono_literals;

void Echo(http::Context& c) {
  std::string out = c.req.Method() + " " + c.req.Path() + " " + c.req.ClientIP() + "\n";
  for (const auto& key : {"a", "b", "token", ""}) {
    for (const std::string& v : c.req.QueryValues(key)) out += v + "\n";
  }
  for (const auto& name : {"s", "session", ""}) out += c.req.Cookie(name).value_or("-") + "\n";
  for (const http::HeaderField& h : c.req.Headers()) out += h.name + ": " + h.value + "\n";
  out += c.req.Header("Content-Type") + c.req.Host();
  Result<std::string> body = c.req.ReadAll(c.req.BodyLimit());
  if (!body) {
    c.AbortWithStatus(body.error().Is(http::BodyTooLarge) ? 413 : 400);
    return;
  }
  c.SetHeader("X-Echo", c.req.Header("X-Echo"));
  c.SetCookie({.name = c.req.Query("name").value_or("n"), .value = *body, .path = c.req.Path()});
  c.String(200, out + *body);
}

void BindAll(http::Context& c, bool json) {
  std::string s;
  int64_t i = 0;
  int32_t i32 = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> vs;
  std::vector<int64_t> vi;
  bool ok = json ? http::BindJSON(c,
                                  {{"S", &s},
                                   {"I", &i},
                                   {"I32", &i32},
                                   {"B", &b},
                                   {"D", &d},
                                   {"VS", &vs},
                                   {"VI", &vi}},
                                  256)
                 : http::BindQuery(c, {{"s", &s, true},
                                       {"i", &i},
                                       {"i32", &i32},
                                       {"b", &b},
                                       {"d", &d},
                                       {"vs", &vs},
                                       {"vi", &vi}});
  if (!ok) return;
  http::JSONText(c, 200, "{\"S\":\"" + std::to_string(s.size()) + "\"}");
}

void ReadPieces(http::Context& c) {
  char buf[7];
  uint64_t total = 0;
  while (true) {
    Result<size_t> n = c.req.Read(buf, sizeof buf);
    if (!n) {
      c.AbortWithStatus(n.error().Is(http::BodyTooLarge) ? 413 : 400);
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  c.String(200, std::to_string(total));
}

void CopyToFile(http::Context& c) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Result<uint64_t> n = c.req.CopyTo(fd);
  ::close(fd);
  if (!n) {
    c.AbortWithStatus(n.error().Is(http::BodyTooLarge) ? 413 : 400);
    return;
  }
  c.String(200, std::to_string(*n));
}

void Stream(http::Context& c) {
  int64_t n = 0;
  if (!http::BindQuery(c, {{"n", &n}})) return;
  http::ResponseWriter& w = c.Writer();
  c.SetHeader("Content-Type", "text/plain");
  for (int64_t k = 0; k < std::min<int64_t>(n, 50); ++k) {
    if (!w.Write(std::string(100, static_cast<char>('a' + k % 26)))) return;
    if (k % 7 == 0 && !w.Flush()) return;
  }
}

struct Fixture {
  Fixture() {
    char dir_template[] = "/tmp/orvane-fuzz-http-XXXXXX";
    dir = ::mkdtemp(dir_template);
    file = dir + "/page.html";
    std::ofstream(file) << std::string(1000, 'x');

    router.Use(http::Recovery({.on_failure = [](http::Context&, std::string_view what) {
      std::fprintf(stderr, "a handler threw: %.*s\n", static_cast<int>(what.size()), what.data());
      std::abort();
    }}));
    router.GET("/echo", {Echo});
    router.POST("/echo", {Echo});
    router.PUT("/echo", {Echo}, {.body_limit = 64});
    router.GET("/query", {[](http::Context& c) { BindAll(c, false); }});
    router.POST("/json", {[](http::Context& c) { BindAll(c, true); }});
    router.POST("/pieces", {ReadPieces}, {.body_limit = 100});
    router.POST("/copy", {CopyToFile});
    router.GET("/stream", {Stream});
    router.HEAD("/stream", {Stream});
    router.GET("/file", {[this](http::Context& c) {
                 if (!http::SendFile(c, file, "text/html")) c.AbortWithStatus(404);
               }});
    http::RouteGroup api = router.Group("/api");
    api.Use(http::Cors({.allow_origins = {"https://a.example", "https://*.b.example"},
                        .allow_methods = {"GET", "POST"},
                        .allow_headers = {"X-Echo"},
                        .allow_credentials = true,
                        .max_age = 60s}));
    api.GET("/echo", {Echo});
    api.POST("/echo", {Echo});

    http::ServerOptions opts;
    opts.header_timeout = opts.body_timeout = opts.idle_timeout = opts.write_timeout = 2s;
    opts.linger_timeout = 200ms;
    opts.reap_interval = 20ms;
    opts.header_limit = 8 * 1024;
    opts.max_header_count = 32;
    opts.body_limit = 4096;
    opts.max_conns_per_client = 0;
    opts.trusted_proxies = {"127.0.0.1", "::1/128", "10.0.0.0/8"};
    server = std::make_unique<http::testing::TestServer>(router, std::move(opts));
  }

  std::string dir;
  std::string file;
  http::Router router;
  std::unique_ptr<http::testing::TestServer> server;
};

// Everything the server sends until it closes; the server must close once the client has sent
// all it will (every deadline here is a few seconds).
std::string Exchange(uint16_t port, std::string_view input) {
  // A connection the machine cannot open now (its ports all waiting to close after a long run)
  // says nothing about the server: that input is passed over.
  std::optional<http::testing::RawClient> opened;
  try {
    opened.emplace(port);
  } catch (const std::exception&) {
    return "";
  }
  http::testing::RawClient& client = *opened;
  int fd = client.fd();
  while (!input.empty()) {
    ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early, after an error answer
    input.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    Check(std::chrono::steady_clock::now() < deadline,
          "the server closes a connection whose client has finished");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::fuzz;
  static Fixture* fixture = new Fixture();  // shared by every input; never torn down
  std::string answer = Exchange(fixture->server->port(), Text(data, size));
  Check(answer.empty() || answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "),
        "the server answers with an HTTP status line");
  return 0;
}
