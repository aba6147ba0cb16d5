// The connection loop: one thread per connection with blocking reads and writes, and one
// reaper thread that enforces deadlines by shutting sockets down from outside (blocking
// socket calls have no timeouts of their own).
#include <utility>  // before asio: GCC 12 in C++20 mode needs it first

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "http/http.h"
#include "http/proxies.h"
#include "http/urltext.h"
#include "utils/mutex.h"

namespace orvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Fills the private fields of a Request for the connection loop.
class RequestBuilder {
 public:
  static Request& Fill(Request& r, std::string method, std::string target, std::string path,
                       std::string query, int version, std::vector<HeaderField> headers,
                       std::string remote, std::string client_ip, std::optional<uint64_t> length,
                       uint64_t limit, detail::Exchange* ex) {
    r.method_ = std::move(method);
    r.target_ = std::move(target);
    r.path_ = std::move(path);
    r.raw_query_ = std::move(query);
    r.version_ = version;
    r.headers_ = std::move(headers);
    r.remote_addr_ = std::move(remote);
    r.client_ip_ = std::move(client_ip);
    r.content_length_ = length;
    r.body_limit_ = limit;
    r.ex_ = ex;
    return r;
  }
};

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The longest chunk-size line (with extensions) or trailer line of a chunked body.
constexpr size_t kChunkLineLimit = 4096;
// When a client refused for want of room may try again.
constexpr std::string_view kRetryAfterSeconds = "5";

// The answer to a connection refused at accept, before any of its input was read.
std::string_view Refusal() {
  static const std::string text =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " + std::string(kRetryAfterSeconds) +
      "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  return text;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The Date value of a response. gmtime_r takes glibc's process-wide time-zone lock on every
// call, so each thread formats the text once per second and reuses it.
beast::string_view HttpDate() {
  thread_local std::time_t formatted_at = -1;
  thread_local char text[64];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    formatted_at = now;
  }
  return {text, length};
}

// "host:port" of a socket address, with v4-mapped IPv6 addresses shown as IPv4.
std::pair<std::string, uint16_t> AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
  }
  return {buf, port};
}

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Whether a whole response's head can be written directly, with the bytes the engine's field
// set would produce: a status of three digits, no header name twice (the engine moves
// repeated names together), none of the fields that the connection loop decides itself, and
// no field too long for the engine.
bool DirectHead(int status, const std::vector<HeaderField>& headers) {
  if (status < 0 || status > 999) return false;
  constexpr size_t kLongField = 8 * 1024;
  for (size_t i = 0; i < headers.size(); ++i) {
    std::string_view name = headers[i].name;
    if (name.size() > kLongField || headers[i].value.size() > kLongField) return false;
    if (EqualFold(name, "Date") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) {
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (EqualFold(name, headers[j].name)) return false;
    }
  }
  return true;
}

