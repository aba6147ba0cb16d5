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

// Parses one response from the front of text (for raw exchanges); consumed gets its length.
HttpResponse ParseResponse(const std::string& text, size_t* consumed = nullptr, bool head = false);

}  // namespace orvane::e2e
