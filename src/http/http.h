// The generic web layer: a router with groups and middleware chains over an HTTP/1.1 (and TLS)
// connection loop. No product logic lives here; the engine's headers stay out of this file.
//
// Registering routes (the router is built once, then only read while serving):
//
//   http::Router router;
//   router.Use(http::Recovery({}));                       // engine-wide, for routes added later
//   router.NoRoute([](http::Context& c) { ... });         // unmatched requests
//   http::RouteGroup v1 = router.Group("/api/v1");
//   v1.Use(http::Cors(cors_options));                     // runs first in every later v1 route
//   v1.POST("/submit", {auth, verify_submit, Submit}, {.body_limit = task_size_limit});
//   v1.GET("/whoami", {auth, WhoAmI});
//
// A chain is a list of handlers; each one either calls c.Next() (or simply returns, and the
// next one runs), or stops the chain with c.AbortWithStatus(401). Values travel along the
// chain in the context: c.Set("User", user) and later `const User* u = c.Get<User>("User")`
// (nullptr when missing or of another type; c.Value("User") tells the two apart).
//
// Requests: c.req.Header("X-Name"), HeaderValues, Query("token"), Cookie("name"),
// RemoteAddr() (as received), ClientIP() (through trusted proxies), Host().
// Bodies are read incrementally and never held whole unless asked: c.req.Read(buf, n) until it
// returns 0, c.req.CopyTo(fd) into a file, c.req.ReadAll(limit). The route's body limit is
// checked before any byte is read (413 at once when Content-Length exceeds it; a chunked body
// that grows past it fails the read with BodyTooLarge and is answered 413). A body that
// stalls, arrives below the server's minimum rate or outlasts its total deadline, or whose
// chunk framing is broken, fails the read with BodyReadFailed.
// JSON and query binding are in http/bind.h.
//
// Responses: c.String(200, "text"), c.Data(200, type, bytes), c.Status(204), c.SetHeader,
// c.SetCookie({.name = "s", .value = v, .max_age = 3600, .path = "/", .http_only = true}).
// Streamed bodies: http::ResponseWriter& w = c.Writer(); w.Write(...) sends the status and the
// headers with the first bytes (chunked), then buffers and sends chunks; w.Flush() pushes the
// buffered bytes out now. c.ClientGone() tells a long handler that the client hung up.
// HEAD requests get the headers (with the Content-Length of the body they would get) only.
//
// Serving:
//
//   http::Server server(router, options);          // deadlines, limits, TLS, trusted proxies
//   if (auto r = server.Listen("127.0.0.1:0"); !r) ...;
//   std::jthread t([&] { server.Serve(); });       // blocks; returns ServerClosed after stop
//   server.Shutdown();  // stops accepting, closes idle keep-alive connections at once and
//                       // waits, without a time limit, for requests in flight to finish
//
// Idle connections and those still sending a request's head wait in an event loop and hold no
// thread; a handler runs on a thread of its own for the whole request and may block.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace orvane::http {

// A request body grew past its route's limit. Text: "request body too large".
extern const ErrorKind BodyTooLarge;
// The body could not be read to its end: the client hung up, sent bad framing, or was too slow.
extern const ErrorKind BodyReadFailed;
// The response could not be written (the client hung up or stopped reading).
extern const ErrorKind WriteFailed;
// Serve's result after Shutdown. Text: "http: Server closed".
extern const ErrorKind ServerClosed;

struct HeaderField {
  std::string name;
  std::string value;
};

class Context;
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

namespace detail {
// The connection behind one request: body input, response output and the socket state.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual Result<size_t> ReadBody(void* buf, size_t n) = 0;
  virtual Result<void> WriteStreamed(const void* data, size_t n) = 0;
  virtual Result<void> FlushStreamed() = 0;
  virtual bool ClientGone() const = 0;
};
}  // namespace detail

class Request {
 public:
  const std::string& Method() const { return method_; }
  // The request target as received, query included.
  const std::string& Target() const { return target_; }
  // The percent-decoded path of the target, used for routing.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }

  // The first value of the header (names compare without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Every value of the header, one per header line, in the order received.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  const std::vector<HeaderField>& Headers() const { return headers_; }
  std::string Host() const { return Header("Host"); }

  // The first value of a query key (percent- and plus-decoded); nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  // The value of the first cookie with this name; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The peer's address as received on the connection: "host:port" ("[v6]:port").
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The client address: the peer's IP, or the one a trusted proxy names in X-Forwarded-For or
  // X-Real-IP.
  const std::string& ClientIP() const { return client_ip_; }

  // The announced body length; nullopt for chunked bodies or none at all.
  std::optional<uint64_t> ContentLength() const { return content_length_; }
  // The largest body this route accepts.
  uint64_t BodyLimit() const { return body_limit_; }

  // Reads up to n body bytes; 0 means the body has ended. Errors: BodyTooLarge, BodyReadFailed.
  Result<size_t> Read(void* buf, size_t n);
  // The whole body; BodyTooLarge when it is longer than limit (or the route's limit).
  Result<std::string> ReadAll(uint64_t limit);
  // Copies the rest of the body into the file descriptor fd; returns the bytes written.
  Result<uint64_t> CopyTo(int fd);