// The reason phrase is obsolete; Beast's table gives the standard ones.
void WriteAllRaw(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// One accepted connection, shared between its thread and the reaper.
struct Conn {
  int fd = -1;
  std::string peer_ip;
  std::string remote;  // "host:port"
  std::atomic<int64_t> deadline_ns{0};
  std::atomic<bool> timed_out{false};
  // A body deadline stops only the reading, so that the handler can still answer.
  std::atomic<bool> deadline_read_only{false};
  // The peer is a trusted proxy: the connection counts for the clients its requests name.
  bool proxied = false;
  bool idle = false;          // waiting for the first byte of a request (guarded by Impl::mu_)
  int64_t idle_since_ns = 0;  // (Impl::mu_)
  // Closed to make room for a new connection; no longer counted as open (Impl::mu_).
  bool evicted = false;
  bool closing = false;  // the fd is about to be closed: nobody may touch it (Impl::mu_)
  bool done = false;     // the thread has finished (Impl::mu_)
  // The address whose per-client count this connection holds; empty: none (Impl::mu_).
  std::string counted_as;
  std::thread thread;

  void SetDeadline(std::chrono::milliseconds d, bool read_only = false) {
    SetDeadlineAt(d.count() > 0 ? NowNs() + std::chrono::nanoseconds(d).count() : 0, read_only);
  }
  // A deadline on the steady clock in nanoseconds; 0: none.
  void SetDeadlineAt(int64_t ns, bool read_only) {
    deadline_read_only.store(read_only);
    deadline_ns.store(ns);
  }
  void ClearDeadline() { deadline_ns.store(0); }
};

class Server::Impl {
 public:
  Impl(Router& router, ServerOptions opts)
      : router_(router),
        opts_(std::move(opts)),
        proxies_(TrustedProxies::Parse(opts_.trusted_proxies)) {
    router_.Seal();
  }
  ~Impl() {
    Shutdown();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  Result<void> Listen(const std::string& address);
  Result<void> Serve();
  void Shutdown();

  std::string address_;
  uint16_t port_ = 0;

 private:
  template <class Stream>
  friend class ConnLoop;

  void RunConn(Conn* c);
  void Reap();
  void CollectDone();
  void ShutdownFd(Conn* c) REQUIRES(mu_) {
    if (!c->closing && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  bool ClientAtCap(const std::string& ip) const REQUIRES(mu_) {
    if (opts_.max_conns_per_client == 0) return false;
    auto it = per_ip_.find(ip);
    return it != per_ip_.end() && it->second >= opts_.max_conns_per_client;
  }
  void ReleaseClient(Conn* c) REQUIRES(mu_);
  // Moves a proxied connection's count to the client its current request names; false (and
  // nothing counted) when that client is at its cap.
  bool CountRequestFor(Conn* c, const std::string& client) EXCLUDES(mu_);
  // Ends a proxied connection's count for the client of the request that just finished.
  void EndRequest(Conn* c) EXCLUDES(mu_);
  // Closes the connection that has waited longest for its next request; false when none waits.
  bool EvictLongestIdle() REQUIRES(mu_);

  Router& router_;
  const ServerOptions opts_;
  const TrustedProxies proxies_;
  int listen_fd_ = -1;
  net::io_context ioc_;
  std::unique_ptr<net::ssl::context> ssl_;

  Mutex mu_;
  CondVar cv_{&mu_};
  std::list<std::unique_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::map<std::string, size_t> per_ip_ GUARDED_BY(mu_);
  // Connections whose threads run, less those evicted (which end on their own).
  size_t open_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;

  std::mutex reaper_mu_;
  std::condition_variable reaper_cv_;
  bool reaper_stop_ = false;  // guarded by reaper_mu_
  std::thread reaper_;

  friend class Server;
};

Result<void> Server::Impl::Listen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("missing port in address " + address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Fail("listen tcp " + address + ": " + gai_strerror(gai));
  // All interfaces: prefer a dual-stack IPv6 socket, which also takes IPv4.
  std::vector<addrinfo*> cands;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (host.empty() && ai->ai_family == AF_INET6)
      cands.insert(cands.begin(), ai);
    else
      cands.push_back(ai);
  }
  std::string err = "no address";
  for (addrinfo* ai : cands) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = std::strerror(errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = std::strerror(errno);
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
    break;
  }
  freeaddrinfo(res);
  if (listen_fd_ < 0) return Fail("listen tcp " + address + ": " + err);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  auto [ip, p] = AddrText(ss);
  port_ = p;
  address_ = HostPort(ip, p);
  return {};
}

// The request/response exchange of one request on a Stream (a TCP socket or a TLS stream).
template <class Stream>
class ConnLoop : public detail::Exchange {
 public:
  ConnLoop(Server::Impl& srv, Conn& c, Stream& s) : srv_(srv), c_(c), s_(s) {
    buf_.reserve(kReadChunk);
  }

  void Run();

  // --- Exchange ---
  Result<size_t> ReadBody(void* buf, size_t n) override;
  Result<void> WriteStreamed(const void* data, size_t n) override;
  Result<void> FlushStreamed() override;
  bool ClientGone() const override {
    pollfd p{c_.fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;
  // Reads the first byte of the next request while idle; false when the connection ends.
  bool WaitForRequest();
  bool HandleOne();
  void SendSimple(int status, bool close);
  bool SendWhole(Context& ctx, bool keep_alive, bool head);
  bool SendWholeDirect(Context& ctx, bool keep_alive, bool head);
  Result<void> CommitStreamHeader(Context& ctx);
  Result<void> EmitChunk(bool final);
  bool DrainBody();
  // Waits for more body bytes into buf_ within the body's deadlines and minimum rate.
  Result<void> ReceiveBody();
  // Why the bytes a chunked body's parser waits on can never complete its line, or "".
  std::string_view PendingLineError();
  void LingerClose();
  template <class Buffers>
  bool Write(const Buffers& b) {
    c_.SetDeadline(srv_.opts_.write_timeout);
    beast::error_code ec;
    net::write(s_, b, ec);
    c_.ClearDeadline();
    return !ec;
  }

  Server::Impl& srv_;
  Conn& c_;
  Stream& s_;
  beast::flat_buffer buf_{std::numeric_limits<size_t>::max()};

  // Per request.
  std::optional<Parser> parser_;
  Context* ctx_ = nullptr;
  bool head_ = false;
  int version_ = 11;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool body_done_ = false;
  bool body_too_large_ = false;
  // The announced length is over the route's limit: a read fails at once. Until a handler
  // reads, its own answer (a refused log-in or type, say) stands.
  bool declared_too_large_ = false;
  bool body_failed_ = false;
  bool stream_committed_ = false;
  bool stream_chunked_ = false;
  bool write_failed_ = false;
  std::string pending_;
  int64_t body_started_ns_ = 0;  // the first wait for body bytes; 0: none yet
  // The bytes the body may still fall behind its minimum rate (see ServerOptions).
  double rate_credit_ = 0;
  // How much of the buffered bytes the parser waits on has been checked for a valid line.
  size_t line_checked_ = 0;
};

template <class Stream>
void ConnLoop<Stream>::Run() {
  for (;;) {
    if (!WaitForRequest()) return;
    bool again = HandleOne();
    srv_.EndRequest(&c_);
    if (!again) return;
  }
}

template <class Stream>
bool ConnLoop<Stream>::WaitForRequest() {
  if (buf_.size() > 0) return true;  // a pipelined request is already here
  {
    MutexLock l(&srv_.mu_);
    if (srv_.stopping_ || c_.evicted) return false;
    c_.idle = true;
    c_.idle_since_ns = NowNs();
  }
  c_.SetDeadline(srv_.opts_.idle_timeout);
  beast::error_code ec;
  size_t n = s_.read_some(buf_.prepare(kReadChunk), ec);
  buf_.commit(n);
  c_.ClearDeadline();
  MutexLock l(&srv_.mu_);
  c_.idle = false;
  // An evicted connection's socket is shut down: a request that raced in cannot be answered.
  return !ec && n > 0 && !c_.evicted;
}

template <class Stream>
void ConnLoop<Stream>::SendSimple(int status, bool close) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version_};
  res.set(bhttp::field::date, HttpDate());
  if (status == 503) {
    res.set(bhttp::field::retry_after,
            beast::string_view(kRetryAfterSeconds.data(), kRetryAfterSeconds.size()));
  }
  res.content_length(0);
  if (close) res.keep_alive(false);
  beast::error_code ec;
  c_.SetDeadline(srv_.opts_.write_timeout);
  bhttp::write(s_, res, ec);
  c_.ClearDeadline();
}

// Sends the response and closes the write side, then reads and drops what the client still
// sends for a while: closing with unread input would reset the connection and could destroy
// the answer before the client has read it.
template <class Stream>
void ConnLoop<Stream>::LingerClose() {
  ::shutdown(c_.fd, SHUT_WR);
  auto end = Clock::now() + srv_.opts_.linger_timeout;
  std::vector<char> scratch(kReadChunk);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{c_.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(c_.fd, scratch.data(), scratch.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of input (or an error): stop, never spin on it
  }
}

template <class Stream>
bool ConnLoop<Stream>::HandleOne() {
  const ServerOptions& o = srv_.opts_;
  parser_.emplace();
  parser_->header_limit(o.header_limit);
  // Checked per route below. (An empty optional here would compare as "exceeded".)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  head_ = false;
  version_ = 11;
  keep_alive_ = true;
  expect_continue_ = false;
  body_done_ = body_too_large_ = body_failed_ = declared_too_large_ = false;
  stream_committed_ = stream_chunked_ = write_failed_ = false;
  pending_.clear();
  body_started_ns_ = 0;
  rate_credit_ = static_cast<double>(o.body_min_rate) *
                 std::chrono::duration<double>(o.body_rate_window).count();
  line_checked_ = 0;

  c_.SetDeadline(o.header_timeout);
  beast::error_code ec;
  bhttp::read_header(s_, buf_, *parser_, ec);
  c_.ClearDeadline();
  if (ec) {
    if (c_.timed_out.load() || ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated) {
      return false;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      SendSimple(431, true);
    } else {
      SendSimple(400, true);
    }
    LingerClose();
    return false;
  }
  auto& msg = parser_->get();
  version_ = msg.version() == 10 ? 10 : 11;
  size_t count = 0;
  std::vector<HeaderField> headers;
  for (const auto& f : msg) {
    if (++count > o.max_header_count) break;
    headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  if (count > o.max_header_count) {
    SendSimple(431, true);
    LingerClose();
    return false;
  }
  // A request names its host once; HTTP/1.0 may leave it out.
  const size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && version_ == 11)) {
    SendSimple(400, true);
    LingerClose();
    return false;
  }
  // Only "chunked" is a transfer coding we can frame; others would be taken as no body.
  auto te = msg.find(bhttp::field::transfer_encoding);
  if (te != msg.end()) {
    std::string_view v(te->value().data(), te->value().size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!EqualFold(v, "chunked") || msg.count(bhttp::field::transfer_encoding) != 1) {
      SendSimple(400, true);
      LingerClose();
      return false;
    }
  }
  std::string target(msg.target());
  std::string_view path_part = target;
  if (path_part.starts_with("http://") || path_part.starts_with("https://")) {
    size_t slash = path_part.find('/', path_part.find("//") + 2);
    path_part = slash == std::string_view::npos ? std::string_view("/") : path_part.substr(slash);
  }
  size_t q = path_part.find('?');
  std::string raw_query = q == std::string_view::npos ? "" : std::string(path_part.substr(q + 1));
  std::optional<std::string> path = PercentDecode(path_part.substr(0, q), false);
  if (!path) {
    SendSimple(400, true);
    LingerClose();
    return false;
  }
  std::string method(msg.method_string());
  head_ = method == "HEAD";
  keep_alive_ = msg.keep_alive();

  const Route* route = srv_.router_.Find(method, *path);
  uint64_t limit = (route && route->opts.body_limit) ? *route->opts.body_limit : o.body_limit;
  std::optional<uint64_t> length;
  if (parser_->content_length()) length = *parser_->content_length();
  declared_too_large_ = length && *length > limit;
  parser_->body_limit(limit);
  auto expect = msg.find(bhttp::field::expect);
  expect_continue_ =
      version_ == 11 && expect != msg.end() &&
      EqualFold(std::string_view(expect->value().data(), expect->value().size()), "100-continue");
  body_done_ = parser_->is_done();

  std::vector<std::string> xff;
  std::string real_ip;
  for (const HeaderField& h : headers) {
    if (EqualFold(h.name, "X-Forwarded-For")) xff.push_back(h.value);
    if (real_ip.empty() && EqualFold(h.name, "X-Real-IP")) real_ip = h.value;
  }
  std::string client = srv_.proxies_.ClientIP(c_.peer_ip, xff, real_ip);
  if (!srv_.CountRequestFor(&c_, client)) {
    SendSimple(503, true);
    LingerClose();
    return false;
  }
  Request req;
  RequestBuilder::Fill(req, std::move(method), std::move(target), std::move(*path),
                       std::move(raw_query), version_, std::move(headers), c_.remote,
                       std::move(client), length, limit, this);
  Context ctx(req, this);
  ctx_ = &ctx;
  bool failed = false;
  try {
    if (route) {
      ctx.Run(&route->chain, route->pattern);
    } else {
      ctx.Run(&srv_.router_.NoRouteChain(), "");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: handler failure on %s %s: %s\n", req.Method().c_str(),
                 req.Path().c_str(), e.what());
    failed = true;
  } catch (...) {
    std::fprintf(stderr, "http: handler failure on %s %s\n", req.Method().c_str(),
                 req.Path().c_str());
    failed = true;
  }
  ctx_ = nullptr;

  if (stream_committed_ || ctx.Committed()) {
    if (failed || write_failed_) return false;  // the client sees a cut-off body
    if (!EmitChunk(true)) return false;
    if (!keep_alive_) {
      LingerClose();
      return false;
    }
  } else {
    if (failed) {
      ctx.AbortWithStatus(500);
      keep_alive_ = false;
    }
    if (body_too_large_) {
      ctx.AbortWithStatus(413);
      keep_alive_ = false;
    }
    if (ctx.Streamed() && !pending_.empty()) {
      // A streamed body that never filled the buffer goes out whole.
      ctx.Data(ctx.StatusCode(), ctx.ResponseHeader("Content-Type"), std::move(pending_));
      pending_.clear();
    }
  }
  if (keep_alive_ && !DrainBody()) keep_alive_ = false;
  {
    MutexLock l(&srv_.mu_);
    if (srv_.stopping_) keep_alive_ = false;
  }
  if (!stream_committed_ && !ctx.Committed()) {
    if (!SendWhole(ctx, keep_alive_, head_)) return false;
  }
  if (!keep_alive_) {
    LingerClose();
    return false;
  }
  return true;
}

// Reads what the handler left of the body so that the next request can be parsed; a body that
// was never asked for (Expect: 100-continue without our go-ahead) or is too long to be worth
// it ends the connection instead.
template <class Stream>
bool ConnLoop<Stream>::DrainBody() {
  if (body_failed_ || body_too_large_ || declared_too_large_) return false;
  if (parser_->is_done()) return true;
  if (expect_continue_) return false;
  constexpr uint64_t kDrainLimit = 256 * 1024;
  std::vector<char> scratch(kReadChunk);
  uint64_t total = 0;
  while (!parser_->is_done()) {
    Result<size_t> r = ReadBody(scratch.data(), scratch.size());
    if (!r) return false;
    if (*r == 0) break;
    total += *r;
    if (total > kDrainLimit) return false;
  }
  return true;
}

template <class Stream>
Result<size_t> ConnLoop<Stream>::ReadBody(void* buf, size_t n) {
  if (declared_too_large_) body_too_large_ = true;
  if (body_too_large_) return Fail(BodyTooLarge, "request body too large");
  if (body_failed_) return Fail(BodyReadFailed, "request body unreadable");
  if (body_done_ || parser_->is_done() || n == 0) return size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!Write(net::buffer(kContinue.data(), kContinue.size()))) {
      body_failed_ = true;
      return Fail(BodyReadFailed, "client gone");
    }
  }
  auto& body = parser_->get().body();
  const double rate_cap = static_cast<double>(srv_.opts_.body_min_rate) *
                          std::chrono::duration<double>(srv_.opts_.body_rate_window).count();
  // The parser is fed from the connection's buffer here rather than by the engine's read
  // loop, so that a chunked body waiting on a line that can never end is seen and refused.
  parser_->eager(true);
  for (;;) {
    if (buf_.size() > 0) {
      body.data = buf;
      body.size = n;
      body.more = true;
      beast::error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (used > 0) line_checked_ = 0;
      size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) {
        body_too_large_ = true;
        return Fail(BodyTooLarge, "request body too large");
      }
      if (ec == bhttp::error::need_more) {
        if (std::string_view bad = PendingLineError(); !bad.empty()) {
          body_failed_ = true;
          return Fail(BodyReadFailed, "request body: " + std::string(bad));
        }
      } else if (ec) {
        body_failed_ = true;
        return Fail(BodyReadFailed, "request body: " + ec.message());
      }
      rate_credit_ = std::min(rate_credit_ + static_cast<double>(got), rate_cap);
      if (got > 0 || parser_->is_done()) {
        if (parser_->is_done()) body_done_ = true;
        return got;
      }
      if (!ec && used > 0 && buf_.size() > 0) continue;
    }
    if (Result<void> r = ReceiveBody(); !r) {
      body_failed_ = true;
      return Fail(r.error());
    }
  }
}

