// One HTTP/1.1 exchange over plain TCP or TLS: the request (with the body streamed from a
// file), then the response head and its body in pieces as they arrive.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/options.h"
#include "utils/result.h"

namespace orvane::client {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT"
  std::string target;  // path and query, e.g. "/api/v1/log?offset=12"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body_file;  // sent as the body (with its Content-Length) when not empty
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, by its name compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ResponseHandlers {
  // Called once, when the status and headers have arrived; an error ends the exchange.
  std::function<Result<void>(const HttpResponse&)> on_head;
  // Called with each piece of the body as it arrives; an error ends the exchange.
  std::function<Result<void>(std::string_view)> on_body;
};

// Connects to the server, sends the request and reads the response to its end. ca_file, when
// not empty, holds the CA certificates trusted for https instead of the system's. The server's
// certificate must be valid for the URL's host name.
Result<HttpResponse> Exchange(const ServerUrl& server, const std::string& ca_file,
                              const HttpRequest& request, const ResponseHandlers& handlers);

}  // namespace orvane::client
