// Test support: a server on a free loopback port run by a thread, and a raw-socket client
// that reads responses byte by byte as a client would (no HTTP library on the client side).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "http/http.h"

namespace orvane::http::testing {

// Starts serving at construction, stops (gracefully) at destruction.
class TestServer {
 public:
  TestServer(Router& router, ServerOptions opts) : server_(router, std::move(opts)) {
    Result<void> r = server_.Listen("127.0.0.1:0");
    if (!r) throw std::runtime_error(r.error().text());
    thread_ = std::thread([this] { serve_result_ = server_.Serve(); });
  }
  ~TestServer() { Stop(); }
  void Stop() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return server_.Port(); }
  Server& server() { return server_; }
  const Result<void>& serve_result() const { return serve_result_; }

 private:
  Server server_;
  Result<void> serve_result_;
  std::thread thread_;
};

struct Response {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool chunked = false;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// A plain TCP client. Every wait is bounded (so that a broken server fails the test instead
// of hanging it), but no test asserts on how long anything took.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // False when the server closed or reset the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more input into the buffer; false at end of input, on error or after wait_ms.
  bool Fill(int wait_ms = 20000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Whether the server closed the connection (end of input with nothing more to read).
  bool ClosedByServer(int wait_ms = 20000) {
    while (Fill(wait_ms)) {
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char ch;
    return ::recv(fd_, &ch, 1, MSG_PEEK) <= 0;
  }

  std::optional<std::string> Line() {
    for (;;) {
      size_t e = in_.find("\r\n");
      if (e != std::string::npos) {
        std::string l = in_.substr(0, e);
        in_.erase(0, e + 2);
        return l;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  std::optional<std::string> Bytes(size_t n) {
    while (in_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
  }

  // Reads one response; nullopt when the connection ended first. For a HEAD request pass
  // head = true: the body is not read.
  std::optional<Response> Read(bool head = false) {
    Response r;
    std::optional<std::string> status = Line();
    if (!status || status->size() < 12) return std::nullopt;
    r.status = std::stoi(status->substr(9, 3));
    for (;;) {
      std::optional<std::string> l = Line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
      size_t colon = l->find(':');
      std::string name = l->substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = l->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    if (r.status == 100) return Read(head);
    if (head || r.status == 204 || r.status == 304) return r;
    if (r.Header("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::optional<std::string> size_line = Line();
        if (!size_line) return std::nullopt;
        size_t n = std::stoul(*size_line, nullptr, 16);
        if (n == 0) {
          if (!Line()) return std::nullopt;
          break;
        }
        std::optional<std::string> chunk = Bytes(n);
        if (!chunk || !Line()) return std::nullopt;
        r.body += *chunk;
      }
    } else if (!r.Header("content-length").empty()) {
      std::optional<std::string> b = Bytes(std::stoul(r.Header("content-length")));
      if (!b) return std::nullopt;
      r.body = *b;
    } else {
      while (Fill()) {
      }
      r.body = in_;
      in_.clear();
    }
    return r;
  }

  std::optional<Response> Roundtrip(std::string_view request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head);
  }

 private:
  int fd_ = -1;
  std::string in_;
};

inline std::string Get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) +
         "\r\n";
}

}  // namespace orvane::http::testing