// Only the parser's waiting states leave bytes unconsumed: a chunk-size line (after the CRLF
// that ends the previous chunk's data) or the last chunk's trailer section. The engine's
// parser looks only for CRLF and sets no bound on either, so a bare LF would keep it waiting
// until a deadline and a line without an end would grow the buffer without limit.
template <class Stream>
std::string_view ConnLoop<Stream>::PendingLineError() {
  const char* data = static_cast<const char*>(buf_.data().data());
  std::string_view waiting(data, buf_.size());
  for (size_t i = line_checked_; i < waiting.size(); ++i) {
    if (waiting[i] == '\n' && (i == 0 || waiting[i - 1] != '\r')) return "bare LF in chunk framing";
  }
  line_checked_ = waiting.size();
  size_t line_start = waiting.rfind("\r\n");
  line_start = line_start == std::string_view::npos ? 0 : line_start + 2;
  if (waiting.size() - line_start > kChunkLineLimit) return "chunk line too long";
  if (waiting.size() > srv_.opts_.header_limit) return "chunk trailer too large";
  return "";
}

template <class Stream>
Result<void> ConnLoop<Stream>::ReceiveBody() {
  const ServerOptions& o = srv_.opts_;
  enum class Limit { kNone, kStall, kTotal, kRate };
  const int64_t now = NowNs();
  if (body_started_ns_ == 0) body_started_ns_ = now;
  int64_t deadline = std::numeric_limits<int64_t>::max();
  Limit limit = Limit::kNone;
  auto consider = [&](int64_t at, Limit which) {
    if (at < deadline) {
      deadline = at;
      limit = which;
    }
  };
  auto ns = [](auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  const bool rate_checked = o.body_min_rate > 0 && o.body_rate_window.count() > 0;
  if (o.body_timeout.count() > 0) consider(now + ns(o.body_timeout), Limit::kStall);
  if (o.body_total_timeout.count() > 0) {
    consider(body_started_ns_ + ns(o.body_total_timeout), Limit::kTotal);
  }
  if (rate_checked) {
    double wait_ns = std::max(rate_credit_, 0.0) / static_cast<double>(o.body_min_rate) * 1e9;
    consider(now + static_cast<int64_t>(std::min(wait_ns, 1e18)), Limit::kRate);
  }
  auto failure = [&]() -> std::string {
    switch (limit) {
      case Limit::kRate:
        return "request body arrives too slowly";
      case Limit::kTotal:
        return "request body took too long";
      case Limit::kStall:
      case Limit::kNone:
        break;
    }
    return "request body stalled";
  };
  if (deadline <= now) return Fail(BodyReadFailed, failure());

  c_.SetDeadlineAt(limit == Limit::kNone ? 0 : deadline, /*read_only=*/true);
  beast::error_code ec;
  size_t got = s_.read_some(buf_.prepare(kReadChunk), ec);
  buf_.commit(got);
  c_.ClearDeadline();
  const int64_t after = NowNs();
  if (rate_checked) {
    rate_credit_ -= static_cast<double>(after - now) * 1e-9 * static_cast<double>(o.body_min_rate);
  }
  if (!ec && got > 0) return {};
  if (limit != Limit::kNone && after >= deadline) return Fail(BodyReadFailed, failure());
  if (!ec || ec == net::error::eof) return Fail(BodyReadFailed, "request body: client closed");
  return Fail(BodyReadFailed, "request body: " + ec.message());
}

template <class Stream>
bool ConnLoop<Stream>::SendWhole(Context& ctx, bool keep_alive, bool head) {
  int status = ctx.StatusCode();
  if (DirectHead(status, ctx.ResponseHeaders())) return SendWholeDirect(ctx, keep_alive, head);
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version_};
  for (const HeaderField& h : ctx.ResponseHeaders()) res.insert(h.name, h.value);
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate());
  bool no_body = status / 100 == 1 || status == 204 || status == 304;
  if (!no_body) {
    res.body() = ctx.Body();
    res.content_length(ctx.Body().size());
  }
  res.keep_alive(keep_alive);
  beast::error_code ec;
  c_.SetDeadline(srv_.opts_.write_timeout);
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr(res);
    bhttp::write_header(s_, sr, ec);
  } else {
    bhttp::write(s_, res, ec);
  }
  c_.ClearDeadline();
  return !ec;
}

