// A small HTTP/1.1 server on a loopback port for the client's tests: one connection at a
// time, one request per connection, answered by a handler that writes raw bytes, so that a
// test controls exactly how a reply is framed and cut. Optionally over TLS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::client::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (by its name, without regard to case), or "".
  std::string Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

// Writes the reply of one request.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void Raw(std::string_view bytes) = 0;

  // A whole reply with Content-Length.
  void Send(int status, const std::vector<std::pair<std::string, std::string>>& headers,
            std::string_view body = "");
  // A chunked reply: the head, then each Chunk as one chunk, then End.
  void StartChunked(int status, const std::vector<std::pair<std::string, std::string>>& headers);
  void Chunk(std::string_view data);
  void End();
};

// Frames a message as the server does, with frames of at most max_frame payload bytes.
std::string EncodeMessage(std::string_view message, size_t max_frame = 32767);

class FakeServer {
 public:
  using Handler = std::function<void(const FakeRequest&, Reply&)>;

  // Listens on 127.0.0.1 on a free port. With cert_file and key_file, serves TLS.
  explicit FakeServer(Handler handler, std::string cert_file = "", std::string key_file = "");
  ~FakeServer();

  uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https://localhost:<port> with TLS).
  std::string url() const;
  // The requests received so far.
  std::vector<FakeRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::client::testing
