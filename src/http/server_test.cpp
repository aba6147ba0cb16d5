// The connection loop against hostile and unusual clients, over real loopback sockets.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "http/http.h"
#include "http/middleware.h"
#include "http/testing.h"

namespace orvane::http {
namespace {

using testing::Get;
using testing::RawClient;
using testing::Response;
using testing::TestServer;
using namespace std::chrono_literals;

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string Chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string_view p = body.substr(i, piece);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", p.size());
    out += hex;
    out += p;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upload_path_ = std::filesystem::temp_directory_path() /
                   ("http_upload_" + std::to_string(::getpid()) + ".bin");
    router_.Use(Recovery());
    router_.GET("/hello", {[](Context& c) { c.String(200, "hello"); }});
    router_.GET("/echo-header", {[](Context& c) { c.String(200, c.req.Header("X-Test")); }});
    router_.POST("/upload", {[this](Context& c) {
                   int fd = ::open(upload_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                   Result<uint64_t> n = c.req.CopyTo(fd);
                   ::close(fd);
                   if (!n) {
                     c.String(400, n.error().text());
                     return;
                   }
                   c.String(200, std::to_string(*n));
                 }},
                 {.body_limit = 64 << 20});
    router_.POST("/small", {[](Context& c) {
                   Result<std::string> b = c.req.ReadAll(UINT64_MAX);
                   if (!b) {
                     c.String(500, "read failed");
                     return;
                   }
                   c.String(200, *b);
                 }},
                 {.body_limit = 1000});
    router_.POST("/ignore-body", {[](Context& c) { c.String(401, "no"); }});
    router_.GET("/stream", {[](Context& c) {
                  c.SetHeader("Content-Type", "text/plain");
                  for (int i = 0; i < 50; ++i) {
                    ASSERT_TRUE(c.Writer().Write("line " + std::to_string(i) + "\n"));
                    if (i % 10 == 0) {
                      ASSERT_TRUE(c.Writer().Flush());
                    }
                  }
                }});
    router_.GET("/stream-late-header", {[](Context& c) {
                  c.Status(200);
                  c.SetHeader("X-Offset", "42");  // set before the first bytes go out
                  ASSERT_TRUE(c.Writer().Write("abc"));
                }});
    router_.GET("/panic", {[](Context&) -> void { throw std::runtime_error("boom"); }});
    router_.GET("/slow", {[this](Context& c) {
                  entered_.set_value();
                  release_.get_future().wait();
                  c.String(200, "done");
                }});
    router_.GET("/watch", {[this](Context& c) {
                  entered_.set_value();
                  while (!c.ClientGone()) std::this_thread::sleep_for(5ms);
                  noticed_gone_.set_value();
                }});
    router_.HEAD("/head", {[](Context& c) { c.String(200, "twelve bytes"); }});
  }
  void TearDown() override { std::filesystem::remove(upload_path_); }

  ServerOptions Options() {
    ServerOptions o;
    o.header_timeout = 1s;
    o.idle_timeout = 10s;
    o.linger_timeout = 1s;
    o.reap_interval = 20ms;
    o.header_limit = 16 * 1024;
    return o;
  }