// The common case of SendWhole without the engine's field set and serializer, which cost more
// than the rest of a small request's handling: the head is formatted into one buffer and a
// small body goes out in the same write.
template <class Stream>
bool ConnLoop<Stream>::SendWholeDirect(Context& ctx, bool keep_alive, bool head) {
  int status = ctx.StatusCode();
  std::string out;
  out.reserve(512);
  out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  const char code[4] = {static_cast<char>('0' + status / 100),
                        static_cast<char>('0' + status / 10 % 10),
                        static_cast<char>('0' + status % 10), ' '};
  out.append(code, sizeof code);
  beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const HeaderField& h : ctx.ResponseHeaders()) {
    out += h.name;
    out += ": ";
    out += TrimBlanks(h.value);  // as the engine's field set does
    out += "\r\n";
  }
  beast::string_view date = HttpDate();
  out += "Date: ";
  out.append(date.data(), date.size());
  out += "\r\n";
  bool no_body = status / 100 == 1 || status == 204 || status == 304;
  if (!no_body) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ctx.Body().size());
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  // What the engine's keep-alive rule leaves: HTTP/1.1 keeps connections open unless told,
  // HTTP/1.0 closes them unless told.
  if (version_ == 11 && !keep_alive) out += "Connection: close\r\n";
  if (version_ == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (head || no_body) return Write(net::buffer(out));
  constexpr size_t kInlineBody = 16 * 1024;
  if (ctx.Body().size() <= kInlineBody) {
    out += ctx.Body();
    return Write(net::buffer(out));
  }
  std::array<net::const_buffer, 2> bufs{net::buffer(out), net::buffer(ctx.Body())};
  return Write(bufs);
}

