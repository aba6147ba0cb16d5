/*
 * Writes one request as text, sends it over a fresh loopback connection and parses the text that
 * comes back. Send asks the server to close the connection, so reading to the close yields the
 * whole answer before ParseResponse sees it. SendRaw takes the same connect, send and read steps
 * but returns the bytes unparsed; a caller can pass them to ParseResponse and use consumed to step
 * from one response to the next. No state is kept between calls.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstring>
#include <stdexcept>

namespace orvane::e2e {

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

namespace {

// The caller owns the returned descriptor and must close it; on failure nothing stays open and an
// exception is thrown.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
  return fd;
}

// One send may take only part of the data, so off counts what was accepted. MSG_NOSIGNAL turns a
// closed peer into an error return; otherwise SIGPIPE could end the test process.
void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server may close early (413, 431); read its answer anyway
    off += static_cast<size_t>(n);
  }
}

// The timeout covers each wait for data, not the whole read. Timeout, close and error all end the
// loop alike and return what has arrived.
std::string ReadUntilClose(int fd, int timeout_ms) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

HttpResponse ParseResponse(const std::string& text, size_t* consumed, bool head) {
  HttpResponse resp;
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no complete response header");
  std::string header = text.substr(0, end);
  size_t pos = header.find("\r\n");
  std::string status_line = header.substr(0, pos);
  // "HTTP/1.1 200" is exactly 12 characters, with the status at index 9 to 11.
  if (status_line.size() < 12) throw std::runtime_error("bad status line: " + status_line);
  resp.status = std::stoi(status_line.substr(9, 3));
  // pos stands on the line break before the next header, and is npos when the status line is all
  // there is.
  while (pos != std::string::npos) {
    size_t next = header.find("\r\n", pos + 2);
    std::string line =
        header.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      resp.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  size_t body_start = end + 4;
  size_t body_end = text.size();
  // These responses end at the blank line, even if a HEAD answer names a Content-Length.
  const bool no_body = head || resp.status == 204 || resp.status == 304 || resp.status / 100 == 1;
  if (no_body) {
    body_end = body_start;
  } else if (strcasecmp(resp.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    // For "5\r\nhello\r\n0\r\n\r\n", size 5 appends "hello", p skips 5 + 2 bytes to the "0" line,
    // and that ends the loop.
    size_t p = body_start;
    while (true) {
      size_t line_end = text.find("\r\n", p);
      if (line_end == std::string::npos) throw std::runtime_error("cut chunked body");
      size_t len = std::stoul(text.substr(p, line_end - p), nullptr, 16);
      p = line_end + 2;
      if (len == 0) {
        size_t trailer_end = text.find("\r\n", p);
        body_end = trailer_end == std::string::npos ? text.size() : trailer_end + 2;
        break;
      }
      if (p + len > text.size()) throw std::runtime_error("cut chunk");
      resp.body.append(text, p, len);
      p += len + 2;
    }
  } else if (resp.HasHeader("Content-Length")) {
    size_t len = std::stoul(resp.Header("Content-Length"));
    if (body_start + len > text.size()) throw std::runtime_error("cut body");
    resp.body = text.substr(body_start, len);
    body_end = body_start + len;
  } else {
    // Without a length the body runs to the end of the text, so consumed covers all of it.
    resp.body = text.substr(body_start);
  }
  if (consumed != nullptr) *consumed = body_end;
  return resp;
}

HttpResponse Send(uint16_t port, const HttpRequest& request) {
  std::string wire = request.method + " " + request.target +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  for (const auto& [k, v] : request.headers) wire += k + ": " + v + "\r\n";
  // An empty POST sends "Content-Length: 0", while an empty GET sends no length.
  if (request.send_body_length &&
      (!request.body.empty() || request.method == "POST" || request.method == "PUT"))
    wire += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  wire += "\r\n" + request.body;
  int fd = Connect(port);
  SendAll(fd, wire);
  std::string text = ReadUntilClose(fd, 600000);
  ::close(fd);
  return ParseResponse(text, nullptr, request.method == "HEAD");
}

std::string SendRaw(uint16_t port, const std::string& bytes, int timeout_ms) {
  int fd = Connect(port);
  SendAll(fd, bytes);
  std::string text = ReadUntilClose(fd, timeout_ms);
  ::close(fd);
  return text;
}

}  // namespace orvane::e2e
