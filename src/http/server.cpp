// The connection loop. A connection waits for its next request, and reads the request's head,
// in an event loop (Asio's; one per processor), so that idle and slow connections hold no
// thread. Once a head has arrived, the loop thread that read it handles the request with
// blocking reads and writes; a loop whose threads all stay blocked gets another one
// (LoopThreads). One reaper thread watches the loops and enforces the deadlines of both phases
// by shutting sockets down from outside (blocking socket calls have no timeouts of their own,
// and one sweep is cheaper than a timer per connection).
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
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "http/http.h"
#include "http/loop_threads.h"
#include "http/proxies.h"
#include "http/urltext.h"
#include "logging/serverlog.h"
#include "utils/deadline.h"
#include "utils/fd.h"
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
// The most buffer an idle connection keeps, and its reads while idle or lingering.
constexpr size_t kIdleBuffer = 1024;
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

// The deadline `d` after the steady-clock time `ns`; one beyond the clock's range never comes.
template <class Rep, class Period>
int64_t After(int64_t ns, std::chrono::duration<Rep, Period> d) {
  return utils::SaturatingSum(std::chrono::nanoseconds(ns), d).count();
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

// Answers a connection refused at accept. The few bytes fit a fresh socket's buffer; they are
// sent without waiting, since the event loop must not block.
void SendRefusal(int fd) {
  std::string_view text = Refusal();
  while (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

// What the server and its reaper know of one open connection.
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
  // Waiting for the first byte of a request, and since when. Atomic, as the connection's
  // handlers keep them without the server's lock; set before stopping_ is checked, and the
  // stop sets stopping_ before it looks, so that no idle connection escapes a stop.
  std::atomic<bool> idle{false};
  std::atomic<int64_t> idle_since_ns{0};
  // Closed to make room for a new connection; no longer counted as open. Set under Impl::mu_.
  std::atomic<bool> evicted{false};
  bool closing = false;  // the fd is about to be closed: nobody may touch it (Impl::mu_)
  // The address whose per-client count this connection holds; empty: none (Impl::mu_).
  std::string counted_as;
  std::list<Conn*>::iterator registered;  // in Impl::conns_ (Impl::mu_)

  void SetDeadline(std::chrono::milliseconds d, bool read_only = false) {
    SetDeadlineAt(d.count() > 0 ? After(NowNs(), d) : 0, read_only);
  }
  // A deadline on the steady clock in nanoseconds; 0: none.
  void SetDeadlineAt(int64_t ns, bool read_only) {
    deadline_read_only.store(read_only);
    deadline_ns.store(ns);
  }
  void ClearDeadline() { deadline_ns.store(0); }
};

// A connection as the acceptor starts it; the rest of its life runs in its own handlers.
class Connection : public detail::Exchange {
 public:
  virtual void Start() = 0;
  Conn conn;
};

class Server::Impl {
 public:
  Impl(Router& router, ServerOptions opts)
      : router_(router),
        opts_(std::move(opts)),
        proxies_(TrustedProxies::Parse(opts_.trusted_proxies)),
        loops_(opts_.event_loops > 0 ? opts_.event_loops
                                     : std::max(1u, std::thread::hardware_concurrency())) {
    router_.Seal();
  }
  ~Impl() { Shutdown(); }

  Result<void> Listen(const std::string& address);
  Result<void> Serve();
  void Shutdown();

  std::string address_;
  uint16_t port_ = 0;

 private:
  template <class Stream>
  friend class StreamConnection;

  Result<void> LoadTls();
  void Accept();
  struct Loop;
  void OnAccept(Loop& loop, beast::error_code ec, tcp::socket sock);
  // Counts a new connection in, or refuses it; true when counted.
  bool Admit(Conn& c) REQUIRES(mu_);
  // Ends the accepting for good; Serve returns once the last connection has closed.
  void StopAccepting(std::string error) REQUIRES(mu_);
  // Forgets a connection whose socket has just been closed.
  void Unregister(Conn* c) REQUIRES(mu_);
  // The reaper thread: starts threads for stalled loops, enforces deadlines.
  void Reap();
  void SweepDeadlines() EXCLUDES(mu_);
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
  utils::UniqueFd listen_fd_;  // until Serve hands it to the acceptor
  // One event loop per processor, as each has its own poller and queue: connections spread
  // over them and never wait behind another loop's lock. Each loop starts with one thread.
  struct Loop {
    net::io_context ioc;
    LoopThreads threads{ioc, 1};
  };
  class Loops {
   public:
    explicit Loops(size_t n) {
      for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
    }
    Loop& First() { return *loops_.front(); }
    // The loop for the next connection, in turn (called by the accepting handler only).
    Loop& Next() { return *loops_[next_++ % loops_.size()]; }
    template <class F>
    void ForEach(F f) {
      for (auto& l : loops_) f(*l);
    }

   private:
    std::vector<std::unique_ptr<Loop>> loops_;
    size_t next_ = 0;
  };
  // Before what runs in the loops: destroyed after it.
  Loops loops_;
  std::unique_ptr<net::ssl::context> ssl_;
  // Used by loop threads only, one handler at a time (an accept is pending or its handler runs).
  std::optional<tcp::acceptor> acceptor_;
  std::optional<net::steady_timer> accept_retry_;

  Mutex mu_;
  CondVar cv_{&mu_};
  int acceptor_fd_ GUARDED_BY(mu_) = -1;  // the acceptor's descriptor while it accepts
  std::list<Conn*> conns_ GUARDED_BY(mu_);
  std::map<std::string, size_t> per_ip_ GUARDED_BY(mu_);
  // Connections open, less those evicted (which close on their own).
  size_t open_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> stopping_{false};  // set under mu_
  bool serving_ GUARDED_BY(mu_) = false;
  bool accepting_ GUARDED_BY(mu_) = false;
  std::string accept_error_ GUARDED_BY(mu_);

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
    utils::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      err = std::strerror(errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      err = std::strerror(errno);
      continue;
    }
    listen_fd_ = std::move(fd);
    break;
  }
  freeaddrinfo(res);
  if (!listen_fd_) return Fail("listen tcp " + address + ": " + err);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  auto [ip, p] = AddrText(ss);
  port_ = p;
  address_ = HostPort(ip, p);
  return {};
}

// One connection on a Stream (a TCP socket or a TLS stream): its waits in the event loop and
// the blocking exchange of each request.
template <class Stream>
class StreamConnection final : public Connection,
                               public std::enable_shared_from_this<StreamConnection<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... StreamArgs>
  StreamConnection(Server::Impl& srv, LoopThreads& threads, StreamArgs&&... args)
      : srv_(srv), threads_(threads), s_(std::forward<StreamArgs>(args)...) {}

  void Start() override;

  // --- Exchange ---
  Result<size_t> ReadBody(void* buf, size_t n) override;
  Result<void> WriteStreamed(const void* data, size_t n) override;
  Result<void> FlushStreamed() override;
  bool ClientGone() const override {
    pollfd p{conn.fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;
  // What the connection does after a request.
  enum class Next { kRequest, kLinger, kClose };
  // The parts of a request's head that its handlers see.
  struct Head {
    std::string method, target, path, raw_query;
    std::vector<HeaderField> headers;
  };

  // --- In the event loop ---
  // Waits for the first byte of the next request (the connection is idle meanwhile).
  void AwaitRequest();
  void ReadHead();
  void OnHead(beast::error_code ec);
  void Continue(Next next);
  // Closes the write side, then reads and drops what the client still sends for a while:
  // closing with unread input would reset the connection and could destroy the answer before
  // the client has read it.
  void Linger();
  void DrainLinger();
  void Close();

  // --- Blocking, on the loop thread that read the head ---
  Next HandleRequest(beast::error_code head_error);
  // The head's fields, or the status that refuses the request.
  std::variant<Head, int> CheckHead();
  // Runs the route's chain; false when a handler failed.
  bool Dispatch(Request& req, Context& ctx, const Route* route);
  // Sends what the handlers left unsent and decides whether the connection goes on.
  Next Finish(Context& ctx, bool failed);
  Next Refuse(int status) {
    SendSimple(status, true);
    return Next::kLinger;
  }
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
  template <class Buffers>
  bool Write(const Buffers& b) {
    conn.SetDeadline(srv_.opts_.write_timeout);
    beast::error_code ec;
    net::write(s_, b, ec);
    conn.ClearDeadline();
    return !ec;
  }

  Server::Impl& srv_;
  LoopThreads& threads_;  // of the loop the connection's socket belongs to
  Stream s_;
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
void StreamConnection<Stream>::Start() {
  if constexpr (kTls) {
    conn.SetDeadline(srv_.opts_.header_timeout);
    s_.async_handshake(net::ssl::stream_base::server,
                       [self = this->shared_from_this()](beast::error_code ec) {
                         self->conn.ClearDeadline();
                         if (ec) return self->Close();
                         self->AwaitRequest();
                       });
  } else {
    AwaitRequest();
  }
}

template <class Stream>
void StreamConnection<Stream>::AwaitRequest() {
  conn.idle_since_ns.store(NowNs());
  conn.idle.store(true);
  if (srv_.stopping_.load() || conn.evicted.load()) return Close();
  // An idle connection keeps no request state and little buffer.
  parser_.reset();
  std::string().swap(pending_);
  if (buf_.capacity() > kIdleBuffer) buf_.shrink_to_fit();
  conn.SetDeadline(srv_.opts_.idle_timeout);
  // A read rather than a readiness wait: the loop tries it at once and needs no change to its
  // poller (a wait re-arms the descriptor with a system call each time), and decrypted bytes
  // may already wait in the TLS layer.
  s_.async_read_some(buf_.prepare(kIdleBuffer),
                     [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                       self->buf_.commit(n);
                       self->conn.ClearDeadline();
                       self->conn.idle.store(false);
                       // An evicted connection's socket is shut down: a request that raced in
                       // cannot be answered.
                       if (ec || n == 0 || self->conn.evicted.load()) return self->Close();
                       self->ReadHead();
                     });
}

template <class Stream>
void StreamConnection<Stream>::ReadHead() {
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

  conn.SetDeadline(o.header_timeout);
  bhttp::async_read_header(s_, buf_, *parser_,
                           [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             self->conn.ClearDeadline();
                             self->OnHead(ec);
                           });
}

template <class Stream>
void StreamConnection<Stream>::OnHead(beast::error_code ec) {
  Next next;
  {
    LoopThreads::Blocking blocking(threads_);
    // Handler failures are answered inside; this catches what fails outside any handler (an
    // answer the engine refuses to write, say), so that it ends this connection only.
    try {
      next = HandleRequest(ec);
    } catch (const std::exception& e) {
      logging::Errorf("http: connection to %s failed: %s", conn.remote, e.what());
      next = Next::kClose;
    } catch (...) {
      logging::Errorf("http: connection to %s failed", conn.remote);
      next = Next::kClose;
    }
    srv_.EndRequest(&conn);
  }
  Continue(next);
}

template <class Stream>
void StreamConnection<Stream>::Continue(Next next) {
  switch (next) {
    case Next::kRequest:
      if (buf_.size() > 0) return ReadHead();  // a pipelined request is already here
      return AwaitRequest();
    case Next::kLinger:
      return Linger();
    case Next::kClose:
      return Close();
  }
}

template <class Stream>
void StreamConnection<Stream>::Linger() {
  ::shutdown(conn.fd, SHUT_WR);
  conn.SetDeadline(srv_.opts_.linger_timeout);
  buf_.clear();
  DrainLinger();
}

template <class Stream>
void StreamConnection<Stream>::DrainLinger() {
  // Below the TLS layer: what arrives now is dropped unread.
  beast::get_lowest_layer(s_).async_read_some(
      buf_.prepare(kIdleBuffer), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
        self->buf_.clear();
        // End of input (or an error, or the deadline): stop, never spin on it.
        if (ec || n == 0) return self->Close();
        self->DrainLinger();
      });
}

template <class Stream>
void StreamConnection<Stream>::Close() {
  conn.ClearDeadline();
  MutexLock l(&srv_.mu_);
  conn.closing = true;
  beast::error_code ignored;
  beast::get_lowest_layer(s_).close(ignored);
  srv_.Unregister(&conn);
}

template <class Stream>
void StreamConnection<Stream>::SendSimple(int status, bool close) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version_};
  res.set(bhttp::field::date, HttpDate());
  if (status == 503) {
    res.set(bhttp::field::retry_after,
            beast::string_view(kRetryAfterSeconds.data(), kRetryAfterSeconds.size()));
  }
  res.content_length(0);
  if (close) res.keep_alive(false);
  beast::error_code ec;
  conn.SetDeadline(srv_.opts_.write_timeout);
  bhttp::write(s_, res, ec);
  conn.ClearDeadline();
}