template <class Stream>
Result<void> ConnLoop<Stream>::CommitStreamHeader(Context& ctx) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(ctx.StatusCode()), version_};
  for (const HeaderField& h : ctx.ResponseHeaders()) {
    if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Transfer-Encoding")) continue;
    res.insert(h.name, h.value);
  }
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate());
  {
    MutexLock l(&srv_.mu_);
    if (srv_.stopping_) keep_alive_ = false;
  }
  if (version_ == 11 && !head_) {
    stream_chunked_ = true;
    res.chunked(true);
  } else if (!head_) {
    keep_alive_ = false;  // HTTP/1.0: the body ends with the connection
  }
  res.keep_alive(keep_alive_);
  ctx.MarkCommitted();
  stream_committed_ = true;
  beast::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  c_.SetDeadline(srv_.opts_.write_timeout);
  bhttp::write_header(s_, sr, ec);
  c_.ClearDeadline();
  if (ec) {
    write_failed_ = true;
    return Fail(WriteFailed, "response: " + ec.message());
  }
  return {};
}

template <class Stream>
Result<void> ConnLoop<Stream>::EmitChunk(bool final) {
  if (write_failed_) return Fail(WriteFailed, "response: client gone");
  if (!stream_committed_) {
    if (Result<void> r = CommitStreamHeader(*ctx_); !r) return r;
  }
  if (head_) {
    pending_.clear();
    return {};
  }
  bool ok = true;
  if (!stream_chunked_) {
    if (!pending_.empty()) ok = Write(net::buffer(pending_));
  } else {
    char size_line[32];
    int len = pending_.empty()
                  ? 0
                  : std::snprintf(size_line, sizeof size_line, "%zx\r\n", pending_.size());
    std::array<net::const_buffer, 4> bufs{
        net::buffer(size_line, static_cast<size_t>(len)), net::buffer(pending_),
        net::buffer(pending_.empty() ? "" : "\r\n", pending_.empty() ? 0 : 2),
        net::buffer(final ? "0\r\n\r\n" : "", final ? 5 : 0)};
    ok = Write(bufs);
  }
  pending_.clear();
  if (!ok) {
    write_failed_ = true;
    return Fail(WriteFailed, "response: client gone");
  }
  return {};
}

