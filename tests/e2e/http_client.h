// A small blocking HTTP/1.1 client for tests: one request per connection unless sent raw.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvane::e2e {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (any case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool send_body_length = true;  // Content-Length for the body (also when empty, for POST/PUT)
};

// Sends the request to 127.0.0.1:port and reads the whole answer (Content-Length, chunked, or
// until the server closes). Throws on socket errors.
HttpResponse Send(uint16_t port, const HttpRequest& request);

// Sends raw bytes and returns everything the server sends until it closes the connection (or
// timeout_ms passes without data).
std::string SendRaw(uint16_t port, const std::string& bytes, int timeout_ms = 10000);

// One raw connection, for exchanges that a whole request at once cannot show (slow clients,
// idle keep-alive connections, endless headers).
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all bytes; false once the server has closed or reset the connection.
  bool Send(const std::string& bytes);
  // Reads what arrives within timeout_ms of quiet, until the server closes.
  std::string Read(int timeout_ms);
  // Waits up to timeout_ms; true when the server closed the connection by then (any data that
  // came first is discarded).
  bool ClosedByServer(int timeout_ms);

 private:
  int fd_;
};

// Parses one response from the front of text (for raw exchanges); consumed gets its length.
HttpResponse ParseResponse(const std::string& text, size_t* consumed = nullptr, bool head = false);

}  // namespace orvane::e2e
