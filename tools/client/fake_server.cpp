/*
 * Answers HTTP requests on a loopback port from one background thread, using blocking Asio and
 * Beast calls. The constructor binds, listens and then starts the thread, which accepts a
 * connection, does the TLS handshake if a certificate was given, parses one request, records it
 * and runs the handler on a reply bound to that stream. The reply helpers all end in Raw, so a
 * handler can mix them with bytes of its own. Handlers run on the server thread, so state they
 * share with the test needs its own synchronization.
 */
#include "client/fake_server.h"

// GCC 12 in C++20 mode needs <utility> before the Asio headers.
#include <utility>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <thread>

#include "utils/text.h"

namespace orvane::client::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Works for both the plain socket and the TLS stream. It holds a reference, so it must not outlive
// the stream; Serve keeps both on the stack for the handler call.
template <class Stream>
class StreamReply : public Reply {
 public:
  explicit StreamReply(Stream& s) : s_(s) {}
  void Raw(std::string_view bytes) override {
    beast::error_code ignored;  // a client that went away is the test's concern
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ignored);
  }

 private:
  Stream& s_;
};

std::string StatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
}

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  std::vector<std::string> all = Headers(name);
  // An absent header and one with an empty value both give ""; use Headers to tell them apart.
  return all.empty() ? "" : all.front();
}

std::vector<std::string> FakeRequest::Headers(std::string_view name) const {
  std::vector<std::string> out;
  std::string wanted = utils::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (utils::ToLower(k) == wanted) out.push_back(v);
  }
  return out;
}

void Reply::Send(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view body) {
  std::string head = StatusLine(status);
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  // The length is taken from the body. For a reply whose length and body disagree, write the head
  // through Raw instead.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  Raw(head);
  Raw(body);
}

void Reply::StartChunked(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = StatusLine(status);
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  Raw(head);
}

void Reply::Chunk(std::string_view data) {
  if (data.empty()) return;  // an empty chunk would end the body
  char size[32];
  // The size line is hexadecimal: 26 bytes of data give "1a\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  Raw(size);
  Raw(data);
  Raw("\r\n");
}

// A zero-size chunk and an empty trailer end the body. A handler that leaves this out produces a
// chunked reply that is cut off.
void Reply::End() { Raw("0\r\n\r\n"); }

std::string EncodeMessage(std::string_view message, size_t max_frame) {
  std::string out;
  auto frame = [&](std::string_view payload, bool last) {
    // The top bit marks the last frame and the other 15 bits hold the length, so max_frame must
    // lie in 1..32767. A last frame of 300 bytes (0x12c) starts with 0x81 0x2c.
    out.push_back(static_cast<char>((last ? 0x80 : 0) | (payload.size() >> 8)));
    out.push_back(static_cast<char>(payload.size() & 0xff));
    out.append(payload);
  };
  // A message whose size is a multiple of max_frame ends with an empty last frame: 6 bytes at
  // max_frame 3 give frames of 3, 3 and 0 bytes. An empty message is a single empty last frame.
  while (message.size() >= max_frame) {
    frame(message.substr(0, max_frame), false);
    message.remove_prefix(max_frame);
  }
  frame(message, true);
  return out;
}

struct FakeServer::Impl {
  Handler handler;
  bool tls = false;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  asio::ssl::context tls_context{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<FakeRequest> requests;  // guarded by mu
  std::thread thread;

  template <class Stream>
  void Serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Raised to 1 GiB, since Beast's default limit for request bodies is far smaller.
    parser.body_limit(1u << 30);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    FakeRequest r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg) r.headers.emplace_back(f.name_string(), f.value());
    r.body = msg.body();
    {
      // Recorded before the handler runs, so a test that has seen any part of the reply also finds
      // the request in the list. The lock is released before the handler, which may take long.
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(r);
    }
    StreamReply<Stream> reply(stream);
    handler(r, reply);
  }

  void Loop() {
    while (!stop) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // Tested again after accept, because the connection that wakes the thread at shutdown
      // carries no request.
      if (stop) break;
      if (ec) continue;
      if (tls) {
        // The stream only refers to the socket, so the shutdown and close below serve both the
        // plain and the TLS case.
        beast::ssl_stream<tcp::socket&> stream(socket, tls_context);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) Serve(stream);
      } else {
        Serve(socket);
      }
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }
};

FakeServer::FakeServer(Handler handler, std::string cert_file, std::string key_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (!cert_file.empty()) {
    impl_->tls = true;
    impl_->tls_context.use_certificate_chain_file(cert_file);
    impl_->tls_context.use_private_key_file(key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose a free port, which is read back here.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last: the thread reads the handler, the TLS settings and the acceptor without a lock,
  // so they must be complete and stay unchanged from here on.
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

FakeServer::~FakeServer() {
  impl_->stop = true;
  // Wake the blocked accept with a connection of our own.
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  // Waits for a handler that is still running; the thread sees the stop flag only between
  // connections.
  impl_->thread.join();
}

uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::url() const {
  // With TLS the URL names localhost, so the certificate must be valid for that name if the client
  // verifies it.
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

}  // namespace orvane::client::testing