template <class Stream>
Result<void> ConnLoop<Stream>::WriteStreamed(const void* data, size_t n) {
  if (write_failed_) return Fail(WriteFailed, "response: client gone");
  pending_.append(static_cast<const char*>(data), n);
  if (pending_.size() >= srv_.opts_.stream_buffer) return EmitChunk(false);
  return {};
}

template <class Stream>
Result<void> ConnLoop<Stream>::FlushStreamed() {
  return EmitChunk(false);
}

// Handler failures are answered inside the loop; this catches what fails outside any handler
// (an answer the engine refuses to write, say), so that it ends this connection only.
template <class Loop>
void RunLoop(Loop&& loop, const Conn& c) {
  try {
    loop.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: connection to %s failed: %s\n", c.remote.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "http: connection to %s failed\n", c.remote.c_str());
  }
}

void Server::Impl::RunConn(Conn* c) {
  {
    tcp::socket sock(ioc_);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(c->fd, reinterpret_cast<sockaddr*>(&ss), &len);
    beast::error_code assign_ec;
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), c->fd, assign_ec);
    if (!assign_ec) {
      if (ssl_) {
        beast::error_code ec;
        net::ssl::stream<tcp::socket&> tls(sock, *ssl_);
        c->SetDeadline(opts_.header_timeout);
        tls.handshake(net::ssl::stream_base::server, ec);
        c->ClearDeadline();
        if (!ec) RunLoop(ConnLoop<net::ssl::stream<tcp::socket&>>(*this, *c, tls), *c);
      } else {
        RunLoop(ConnLoop<tcp::socket>(*this, *c, sock), *c);
      }
    }
    MutexLock l(&mu_);
    c->closing = true;
    if (assign_ec) ::close(c->fd);  // not taken over by the socket
    // The socket closes the descriptor when it goes out of scope, after closing is set.
  }
  MutexLock l(&mu_);
  c->done = true;
  ReleaseClient(c);
  if (!c->evicted) --open_;
  cv_.SignalAll();
}