 private:
  friend class Context;
  friend class RequestBuilder;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  int version_ = 11;
  std::vector<HeaderField> headers_;
  std::string remote_addr_;
  std::string client_ip_;
  std::optional<uint64_t> content_length_;
  uint64_t body_limit_ = 0;
  detail::Exchange* ex_ = nullptr;
};

// Members have initializers so that designated initializers may leave any of them out.
struct Cookie {
  std::string name = "";
  std::string value = "";
  std::string path = "";
  std::string domain = "";
  // Seconds; 0 sends no Max-Age, a negative value sends "Max-Age=0" (delete now).
  int64_t max_age = 0;
  bool secure = false;
  bool http_only = false;
  // "Lax", "Strict", "None" or empty (not sent).
  std::string same_site = "";
};

// The "Set-Cookie" value of a cookie. Characters that may not appear in a cookie name or value
// are dropped, so that no value can end the header line.
std::string CookieHeaderValue(const Cookie& c);

// The streamed body of a response. Not thread-safe: one writer at a time.
class ResponseWriter {
 public:
  Result<void> Write(const void* data, size_t n);
  Result<void> Write(std::string_view s) { return Write(s.data(), s.size()); }
  // Sends the buffered bytes now (and the headers if they have not gone out yet).
  Result<void> Flush();

 private:
  friend class Context;
  explicit ResponseWriter(Context* c) : c_(c) {}
  Context* c_;
};

class Context {
 public:
  Context(Request& request, detail::Exchange* ex);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& req;

  // --- chain ---
  // Runs the rest of the chain now, then returns here.
  void Next();
  void Abort();
  // Stops the chain and answers the status with an empty body.
  void AbortWithStatus(int status);
  bool IsAborted() const;
  // The pattern of the matched route ("" for unmatched requests).
  const std::string& FullPath() const { return full_path_; }

  // --- values ---
  void Set(const std::string& key, std::any value);
  const std::any* Value(const std::string& key) const;
  template <class T>
  const T* Get(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // --- response ---
  void Status(int status) { status_ = status; }
  int StatusCode() const { return status_; }
  // Replaces every header of that name. CR, LF and NUL in values become blanks.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  // The first response header of that name, or "".
  std::string ResponseHeader(std::string_view name) const;
  const std::vector<HeaderField>& ResponseHeaders() const { return resp_headers_; }
  void SetCookie(const Cookie& c) { AddHeader("Set-Cookie", CookieHeaderValue(c)); }
  // A whole body, "text/plain; charset=utf-8".
  void String(int status, std::string body);
  void Data(int status, std::string_view content_type, std::string body);
  const std::string& Body() const { return body_; }
  // Drops the body and the streamed-body choice (before anything was sent).
  void ClearBody() { body_.clear(); }
  // The streamed body; see the file comment.
  ResponseWriter& Writer() { return writer_; }
  // The status and headers have been sent; they can no longer change.
  bool Committed() const { return committed_; }
  bool ClientGone() const;

  // For the connection loop.
  void Run(const HandlersChain* chain, std::string full_path);
  void MarkCommitted() { committed_ = true; }
  bool Streamed() const { return streamed_; }

 private:
  friend class ResponseWriter;
  detail::Exchange* ex_;
  const HandlersChain* chain_ = nullptr;
  int64_t index_ = -1;
  std::string full_path_;
  std::unordered_map<std::string, std::any> values_;
  int status_ = 200;
  std::vector<HeaderField> resp_headers_;
  std::string body_;
  bool committed_ = false;
  bool streamed_ = false;
  ResponseWriter writer_{this};
};

struct RouteOptions {
  // The largest request body accepted; the server's default when unset.
  std::optional<uint64_t> body_limit = std::nullopt;
};

class Router;

// A path prefix with its own middleware. Copies share the router but not their middleware:
// Use on a copy affects only routes registered through that copy afterwards.
class RouteGroup {
 public:
  RouteGroup& Use(Handler h);
  RouteGroup Group(std::string_view prefix, HandlersChain middleware = {}) const;
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers,
              RouteOptions opts = {});
  void GET(std::string_view p, HandlersChain h, RouteOptions o = {}) { Handle("GET", p, h, o); }
  void HEAD(std::string_view p, HandlersChain h, RouteOptions o = {}) { Handle("HEAD", p, h, o); }
  void POST(std::string_view p, HandlersChain h, RouteOptions o = {}) { Handle("POST", p, h, o); }
  void PUT(std::string_view p, HandlersChain h, RouteOptions o = {}) { Handle("PUT", p, h, o); }
  void DELETE(std::string_view p, HandlersChain h, RouteOptions o = {}) {
    Handle("DELETE", p, h, o);
  }
  const std::string& BasePath() const { return prefix_; }

 protected:
  RouteGroup(Router* r, std::string prefix, HandlersChain mw)
      : router_(r), prefix_(std::move(prefix)), middleware_(std::move(mw)) {}
  Router* router_;
  std::string prefix_;
  HandlersChain middleware_;
};

