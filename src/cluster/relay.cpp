#include "cluster/relay.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <optional>

#include "database/models/job_model.h"
#include "http/urltext.h"
#include "logging/serverlog.h"

namespace orvane::cluster {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A refused relay may be asked again after this many seconds, as a full queue.
constexpr char kRetryAfterSeconds[] = "5";
// A node that does not accept a connection this soon counts as unreachable.
constexpr auto kConnectTimeout = std::chrono::seconds(3);

// Headers that belong to one connection, or that this relay sets itself.
bool HopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer", "Upgrade",
        "Proxy-Authorization", "Proxy-Authenticate", "Proxy-Connection", "Content-Length", "Host",
        "Date", kSecretHeader, kRelayedByHeader}) {
    if (http::EqualFold(name, h)) return true;
  }
  return false;
}

void Unavailable(http::Context& c, const std::string& why) {
  c.SetHeader("Retry-After", kRetryAfterSeconds);
  c.String(503, why);
  c.Abort();
}

// The host and port of an "http://HOST:PORT" URL (checked at start-up).
std::pair<std::string, std::string> HostPort(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("http://").size());
  const size_t colon = rest.rfind(':');
  std::string host(rest.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, std::string(rest.substr(colon + 1))};
}

// Connects to host:port within kConnectTimeout.
std::optional<tcp::socket> Connect(asio::io_context& io, const std::string& host,
                                   const std::string& port, std::string& error) {
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  tcp::socket socket(io);
  asio::steady_timer timer(io, kConnectTimeout);
  boost::system::error_code connect_ec = asio::error::timed_out;
  bool done = false;
  asio::async_connect(socket, endpoints, [&](boost::system::error_code e, const tcp::endpoint&) {
    connect_ec = e;
    done = true;
    timer.cancel();
  });
  timer.async_wait([&](boost::system::error_code e) {
    if (!e && !done) socket.close();
  });
  io.run();
  if (!done || connect_ec) {
    error = done ? connect_ec.message() : "timed out";
    return std::nullopt;
  }
  // Streamed solves send small frames that must not wait for more.
  socket.set_option(tcp::no_delay(true), ec);
  return socket;
}

}  // namespace

bool Relay::Forward(http::Context& c, const models::Job& job, std::string_view body) const {
  if (job.Node.empty() || job.Node == options_.name || RelayedRequest(c)) return false;
  auto owner = FindNode(db_, job.Node);
  if (!owner) {
    logging::Error("Cluster: the node registry cannot be read: ", owner.error());
    Unavailable(c, "The cluster's node registry cannot be read now; try again later");
    return true;
  }
  if (!*owner || (*owner)->age >= options_.lost_after) {
    // What the database holds about a finished job is all there is: answer it here.
    if (models::IsInactive(job.State)) return false;
    Unavailable(c, "The node that runs this job (" + job.Node + ") is not reachable");
    return true;
  }
  const std::string& url = (*owner)->url;
  const auto [host, port] = HostPort(url);
  asio::io_context io;
  std::string error;
  std::optional<tcp::socket> socket = Connect(io, host, port, error);
  if (!socket) {
    logging::Warningf("Cluster: node %q at %s cannot be reached: %s", job.Node, url, error);
    Unavailable(c, "The node that runs this job (" + job.Node + ") is not reachable");
    return true;
  }

  bhttp::request<bhttp::string_body> req;
  const bool head = c.req.Method() == "HEAD";
  req.method_string(c.req.Method());
  req.target(c.req.Target());
  req.version(11);
  for (const http::HeaderField& h : c.req.Headers()) {
    if (!HopByHop(h.name)) req.insert(h.name, h.value);
  }
  req.set(bhttp::field::host, host + ":" + port);
  req.set(kSecretHeader, options_.secret);
  req.set(kRelayedByHeader, options_.name);
  std::string forwarded = c.req.Header("X-Forwarded-For");
  req.set("X-Forwarded-For", (forwarded.empty() ? "" : forwarded + ", ") + c.req.ClientIP());
  req.set(bhttp::field::connection, "close");
  req.body() = std::string(body);
  req.prepare_payload();

  boost::system::error_code ec;
  bhttp::write(*socket, req, ec);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // No limit, said with the largest number: Boost 1.74 refuses every sized body when given none.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (head) parser.skip(true);
  if (!ec) bhttp::read_header(*socket, buffer, parser, ec);
  if (ec) {
    // The request may have been acted on: it is not tried again.
    logging::Warningf("Cluster: relay of %s %s to node %q failed: %s", c.req.Method(), c.req.Path(),
                      job.Node, ec.message());
    Unavailable(c, "The node that runs this job (" + job.Node + ") did not answer");
    return true;
  }

  const auto& res = parser.get();
  c.Status(static_cast<int>(res.result_int()));
  for (const auto& field : res) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (!HopByHop(name))
      c.AddHeader(name, std::string_view(field.value().data(), field.value().size()));
  }
  c.Abort();
  if (head || parser.is_done()) return true;

  std::array<char, 64 * 1024> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    bhttp::read(*socket, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    const size_t n = chunk.size() - parser.get().body().size;
    // Each piece goes out at once: a streamed solve's frames must reach the client as they come.
    if (n > 0 && (!c.Writer().Write(chunk.data(), n) || !c.Writer().Flush())) break;
    if (ec) {
      logging::Warningf("Cluster: the response of node %q broke off: %s", job.Node, ec.message());
      break;
    }
  }
  return true;
}

}  // namespace orvane::cluster