void Server::Impl::ReleaseClient(Conn* c) {
  if (c->counted_as.empty()) return;
  auto it = per_ip_.find(c->counted_as);
  if (it != per_ip_.end() && --it->second == 0) per_ip_.erase(it);
  c->counted_as.clear();
}

bool Server::Impl::CountRequestFor(Conn* c, const std::string& client) {
  if (!c->proxied) return true;  // counted for its peer, the only client it can name
  MutexLock l(&mu_);
  if (c->counted_as == client) return true;
  if (client == c->peer_ip) {
    // The proxy's own request (or a trusted local client's): trusted, and bounded by max_conns.
    ReleaseClient(c);
    return true;
  }
  if (ClientAtCap(client)) return false;
  ReleaseClient(c);
  ++per_ip_[client];
  c->counted_as = client;
  return true;
}

void Server::Impl::EndRequest(Conn* c) {
  if (!c->proxied) return;
  MutexLock l(&mu_);
  ReleaseClient(c);
}

bool Server::Impl::EvictLongestIdle() {
  Conn* oldest = nullptr;
  for (auto& c : conns_) {
    if (!c->idle || c->evicted || c->closing || c->done) continue;
    if (!oldest || c->idle_since_ns < oldest->idle_since_ns) oldest = c.get();
  }
  if (!oldest) return false;
  oldest->evicted = true;
  --open_;
  ShutdownFd(oldest);
  return true;
}