struct Route {
  std::string pattern;
  HandlersChain chain;
  RouteOptions opts;
};

// Method and exact path to a chain. Engine-wide middleware (Use on the router) applies to the
// routes registered after it and to the unmatched-route handler.
class Router : public RouteGroup {
 public:
  Router() : RouteGroup(this, "", {}) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The handler of requests that match no route; without one they get 404 "404 page not found".
  void NoRoute(Handler h) { no_route_ = std::move(h); }
  // The route for method and path, or nullptr.
  const Route* Find(std::string_view method, std::string_view path) const;
  // Every registered route as (method, path), sorted: the route table that documentation and
  // tests are checked against.
  std::vector<std::pair<std::string, std::string>> Routes() const;
  // The chain for unmatched requests: the engine-wide middleware, then the unmatched handler.
  const HandlersChain& NoRouteChain() const { return no_route_chain_; }
  // Fixes the unmatched-route chain; the server calls it before serving.
  void Seal();

 private:
  friend class RouteGroup;
  void Add(std::string_view method, std::string path, HandlersChain chain, RouteOptions opts);
  std::unordered_map<std::string, Route> routes_;  // key: method, blank, path
  Handler no_route_;
  HandlersChain no_route_chain_;
};

enum class TlsVersion { kDefault, k1_0, k1_1, k1_2, k1_3 };
// "1.0", "1.1", "1.2" and "1.3" exactly; any other text is the library's default.
TlsVersion ParseTlsVersion(std::string_view text);

struct ServerOptions {
  // Deadlines; zero switches one off. The header deadline runs from the first byte of a
  // request to the end of its header (and covers the TLS handshake); the body deadline is the
  // longest wait for more body bytes; the idle deadline the longest wait for the next request
  // on a kept-alive connection; the write deadline the longest single blocked write.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // A body that arrives slower than body_min_rate bytes per second fails the read: over any
  // stretch of time spent waiting for it, it must deliver body_min_rate bytes for each second
  // beyond body_rate_window. A pause up to the window is forgiven, and bytes sent ahead count
  // for at most that long, so a burst cannot buy a long trickle. Time the handler spends
  // between reads does not count. Zero in either switches the check off.
  uint64_t body_min_rate = 1024;
  std::chrono::milliseconds body_rate_window{std::chrono::seconds(5)};
  // The longest a body may take from the first read to its end, however fast it arrives.
  std::chrono::milliseconds body_total_timeout{std::chrono::hours(1)};
  // How long a connection closed after an error keeps draining input so that the answer
  // reaches the client.
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(2)};
  // How often deadlines are checked.
  std::chrono::milliseconds reap_interval{std::chrono::milliseconds(100)};
  // Request line plus headers, in bytes, and the number of header lines; beyond: 431.
  uint32_t header_limit = 64 * 1024;
  size_t max_header_count = 256;
  // The body limit of routes that set none.
  uint64_t body_limit = 1 << 20;
  // Open connections in all. When full, the connection that has waited longest for its next
  // request is closed to make room; with none waiting, the new one gets 503 and is closed.
  // 0: no limit.
  size_t max_conns = 4096;
  // Connections per client address; further ones get 503 (with Retry-After) and are closed.
  // A connection counts for its peer's address from accept to close. One from a trusted proxy
  // counts, while each request runs, for the client address that request names; a request over
  // that client's cap is refused after its head. Between requests, and for requests that name
  // no client (the proxy's own), it counts for nobody: the clients behind one proxy do not
  // share a cap, and the proxy's pooled connections block no one (max_conns bounds them).
  // 0: no limit.
  size_t max_conns_per_client = 64;
  // Event loops, each with a thread that waits for input; each request being handled takes one
  // more for its duration. 0: the number of processors.
  size_t event_loops = 0;
  // Bytes a streamed body collects before it sends a chunk.
  size_t stream_buffer = 4096;
  // Addresses and ranges ("10.0.0.0/8") of proxies whose X-Forwarded-For / X-Real-IP count.
  // The list ends at the first entry that is neither.
  std::vector<std::string> trusted_proxies;
  bool use_tls = false;
  std::string tls_cert_file;
  std::string tls_key_file;
  TlsVersion tls_min_version = TlsVersion::kDefault;
};

class Server {
 public:
  // The router must outlive the server and not change while it serves.
  Server(Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port" (an empty host listens on all interfaces, port
  // 0 picks a free port).
  Result<void> Listen(const std::string& address);
  // The bound address, "host:port".
  std::string Address() const;
  uint16_t Port() const;
  // Serves until Shutdown; then returns the error ServerClosed. With TLS, fails at once when
  // the certificate or key cannot be loaded.
  Result<void> Serve();
  // Graceful stop; see the file comment. Safe to call from any thread, more than once.
  void Shutdown();
  // Connections open now (idle ones too; not those closed to make room, which are on their
  // way out). Safe to call from any thread.
  size_t OpenConnections() const;

  class Impl;  // the connection loop's; not for callers

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::http