  Router router_;
  std::filesystem::path upload_path_;
  std::promise<void> entered_, release_, noticed_gone_;
};

TEST_F(ServerTest, PlainRequestsAndUnknownRoutes) {
  TestServer s(router_, Options());
  RawClient c(s.port());
  std::optional<Response> r = c.Roundtrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");

  r = c.Roundtrip(Get("/nothing-here"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found");

  // A method without a route for that path is an unmatched request too.
  r = c.Roundtrip("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  r = c.Roundtrip("HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-length"), "12");
  // No body followed the HEAD answer: the next response starts right away.
  r = c.Roundtrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// Reads one response as raw text: the head (status line and header lines, each ending in
// CRLF), where a Date of the current time (from not_before to now) reads "Date: *", then the
// body by its Content-Length (none when the response has no such header, or answers a HEAD
// request).
struct RawResponse {
  std::string head;
  std::string body;
};
std::optional<RawResponse> ReadRaw(RawClient& c, std::time_t not_before, bool head = false) {
  RawResponse r;
  size_t length = 0;
  for (;;) {
    std::optional<std::string> l = c.Line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    std::tm tm{};
    const char* end = l->starts_with("Date: ")
                          ? strptime(l->c_str() + 6, "%a, %d %b %Y %H:%M:%S GMT", &tm)
                          : nullptr;
    if (end != nullptr && *end == '\0' && timegm(&tm) >= not_before &&
        timegm(&tm) <= std::time(nullptr)) {
      *l = "Date: *";
    }
    if (l->starts_with("Content-Length: ")) length = std::stoul(l->substr(16));
    r.head += *l + "\r\n";
  }
  std::optional<std::string> body = c.Bytes(head ? 0 : length);
  if (!body) return std::nullopt;
  r.body = *body;
  return r;
}

TEST_F(ServerTest, WholeResponsesHaveAnExactHead) {
  router_.GET("/no-content", {[](Context& c) { c.Status(204); }});
  router_.GET("/teapot", {[](Context& c) { c.String(299, "odd"); }});
  router_.GET("/headers", {[](Context& c) {
                c.AddHeader("Set-Cookie", "a=1");
                c.SetHeader("x-lower", "kept as written");
                c.AddHeader("Set-Cookie", "b=2");
                c.SetHeader("X-Pad", " \t padded \t ");
                c.String(200, "h");
              }});
  router_.GET("/padded", {[](Context& c) {
                c.SetHeader("X-Pad", "\t padded value ");
                c.Status(304);
              }});
  router_.GET("/own-date", {[](Context& c) {
                c.SetHeader("Date", "Sat, 01 Jan 2000 00:00:00 GMT");
                c.String(200, "d");
              }});
  router_.GET("/own-length", {[](Context& c) {
                c.SetHeader("Content-Length", "999");
                c.String(200, "four");
              }});
  router_.GET("/own-connection", {[](Context& c) {
                c.SetHeader("Connection", "close");
                c.String(200, "c");
              }});
  router_.GET("/big", {[](Context& c) { c.String(200, std::string(100000, 'x')); }});
  const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string request;
    std::string head;
    std::string body;
  };
  const Case cases[] = {
      {Get("/hello"), "HTTP/1.1 200 OK\r\n" + kText + "Date: *\r\nContent-Length: 5\r\n", "hello"},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + kText + "Date: *\r\nContent-Length: 5\r\nConnection: keep-alive\r\n",
       "hello"},
      {Get("/nothing-here"),
       "HTTP/1.1 404 Not Found\r\n" + kText + "Date: *\r\nContent-Length: 18\r\n",
       "404 page not found"},
      {Get("/no-content"), "HTTP/1.1 204 No Content\r\nDate: *\r\n", ""},
      {Get("/teapot"),
       "HTTP/1.1 299 <unknown-status>\r\n" + kText + "Date: *\r\nContent-Length: 3\r\n", "odd"},
      {Get("/headers"),
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nx-lower: kept as written\r\n"
       "X-Pad: padded\r\n" +
           kText + "Date: *\r\nContent-Length: 1\r\n",
       "h"},
      {Get("/padded"), "HTTP/1.1 304 Not Modified\r\nX-Pad: padded value\r\nDate: *\r\n", ""},
      {Get("/own-date"),
       "HTTP/1.1 200 OK\r\nDate: Sat, 01 Jan 2000 00:00:00 GMT\r\n" + kText +
           "Content-Length: 1\r\n",
       "d"},
      {Get("/own-length"), "HTTP/1.1 200 OK\r\n" + kText + "Date: *\r\nContent-Length: 4\r\n",
       "four"},
      // The connection's own keep-alive decision wins over the handler's header.
      {Get("/own-connection"), "HTTP/1.1 200 OK\r\n" + kText + "Date: *\r\nContent-Length: 1\r\n",
       "c"},
      {"HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kText + "Date: *\r\nContent-Length: 12\r\n", ""},
      {Get("/big"), "HTTP/1.1 200 OK\r\n" + kText + "Date: *\r\nContent-Length: 100000\r\n",
       std::string(100000, 'x')},
      {Get("/hello", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\n" + kText + "Date: *\r\nContent-Length: 5\r\nConnection: close\r\n",
       "hello"},
  };
  TestServer s(router_, Options());
  RawClient c(s.port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    if (!c.Send(k.request)) FAIL() << "connection lost";
    std::optional<RawResponse> r = ReadRaw(c, std::time(nullptr), k.request.starts_with("HEAD"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head, k.head);
    EXPECT_TRUE(r->body == k.body) << r->body.substr(0, 100);
  }
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServerTest, DateFollowsTheClockOnAKeptAliveConnection) {
  TestServer s(router_, Options());
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/hello")));
  std::optional<RawResponse> r = ReadRaw(c, std::time(nullptr));
  ASSERT_TRUE(r);
  EXPECT_NE(r->head.find("Date: *\r\n"), std::string::npos) << r->head;
  // The next request in a later second must not get the earlier second's date.
  std::time_t first = std::time(nullptr);
  while (std::time(nullptr) == first) std::this_thread::sleep_for(10ms);
  std::time_t later = std::time(nullptr);
  ASSERT_TRUE(c.Send(Get("/hello")));
  r = ReadRaw(c, later);
  ASSERT_TRUE(r);
  EXPECT_NE(r->head.find("Date: *\r\n"), std::string::npos) << r->head;
}

TEST_F(ServerTest, MalformedFramingIsRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"length and chunked",
       "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"two different lengths",
       "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400},
      {"unknown coding", "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxx",
       400},
      {"coding before chunked",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", 400},
      {"broken escape in path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"length above the route limit",
       "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", 413},
  };
  TestServer s(router_, Options());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.port());
    std::optional<Response> r = c.Roundtrip(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
}

TEST_F(ServerTest, OversizedHeadersGet431WithFlatMemory) {
  TestServer s(router_, Options());
  {
    // 10,000 header lines.
    RawClient c(s.port());
    std::string req = "GET /hello HTTP/1.1\r\nHost: t\r\n";
    for (int i = 0; i < 10000; ++i) req += "X-H" + std::to_string(i) + ": v\r\n";
    req += "\r\n";
    std::thread sender([&] { c.Send(req); });
    std::optional<Response> r = c.Read();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  {
    // One header line of 300 MB without a line end: the server must not buffer it.
    long before = RssKiB();
    RawClient c(s.port());
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      std::string start = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Long: ";
      if (!c.Send(start)) return;
      std::string block(1 << 20, 'a');
      for (int i = 0; i < 300 && !stop; ++i) {
        if (!c.Send(block)) return;
      }
    });
    std::optional<Response> r = c.Read();
    stop = true;
    ::shutdown(c.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_LT(RssKiB() - before, 32 * 1024);
  }
  // And the server still serves.
  RawClient c(s.port());
  std::optional<Response> r = c.Roundtrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ChunkedBodyPastTheLimitGets413) {
  TestServer s(router_, Options());
  RawClient c(s.port());
  std::string body(5000, 'x');
  std::optional<Response> r = c.Roundtrip(
      "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 700));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(c.ClosedByServer());

  // Within the limit the same request is served.
  RawClient c2(s.port());
  r = c2.Roundtrip("POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   Chunked(std::string(900, 'y'), 100));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(900, 'y'));
}

TEST_F(ServerTest, LingeringCloseEndsWhenTheClientFinishes) {
  // A long linger would hold the connection for a minute if end of input did not end it.
  ServerOptions o = Options();
  o.linger_timeout = 60s;
  TestServer s(router_, o);
  RawClient c(s.port());
  std::optional<Response> r =
      c.Roundtrip("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServerTest, StalledBodyFailsTheRead) {
  ServerOptions o = Options();
  o.body_timeout = 300ms;
  TestServer s(router_, o);
  RawClient c(s.port());
  std::optional<Response> r =
      c.Roundtrip("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("request body"), std::string::npos) << r->body;
  EXPECT_TRUE(c.ClosedByServer());
}

// Bodies that could hold a connection for ever: too slow, too long in all, or framed so that
// the parser would wait for a line end that never comes. Each fails the read (the handler
// answers 400 with the error) and the connection is closed; the deadlines that are not under
// test are far longer than the client's own wait, so only the limit under test can answer.
TEST_F(ServerTest, SlowAndBrokenBodiesFailTheRead) {
  // Reads a little, then works for longer than the rate window before reading the rest.
  router_.POST("/pausing-reader", {[](Context& c) {
                 char first[10];
                 Result<size_t> n = c.req.Read(first, sizeof first);
                 std::this_thread::sleep_for(600ms);
                 Result<std::string> rest = c.req.ReadAll(UINT64_MAX);
                 if (!n || !rest) {
                   c.String(400, !n ? n.error().text() : rest.error().text());
                   return;
                 }
                 c.String(200, std::to_string(*n + rest->size()));
               }});
  const std::string kChunkedHead =
      "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string kLengthHead =
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    const char* name;
    uint64_t min_rate;
    std::chrono::milliseconds total;
    std::string request;
    std::string trickle;  // sent every 50 ms after the request until the answer comes
    int status;
    std::string answer;  // a part of the answer's body
  };
  const Case cases[] = {
      {"trickle below the minimum rate", 2000, 60s, kLengthHead + "0123456789", "x", 400,
       "too slowly"},
      {"chunked trickle below the minimum rate", 2000, 60s, kChunkedHead + "1\r\na\r\n",
       "1\r\nb\r\n", 400, "too slowly"},
      // 4,000 bytes/s is well above the rate; only the total deadline ends it.
      {"steady body past the total deadline", 2000, 800ms, kLengthHead, std::string(200, 'y'), 400,
       "took too long"},
      {"chunk-size lines ending in bare LF", 0, 60s, kChunkedHead + "5\nhello\n0\n\n", "", 400,
       "bare LF"},
      {"trailer ending in bare LF", 0, 60s, kChunkedHead + "5\r\nhello\r\n0\r\nX-Sum: 1\n\n", "",
       400, "bare LF"},
      {"chunk line that never ends", 0, 60s, kChunkedHead + "5;ext=" + std::string(10000, 'e'), "",
       400, "chunk line too long"},
      {"trailer section without end", 0, 60s,
       kChunkedHead + "5\r\nhello\r\n0\r\n" + std::string(2000, 'X') + ": 1\r\n" +
           std::string(2000, 'Y') + ": 2\r\n",
       "X-More: 3\r\n", 400, "chunk trailer too large"},
      // Time the handler spends between reads is not the client's.
      {"handler pausing longer than the window", 2000, 60s,
       "POST /pausing-reader HTTP/1.1\r\nHost: t\r\nContent-Length: 500\r\n\r\n" +
           std::string(500, 'z'),
       "", 200, "500"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o = Options();
    o.header_limit = 4096;
    o.body_timeout = 60s;
    o.body_min_rate = tc.min_rate;
    o.body_rate_window = 300ms;
    o.body_total_timeout = tc.total;
    TestServer s(router_, o);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(tc.request));
    std::atomic<bool> answered{false};
    std::thread trickler([&] {
      for (int i = 0; i < 400 && !tc.trickle.empty() && !answered; ++i) {
        std::this_thread::sleep_for(50ms);
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 || !c.Send(tc.trickle)) return;
      }
    });
    std::optional<Response> r = c.Read();
    answered = true;
    trickler.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_NE(r->body.find(tc.answer), std::string::npos) << r->body;
    if (tc.status != 200) {
      EXPECT_TRUE(c.ClosedByServer());
    }
  }
}

TEST_F(ServerTest, UploadsStreamIntoAFile) {
  // A minimum rate and a total deadline far tighter than the defaults do not hinder a client
  // that sends at full speed.
  ServerOptions o = Options();
  o.body_min_rate = 64 * 1024;
  o.body_rate_window = 300ms;
  o.body_total_timeout = 20s;
  TestServer s(router_, o);
  std::string body;
  for (int i = 0; i < 3 << 20; ++i) body += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"content length", "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      Chunked(body, 100000)},
  };
  RawClient c(s.port());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(upload_path_);
    std::optional<Response> r;
    std::thread sender([&] { c.Send(tc.request); });
    r = c.Read();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(body.size()));
    std::ifstream f(upload_path_, std::ios::binary);
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_TRUE(got.str() == body);
  }
}

TEST_F(ServerTest, ExpectContinueGetsTheGoAheadOnlyWhenTheBodyIsRead) {
  TestServer s(router_, Options());
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(
      "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::optional<std::string> line = c.Line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.Line());  // the blank line ending the interim answer
  std::optional<Response> r = c.Roundtrip("hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");

  // A handler that never reads: no go-ahead, the answer comes at once.
  RawClient c2(s.port());
  r = c2.Roundtrip(
      "POST /ignore-body HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(ServerTest, UnreadBodiesAreSkippedOnKeptAliveConnections) {
  TestServer s(router_, Options());
  RawClient c(s.port());
  std::optional<Response> r =
      c.Roundtrip("POST /ignore-body HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = c.Roundtrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s(router_, Options());
  RawClient c(s.port());
  std::string all;
  for (int i = 0; i < 20; ++i) all += Get("/echo-header", "X-Test: n" + std::to_string(i) + "\r\n");
  ASSERT_TRUE(c.Send(all));
  for (int i = 0; i < 20; ++i) {
    std::optional<Response> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "n" + std::to_string(i));
  }
}

TEST_F(ServerTest, EncodedLineBreaksInHeadersStayLiteral) {
  TestServer s(router_, Options());
  RawClient c(s.port());
  std::optional<Response> r = c.Roundtrip(Get("/echo-header", "X-Test: a%0D%0AInjected: 1\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a%0D%0AInjected: 1");
  EXPECT_EQ(r->Header("injected"), "");
}

TEST_F(ServerTest, SlowHeaderClientIsCutOffWhileOthersAreServed) {
  TestServer s(router_, Options());
  RawClient slow(s.port());
  ASSERT_TRUE(slow.Send("G"));
  // Another client is served while the slow one dawdles.
  RawClient other(s.port());
  std::optional<Response> r = other.Roundtrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // One byte every 50 ms never completes the header before its deadline.
  const std::string rest = "ET /hello HTTP/1.1\r\nHost: t\r\nX-Padding: ";
  bool cut = false;
  for (int i = 0; i < 400 && !cut; ++i) {
    std::this_thread::sleep_for(50ms);
    cut = !slow.Send(i < static_cast<int>(rest.size()) ? rest.substr(i, 1) : "x");
    pollfd p{slow.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) cut = true;
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(slow.ClosedByServer());
}

TEST_F(ServerTest, FailuresBecome500AndServingGoesOn) {
  TestServer s(router_, Options());
  RawClient c(s.port());
  std::optional<Response> r = c.Roundtrip(Get("/panic"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  r = c.Roundtrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, FailureWithoutRecoveryMiddlewareStillAnswers500) {
  Router bare;
  bare.GET("/panic", {[](Context&) -> void { throw std::logic_error("bad"); }});
  TestServer s(bare, Options());
  RawClient c(s.port());
  std::optional<Response> r = c.Roundtrip(Get("/panic"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  RawClient c2(s.port());
  r = c2.Roundtrip(Get("/nope"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// An answer that cannot be written (a header value longer than the engine takes, such as an
// echoed request header near the header limit) ends that connection, never the server.
// A handler that fails once its answer has begun: the status cannot change any more, so the
// body is cut off (no last chunk) and the client cannot take it for whole; serving goes on.
TEST_F(ServerTest, FailureAfterTheAnswerBeganCutsTheBodyOff) {
  router_.GET("/panic-late", {[](Context& c) {
                c.SetHeader("Content-Type", "text/plain");
                ASSERT_TRUE(c.Writer().Write("partial"));
                ASSERT_TRUE(c.Writer().Flush());
                throw std::runtime_error("late boom");
              }});
  TestServer s(router_, Options());
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/panic-late")));
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(c.ClosedByServer());
  std::optional<Response> r = RawClient(s.port()).Roundtrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, AnswerThatCannotBeWrittenEndsOnlyItsConnection) {
  Router r;
  r.GET("/huge-header", {[](Context& c) {
          c.SetHeader("X-Echo", std::string(70000, 'e'));
          c.String(200, "x");
        }});
  r.GET("/huge-streamed-header", {[](Context& c) {
          c.SetHeader("X-Echo", std::string(70000, 'e'));
          (void)c.Writer().Write("x");
        }});
  r.GET("/hello", {[](Context& c) { c.String(200, "hello"); }});
  TestServer s(r, Options());
  for (const char* path : {"/huge-header", "/huge-streamed-header"}) {
    SCOPED_TRACE(path);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(Get(path)));
    EXPECT_TRUE(c.ClosedByServer());
    RawClient next(s.port());
    std::optional<Response> ok = next.Roundtrip(Get("/hello"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
}

TEST_F(ServerTest, StreamedBodiesAreChunked) {
  TestServer s(router_, Options());
  RawClient c(s.port());
  std::optional<Response> r = c.Roundtrip(Get("/stream"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->chunked);
  std::string want;
  for (int i = 0; i < 50; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(r->body, want);

  // Short streamed bodies go out whole, with the headers set before the first write.
  r = c.Roundtrip(Get("/stream-late-header"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(r->Header("x-offset"), "42");

  // HTTP/1.0 has no chunks: the body ends with the connection.
  RawClient old(s.port());
  r = old.Roundtrip("GET /stream HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, want);
}

TEST_F(ServerTest, HandlerNoticesClientHangingUp) {
  TestServer s(router_, Options());
  auto gone = noticed_gone_.get_future();
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(Get("/watch")));
    entered_.get_future().wait();
  }
  EXPECT_EQ(gone.wait_for(20s), std::future_status::ready);
}

TEST_F(ServerTest, ConnectionsPerClientAreLimited) {
  ServerOptions o = Options();
  o.max_conns_per_client = 2;
  TestServer s(router_, o);
  RawClient a(s.port()), b(s.port());
  ASSERT_TRUE(a.Roundtrip(Get("/hello")));
  ASSERT_TRUE(b.Roundtrip(Get("/hello")));
  RawClient third(s.port());
  std::optional<Response> r = third.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("retry-after"), "5");
  a.Close();
  // Once one of the two has gone, a new connection is accepted again.
  for (int i = 0; i < 200; ++i) {
    RawClient again(s.port());
    r = again.Roundtrip(Get("/hello"));
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Behind a trusted proxy every connection comes from the proxy's address: each request counts
// for the client it names while it runs, so one client at its cap leaves the others served.
TEST_F(ServerTest, ClientsBehindAProxyHaveTheirOwnCap) {
  std::atomic<int> holding{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router_.GET("/hold", {[&](Context& c) {
                ++holding;
                released.wait_for(20s);  // bounded: a failed check must not hang the test
                c.String(200, c.req.ClientIP());
              }});
  ServerOptions o = Options();
  o.trusted_proxies = {"127.0.0.1"};
  o.max_conns_per_client = 2;
  TestServer s(router_, o);
  auto from = [](const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; };

  RawClient a(s.port()), b(s.port()), own1(s.port()), own2(s.port());
  ASSERT_TRUE(a.Send(Get("/hold", from("192.0.2.1"))));
  ASSERT_TRUE(b.Send(Get("/hold", from("192.0.2.1"))));
  // The proxy's own requests name no client and count for nobody.
  ASSERT_TRUE(own1.Send(Get("/hold")));
  ASSERT_TRUE(own2.Send(Get("/hold")));
  while (holding < 4) std::this_thread::sleep_for(5ms);

  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"the client at its cap", from("192.0.2.1"), 503},
      {"the same client through a second proxy hop", from("192.0.2.1, 127.0.0.1"), 503},
      {"another client", from("192.0.2.2"), 200},
      {"the proxy itself, naming no client", "", 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.port());
    std::optional<Response> r = c.Roundtrip(Get("/hello", tc.headers));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 503) {
      EXPECT_EQ(r->Header("retry-after"), "5");
      EXPECT_TRUE(c.ClosedByServer());
    }
  }

  // A finished request frees its client's count though the proxy keeps the connection.
  release.set_value();
  for (RawClient* c : {&a, &b, &own1, &own2}) {
    std::optional<Response> r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c == &a || c == &b ? "192.0.2.1" : "127.0.0.1");
  }
  RawClient c(s.port());
  for (int i = 0; i < 2; ++i) {
    std::optional<Response> r = c.Roundtrip(Get("/hello", from("192.0.2.1")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  std::optional<Response> r = a.Roundtrip(Get("/hello", from("192.0.2.1")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A full server makes room by closing the connection that has waited longest for its next
// request; with none waiting it refuses the newcomer.
TEST_F(ServerTest, FullServerEvictsTheLongestIdleConnection) {
  std::atomic<int> holding{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router_.GET("/hold", {[&](Context& c) {
                ++holding;
                released.wait_for(20s);  // bounded: a failed check must not hang the test
                c.String(200, "held");
              }});
  ServerOptions o = Options();
  o.max_conns = 2;
  TestServer s(router_, o);
  // Sends a request on a new connection until it is served rather than refused: a connection
  // counts as waiting only once it is back reading, just after its answer went out.
  auto served = [&s](std::unique_ptr<RawClient>& c) {
    for (int i = 0; i < 200; ++i) {
      c = std::make_unique<RawClient>(s.port());
      std::optional<Response> r = c->Roundtrip(Get("/hello"));
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  RawClient oldest(s.port());
  ASSERT_TRUE(oldest.Roundtrip(Get("/hello")));
  std::this_thread::sleep_for(100ms);  // so that it is plainly the longest idle
  RawClient younger(s.port());
  ASSERT_TRUE(younger.Roundtrip(Get("/hello")));

  std::unique_ptr<RawClient> newcomer;
  ASSERT_TRUE(served(newcomer));
  EXPECT_TRUE(oldest.ClosedByServer());
  std::optional<Response> r = younger.Roundtrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // Both connections in a request: nothing to evict.
  for (RawClient* c : {newcomer.get(), &younger}) ASSERT_TRUE(c->Send(Get("/hold")));
  while (holding < 2) std::this_thread::sleep_for(5ms);
  RawClient refused(s.port());
  r = refused.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("retry-after"), "5");
  release.set_value();
  for (RawClient* c : {newcomer.get(), &younger}) {
    r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Connections waiting for a request, or still sending its head, take no thread; requests in
// handlers do, and new ones are served however many handlers block.
TEST_F(ServerTest, WaitingConnectionsHoldNoThread) {
  std::atomic<int> holding{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router_.GET("/hold", {[&](Context& c) {
                ++holding;
                released.wait_for(20s);  // bounded: a failed check must not hang the test
                c.String(200, "held");
              }});
  ServerOptions o = Options();
  o.event_loops = 2;
  o.header_timeout = 30s;
  o.max_conns_per_client = 0;  // every client here has the same address
  TestServer s(router_, o);
  ASSERT_TRUE(RawClient(s.port()).Roundtrip(Get("/hello")));
  const size_t serving = ThreadCount();

  constexpr int kWaiting = 200;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawClient>(s.port()));
    if (i % 2 == 0) {
      ASSERT_TRUE(waiting.back()->Roundtrip(Get("/hello")));  // then idle, kept alive
    } else {
      ASSERT_TRUE(waiting.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));  // half a head
    }
  }
  constexpr int kHeld = 5;
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(held.back()->Send(Get("/hold")));
  }
  while (holding < kHeld) std::this_thread::sleep_for(5ms);
  std::optional<Response> r = RawClient(s.port()).Roundtrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // One thread per blocked handler, a few to run the loop; none for the waiting connections.
  EXPECT_LE(ThreadCount(), serving + kHeld + 4);

  release.set_value();
  for (auto& c : held) {
    r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
  }
  // The waiting connections are all still served.
  for (int i = 0; i < kWaiting; ++i) {
    if (i % 2 == 0) {
      r = waiting[i]->Roundtrip(Get("/hello"));
    } else {
      ASSERT_TRUE(waiting[i]->Send("\r\n"));
      r = waiting[i]->Read();
    }
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "hello");
  }
}

TEST_F(ServerTest, GracefulStopClosesIdleConnectionsAndFinishesRequestsInFlight) {
  auto server = std::make_unique<TestServer>(router_, Options());
  RawClient idle(server->port());
  ASSERT_TRUE(idle.Roundtrip(Get("/hello")));  // now idle, kept alive

  RawClient busy(server->port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  entered_.get_future().wait();

  std::thread stopper([&] { server->Stop(); });
  // The idle connection is closed at once, while the slow request is still running.
  EXPECT_TRUE(idle.ClosedByServer());
  release_.set_value();
  std::optional<Response> r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("connection"), "close");
  stopper.join();
  ASSERT_FALSE(server->serve_result());
  EXPECT_TRUE(server->serve_result().error().Is(ServerClosed));
  // No new connections after the stop.
  EXPECT_THROW(RawClient late(server->port()), std::runtime_error);
}

}  // namespace
}  // namespace orvane::http