void Server::Impl::CollectDone() {
  std::list<std::unique_ptr<Conn>> finished;
  {
    MutexLock l(&mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

void Server::Impl::Reap() {
  std::unique_lock<std::mutex> lk(reaper_mu_);
  while (!reaper_stop_) {
    reaper_cv_.wait_for(lk, opts_.reap_interval);
    if (reaper_stop_) break;
    lk.unlock();
    int64_t now = NowNs();
    {
      MutexLock l(&mu_);
      for (auto& c : conns_) {
        int64_t d = c->deadline_ns.load();
        if (d != 0 && now > d) {
          c->deadline_ns.store(0);
          if (c->deadline_read_only.load()) {
            if (!c->closing && c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
          } else {
            c->timed_out.store(true);
            ShutdownFd(c.get());
          }
        }
      }
    }
    CollectDone();
    lk.lock();
  }
}

Result<void> Server::Impl::Serve() {
  if (listen_fd_ < 0) return Fail("http: Serve without Listen");
  if (opts_.use_tls) {
    auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    beast::error_code ec;
    ctx->use_certificate_chain_file(opts_.tls_cert_file, ec);
    if (ec) return Fail("tls certificate " + opts_.tls_cert_file + ": " + ec.message());
    ctx->use_private_key_file(opts_.tls_key_file, net::ssl::context::pem, ec);
    if (ec) return Fail("tls key " + opts_.tls_key_file + ": " + ec.message());
    int v = 0;
    switch (opts_.tls_min_version) {
      case TlsVersion::k1_0:
        v = TLS1_VERSION;
        break;
      case TlsVersion::k1_1:
        v = TLS1_1_VERSION;
        break;
      case TlsVersion::k1_2:
        v = TLS1_2_VERSION;
        break;
      case TlsVersion::k1_3:
        v = TLS1_3_VERSION;
        break;
      case TlsVersion::kDefault:
        break;
    }
    if (v != 0) SSL_CTX_set_min_proto_version(ctx->native_handle(), v);
    ssl_ = std::move(ctx);
  }
  {
    MutexLock l(&mu_);
    if (stopping_) return Fail(ServerClosed, "http: Server closed");
    serving_ = true;
  }
  {
    std::lock_guard<std::mutex> lk(reaper_mu_);
    reaper_stop_ = false;
  }
  reaper_ = std::thread([this] { Reap(); });
  Result<void> result = Fail(ServerClosed, "http: Server closed");
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      {
        MutexLock l(&mu_);
        if (stopping_) break;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = Fail(std::string("accept: ") + std::strerror(errno));
      break;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto [ip, port] = AddrText(ss);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->peer_ip = ip;
    c->remote = HostPort(ip, port);
    // Before its first request a proxy's connection belongs to no client; header_timeout and
    // max_conns bound what it can hold meanwhile.
    c->proxied = proxies_.size() > 0 && proxies_.Trusted(ip);
    MutexLock l(&mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    // A client over its cap is refused before anyone is evicted for it.
    if ((!c->proxied && ClientAtCap(ip)) ||
        (opts_.max_conns > 0 && open_ >= opts_.max_conns && !EvictLongestIdle())) {
      WriteAllRaw(fd, Refusal());
      ::close(fd);
      continue;
    }
    Conn* raw = c.get();
    if (!raw->proxied) {
      ++per_ip_[ip];
      raw->counted_as = ip;
    }
    try {
      raw->thread = std::thread([this, raw] { RunConn(raw); });
    } catch (const std::system_error&) {
      // Out of threads: refuse this connection and keep serving the others.
      ReleaseClient(raw);
      ::close(fd);
      continue;
    }
    ++open_;
    conns_.push_back(std::move(c));
  }
  // Serving ends only once the requests in flight have finished.
  {
    MutexLock l(&mu_);
    while (!conns_.empty() &&
           !std::all_of(conns_.begin(), conns_.end(), [](const auto& c) { return c->done; })) {
      cv_.Wait();
    }
  }
  CollectDone();
  {
    MutexLock l(&mu_);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  {
    std::lock_guard<std::mutex> lk(reaper_mu_);
    reaper_stop_ = true;
  }
  reaper_cv_.notify_all();
  reaper_.join();
  MutexLock l(&mu_);
  serving_ = false;
  cv_.SignalAll();
  return result;
}

void Server::Impl::Shutdown() {
  MutexLock l(&mu_);
  if (!stopping_) {
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : conns_) {
      if (c->idle) ShutdownFd(c.get());
    }
  }
  while (serving_) cv_.Wait();
}

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}
Server::~Server() = default;
Result<void> Server::Listen(const std::string& address) { return impl_->Listen(address); }
std::string Server::Address() const { return impl_->address_; }
uint16_t Server::Port() const { return impl_->port_; }
Result<void> Server::Serve() { return impl_->Serve(); }
void Server::Shutdown() { impl_->Shutdown(); }

}  // namespace orvane::http