template <class Stream>
typename StreamConnection<Stream>::Next StreamConnection<Stream>::HandleRequest(
    beast::error_code head_error) {
  if (head_error) {
    const beast::error_code& ec = head_error;
    if (conn.timed_out.load() || ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated ||
        ec == net::error::operation_aborted) {
      return Next::kClose;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return Refuse(431);
    return Refuse(400);
  }
  std::variant<Head, int> checked = CheckHead();
  if (const int* status = std::get_if<int>(&checked)) return Refuse(*status);
  Head& head = std::get<Head>(checked);

  const ServerOptions& o = srv_.opts_;
  const Route* route = srv_.router_.Find(head.method, head.path);
  uint64_t limit = (route && route->opts.body_limit) ? *route->opts.body_limit : o.body_limit;
  std::optional<uint64_t> length;
  if (parser_->content_length()) length = *parser_->content_length();
  declared_too_large_ = length && *length > limit;
  parser_->body_limit(limit);

  std::vector<std::string> xff;
  std::string real_ip;
  for (const HeaderField& h : head.headers) {
    if (EqualFold(h.name, "X-Forwarded-For")) xff.push_back(h.value);
    if (real_ip.empty() && EqualFold(h.name, "X-Real-IP")) real_ip = h.value;
  }
  std::string client = srv_.proxies_.ClientIP(conn.peer_ip, xff, real_ip);
  if (!srv_.CountRequestFor(&conn, client)) return Refuse(503);

  Request req;
  RequestBuilder::Fill(req, std::move(head.method), std::move(head.target), std::move(head.path),
                       std::move(head.raw_query), version_, std::move(head.headers), conn.remote,
                       std::move(client), length, limit, this);
  Context ctx(req, this);
  bool ok = Dispatch(req, ctx, route);
  return Finish(ctx, !ok);
}

template <class Stream>
std::variant<typename StreamConnection<Stream>::Head, int> StreamConnection<Stream>::CheckHead() {
  const ServerOptions& o = srv_.opts_;
  auto& msg = parser_->get();
  version_ = msg.version() == 10 ? 10 : 11;
  Head head;
  size_t count = 0;
  for (const auto& f : msg) {
    if (++count > o.max_header_count) return 431;
    head.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  // A request names its host once; HTTP/1.0 may leave it out.
  const size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && version_ == 11)) return 400;
  // Only "chunked" is a transfer coding we can frame; others would be taken as no body.
  auto te = msg.find(bhttp::field::transfer_encoding);
  if (te != msg.end()) {
    std::string_view v(te->value().data(), te->value().size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!EqualFold(v, "chunked") || msg.count(bhttp::field::transfer_encoding) != 1) return 400;
  }
  head.target = std::string(msg.target());
  std::string_view path_part = head.target;
  if (path_part.starts_with("http://") || path_part.starts_with("https://")) {
    size_t slash = path_part.find('/', path_part.find("//") + 2);
    path_part = slash == std::string_view::npos ? std::string_view("/") : path_part.substr(slash);
  }
  size_t q = path_part.find('?');
  if (q != std::string_view::npos) head.raw_query = std::string(path_part.substr(q + 1));
  std::optional<std::string> path = PercentDecode(path_part.substr(0, q), false);
  if (!path) return 400;
  head.path = std::move(*path);
  head.method = std::string(msg.method_string());
  head_ = head.method == "HEAD";
  keep_alive_ = msg.keep_alive();
  auto expect = msg.find(bhttp::field::expect);
  expect_continue_ =
      version_ == 11 && expect != msg.end() &&
      EqualFold(std::string_view(expect->value().data(), expect->value().size()), "100-continue");
  body_done_ = parser_->is_done();
  return head;
}

