#include "client/http_client.h"

// GCC 12 in C++20 mode needs <utility> before the Asio headers.
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdint>
#include <limits>

#include "utils/text.h"

namespace orvane::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kBodyPiece = 64 * 1024;

// The upload file could not be read: no answer of the server can help then.
const ErrorKind kUnreadableBody{"unreadable body"};

std::string Where(const ServerUrl& s) {
  return (s.https ? "https://" : "http://") + s.HostHeader();
}

template <class Request>
void SetHeaders(Request& r, const ServerUrl& server, const HttpRequest& request) {
  r.set(http::field::host, server.HostHeader());
  r.set(http::field::user_agent, "orvane-client/" ORVANE_CLIENT_VERSION);
  // One exchange per connection; the server closes it when the reply is complete.
  r.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) r.insert(name, value);
}

template <class Stream>
Result<void> WriteRequest(Stream& stream, const ServerUrl& server, const HttpRequest& request) {
  beast::error_code ec;
  http::verb verb = http::string_to_verb(request.method);
  std::string target = server.base + request.target;
  if (request.body_file.empty()) {
    http::request<http::empty_body> r(verb, target, 11);
    SetHeaders(r, server, request);
    http::write(stream, r, ec);
  } else {
    http::request<http::file_body> r(verb, target, 11);
    SetHeaders(r, server, request);
    r.body().open(request.body_file.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      return Fail(kUnreadableBody, "cannot read '" + request.body_file + "': " + ec.message());
    }
    r.prepare_payload();
    http::write(stream, r, ec);
  }
  if (ec) return Fail("sending the request to " + Where(server) + " failed: " + ec.message());
  return {};
}

template <class Stream>
Result<HttpResponse> Transfer(Stream& stream, const ServerUrl& server, const HttpRequest& request,
                              const ResponseHandlers& handlers) {
  // A server may answer before it has read the whole upload (a refused content type, a
  // problem too large) and close: its answer says more than the failed write.
  Result<void> sent = WriteRequest(stream, server, request);
  if (!sent && sent.error().Is(kUnreadableBody)) return Fail(sent.error());

  beast::error_code ec;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // No limit: a solution is as large as it is. (Beast 1.74 compares a declared length with an
  // empty optional wrongly, so the limit is the largest value rather than none.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (request.method == "HEAD") parser.skip(true);
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    if (!sent) return Fail(sent.error());
    return Fail("reading the reply from " + Where(server) + " failed: " + ec.message());
  }
  HttpResponse response;
  const auto& head = parser.get();
  response.status = static_cast<int>(head.result_int());
  response.reason = std::string(head.reason());
  for (const auto& field : head) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (handlers.on_head) {
    if (Result<void> r = handlers.on_head(response); !r) return Fail(r.error());
  }
  std::vector<char> piece(kBodyPiece);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    // read_some returns as soon as some input was parsed, so that a streamed body is handed
    // on while it arrives.
    http::read_some(stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t n = piece.size() - parser.get().body().size;
    if (n > 0 && handlers.on_body) {
      if (Result<void> r = handlers.on_body(std::string_view(piece.data(), n)); !r) {
        return Fail(r.error());
      }
    }
    if (ec) {
      return Fail("the reply from " + Where(server) + " broke off: " + ec.message());
    }
  }
  return response;
}

Result<void> Connect(tcp::socket& socket, const ServerUrl& server) {
  beast::error_code ec;
  tcp::resolver resolver(socket.get_executor());
  auto endpoints = resolver.resolve(server.host, server.port, ec);
  if (ec) return Fail("cannot find the server " + server.host + ": " + ec.message());
  asio::connect(socket, endpoints, ec);
  if (ec) return Fail("cannot connect to " + Where(server) + ": " + ec.message());
  return {};
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  std::string wanted = utils::ToLower(name);
  for (const auto& [n, v] : headers) {
    if (utils::ToLower(n) == wanted) return v;
  }
  return std::nullopt;
}

Result<HttpResponse> Exchange(const ServerUrl& server, const std::string& ca_file,
                              const HttpRequest& request, const ResponseHandlers& handlers) {
  asio::io_context io;
  if (!server.https) {
    tcp::socket socket(io);
    if (Result<void> r = Connect(socket, server); !r) return Fail(r.error());
    Result<HttpResponse> response = Transfer(socket, server, request, handlers);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    return response;
  }

  asio::ssl::context tls(asio::ssl::context::tls_client);
  beast::error_code ec;
  if (ca_file.empty()) {
    tls.set_default_verify_paths(ec);
  } else {
    tls.load_verify_file(ca_file, ec);
  }
  if (ec) {
    return Fail("cannot load the trusted certificates" +
                (ca_file.empty() ? std::string() : " from '" + ca_file + "'") + ": " +
                ec.message());
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<tcp::socket> stream(io, tls);
  stream.set_verify_callback(asio::ssl::host_name_verification(server.host));
  // Servers that host several names choose the certificate by this name.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), server.host.c_str())) {
    return Fail("cannot set the TLS server name " + server.host);
  }
  if (Result<void> r = Connect(stream.next_layer(), server); !r) return Fail(r.error());
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    std::string why = ec.message();
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
    return Fail("TLS handshake with " + Where(server) + " failed: " + why);
  }
  Result<HttpResponse> response = Transfer(stream, server, request, handlers);
  // No close_notify exchange: waiting for the server's reply to it could hang, and the reply
  // was complete by its own framing.
  beast::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  return response;
}

}  // namespace orvane::client