template <class Stream>
bool StreamConnection<Stream>::Dispatch(Request& req, Context& ctx, const Route* route) {
  ctx_ = &ctx;
  bool ok = true;
  try {
    if (route) {
      ctx.Run(&route->chain, route->pattern);
    } else {
      ctx.Run(&srv_.router_.NoRouteChain(), "");
    }
  } catch (const std::exception& e) {
    logging::Errorf("http: handler failure on %s %s: %s", req.Method(), req.Path(), e.what());
    ok = false;
  } catch (...) {
    logging::Errorf("http: handler failure on %s %s", req.Method(), req.Path());
    ok = false;
  }
  ctx_ = nullptr;
  return ok;
}

template <class Stream>
typename StreamConnection<Stream>::Next StreamConnection<Stream>::Finish(Context& ctx,
                                                                         bool failed) {
  if (stream_committed_ || ctx.Committed()) {
    if (failed || write_failed_) return Next::kClose;  // the client sees a cut-off body
    if (!EmitChunk(true)) return Next::kClose;
    if (!keep_alive_) return Next::kLinger;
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
  if (srv_.stopping_.load()) keep_alive_ = false;
  if (!stream_committed_ && !ctx.Committed()) {
    if (!SendWhole(ctx, keep_alive_, head_)) return Next::kClose;
  }
  return keep_alive_ ? Next::kRequest : Next::kLinger;
}

// Reads what the handler left of the body so that the next request can be parsed; a body that
// was never asked for (Expect: 100-continue without our go-ahead) or is too long to be worth
// it ends the connection instead.
template <class Stream>
bool StreamConnection<Stream>::DrainBody() {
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
Result<size_t> StreamConnection<Stream>::ReadBody(void* buf, size_t n) {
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
std::string_view StreamConnection<Stream>::PendingLineError() {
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
Result<void> StreamConnection<Stream>::ReceiveBody() {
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
  const bool rate_checked = o.body_min_rate > 0 && o.body_rate_window.count() > 0;
  if (o.body_timeout.count() > 0) consider(After(now, o.body_timeout), Limit::kStall);
  if (o.body_total_timeout.count() > 0) {
    consider(After(body_started_ns_, o.body_total_timeout), Limit::kTotal);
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

  conn.SetDeadlineAt(limit == Limit::kNone ? 0 : deadline, /*read_only=*/true);
  beast::error_code ec;
  size_t got = s_.read_some(buf_.prepare(kReadChunk), ec);
  buf_.commit(got);
  conn.ClearDeadline();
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
bool StreamConnection<Stream>::SendWhole(Context& ctx, bool keep_alive, bool head) {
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
  conn.SetDeadline(srv_.opts_.write_timeout);
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr(res);
    bhttp::write_header(s_, sr, ec);
  } else {
    bhttp::write(s_, res, ec);
  }
  conn.ClearDeadline();
  return !ec;
}

// The common case of SendWhole without the engine's field set and serializer, which cost more
// than the rest of a small request's handling: the head is formatted into one buffer and a
// small body goes out in the same write. The reason phrase is obsolete; Beast's table gives the
// standard ones.
template <class Stream>
bool StreamConnection<Stream>::SendWholeDirect(Context& ctx, bool keep_alive, bool head) {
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
Result<void> StreamConnection<Stream>::CommitStreamHeader(Context& ctx) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(ctx.StatusCode()), version_};
  for (const HeaderField& h : ctx.ResponseHeaders()) {
    if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Transfer-Encoding")) continue;
    res.insert(h.name, h.value);
  }
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate());
  if (srv_.stopping_.load()) keep_alive_ = false;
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
  conn.SetDeadline(srv_.opts_.write_timeout);
  bhttp::write_header(s_, sr, ec);
  conn.ClearDeadline();
  if (ec) {
    write_failed_ = true;
    return Fail(WriteFailed, "response: " + ec.message());
  }
  return {};
}

template <class Stream>
Result<void> StreamConnection<Stream>::EmitChunk(bool final) {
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
Result<void> StreamConnection<Stream>::WriteStreamed(const void* data, size_t n) {
  if (write_failed_) return Fail(WriteFailed, "response: client gone");
  pending_.append(static_cast<const char*>(data), n);
  if (pending_.size() >= srv_.opts_.stream_buffer) return EmitChunk(false);
  return {};
}

template <class Stream>
Result<void> StreamConnection<Stream>::FlushStreamed() {
  return EmitChunk(false);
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
  for (Conn* c : conns_) {
    if (!c->idle || c->evicted || c->closing) continue;
    if (!oldest || c->idle_since_ns < oldest->idle_since_ns) oldest = c;
  }
  if (!oldest) return false;
  oldest->evicted = true;
  --open_;
  ShutdownFd(oldest);
  return true;
}

void Server::Impl::Unregister(Conn* c) {
  conns_.erase(c->registered);
  ReleaseClient(c);
  if (!c->evicted) --open_;
  cv_.SignalAll();
}

void Server::Impl::Reap() {
  // Stalled loops are looked for often, as a request waits meanwhile; deadlines less often.
  constexpr auto kStallCheck = std::chrono::milliseconds(1);
  auto next_sweep = utils::SaturatingAdd(Clock::now(), opts_.reap_interval);
  std::unique_lock<std::mutex> lk(reaper_mu_);
  while (!reaper_stop_) {
    reaper_cv_.wait_for(lk, kStallCheck);
    if (reaper_stop_) break;
    lk.unlock();
    loops_.ForEach([](Loop& l) { l.threads.CheckStalled(); });
    if (Clock::now() >= next_sweep) {
      next_sweep = utils::SaturatingAdd(Clock::now(), opts_.reap_interval);
      SweepDeadlines();
      loops_.ForEach([](Loop& l) { l.threads.JoinRetired(); });
    }
    lk.lock();
  }
}

void Server::Impl::SweepDeadlines() {
  int64_t now = NowNs();
  MutexLock l(&mu_);
  for (Conn* c : conns_) {
    int64_t d = c->deadline_ns.load();
    if (d != 0 && now > d) {
      c->deadline_ns.store(0);
      if (c->deadline_read_only.load()) {
        if (!c->closing && c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
      } else {
        c->timed_out.store(true);
        ShutdownFd(c);
      }
    }
  }
}

Result<void> Server::Impl::LoadTls() {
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
  // Idle connections give their TLS record buffers back.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  ssl_ = std::move(ctx);
  return {};
}

void Server::Impl::Accept() {
  Loop& loop = loops_.Next();
  acceptor_->async_accept(loop.ioc, [this, &loop](beast::error_code ec, tcp::socket sock) {
    OnAccept(loop, ec, std::move(sock));
  });
}

void Server::Impl::StopAccepting(std::string error) {
  accepting_ = false;
  acceptor_fd_ = -1;
  accept_error_ = std::move(error);
  cv_.SignalAll();
}

void Server::Impl::OnAccept(Loop& loop, beast::error_code ec, tcp::socket sock) {
  if (ec) {
    MutexLock l(&mu_);
    if (stopping_) return StopAccepting("");
    switch (ec.category() == beast::system_category() ? ec.value() : 0) {
      case EINTR:
      case ECONNABORTED:
        return Accept();
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory: try again shortly, the open connections go on.
        accept_retry_->expires_after(std::chrono::milliseconds(10));
        accept_retry_->async_wait([this](beast::error_code) { Accept(); });
        return;
      default:
        return StopAccepting("accept: " + ec.message());
    }
  }
  int fd = sock.native_handle();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto [ip, port] = AddrText(ss);

  std::shared_ptr<Connection> conn;
  if (ssl_) {
    conn = std::make_shared<StreamConnection<net::ssl::stream<tcp::socket>>>(
        *this, loop.threads, std::move(sock), *ssl_);
  } else {
    conn = std::make_shared<StreamConnection<tcp::socket>>(*this, loop.threads, std::move(sock));
  }
  Conn& c = conn->conn;
  c.fd = fd;
  c.peer_ip = ip;
  c.remote = HostPort(ip, port);
  // Before its first request a proxy's connection belongs to no client; header_timeout and
  // max_conns bound what it can hold meanwhile.
  c.proxied = proxies_.size() > 0 && proxies_.Trusted(ip);
  {
    MutexLock l(&mu_);
    if (stopping_) return StopAccepting("");  // the socket closes with conn
    if (!Admit(c)) {
      SendRefusal(fd);
      return Accept();
    }
  }
  Accept();
  conn->Start();
}

bool Server::Impl::Admit(Conn& c) {
  // A client over its cap is refused before anyone is evicted for it.
  if ((!c.proxied && ClientAtCap(c.peer_ip)) ||
      (opts_.max_conns > 0 && open_ >= opts_.max_conns && !EvictLongestIdle())) {
    return false;
  }
  if (!c.proxied) {
    ++per_ip_[c.peer_ip];
    c.counted_as = c.peer_ip;
  }
  c.registered = conns_.insert(conns_.end(), &c);
  ++open_;
  return true;
}

Result<void> Server::Impl::Serve() {
  if (!listen_fd_) return Fail("http: Serve without Listen");
  if (opts_.use_tls) {
    if (Result<void> r = LoadTls(); !r) return r;
  }
  {
    MutexLock l(&mu_);
    if (stopping_) return Fail(ServerClosed, "http: Server closed");
    serving_ = true;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    acceptor_.emplace(loops_.First().ioc);
    beast::error_code ec;
    acceptor_->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd_.get(), ec);
    if (ec) {
      acceptor_.reset();
      serving_ = false;
      return Fail("http: listening socket: " + ec.message());
    }
    acceptor_fd_ = listen_fd_.release();
    accept_retry_.emplace(loops_.First().ioc);
    accepting_ = true;
    accept_error_.clear();
  }
  {
    std::lock_guard<std::mutex> lk(reaper_mu_);
    reaper_stop_ = false;
  }
  net::post(loops_.First().ioc, [this] { Accept(); });
  loops_.ForEach([](Loop& l) { l.threads.Start(); });
  reaper_ = std::thread([this] { Reap(); });

  // Serving ends only once the requests in flight have finished.
  std::string error;
  {
    MutexLock l(&mu_);
    while (accepting_ || !conns_.empty()) cv_.Wait();
    error = accept_error_;
  }
  loops_.ForEach([](Loop& l) { l.threads.Stop(); });
  accept_retry_.reset();
  acceptor_.reset();  // closes the listening socket
  {
    std::lock_guard<std::mutex> lk(reaper_mu_);
    reaper_stop_ = true;
  }
  reaper_cv_.notify_all();
  reaper_.join();
  MutexLock l(&mu_);
  serving_ = false;
  cv_.SignalAll();
  if (!error.empty()) return Fail(error);
  return Fail(ServerClosed, "http: Server closed");
}

void Server::Impl::Shutdown() {
  MutexLock l(&mu_);
  if (!stopping_) {
    stopping_ = true;
    // Wakes the pending accept, which then sees stopping_.
    if (acceptor_fd_ >= 0) ::shutdown(acceptor_fd_, SHUT_RDWR);
    for (Conn* c : conns_) {
      if (c->idle) ShutdownFd(c);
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
size_t Server::OpenConnections() const {
  MutexLock lock(&impl_->mu_);
  return impl_->open_;
}

}  // namespace orvane::http
