// Ready-made middleware: failure recovery, access log, cross-origin checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "utils/result.h"

namespace orvane::http {

// Catches any exception thrown by the rest of the chain and answers 500 (unless the response
// was already sent, in which case the connection is closed after the handler). A report goes
// to standard error; on_failure, when set, is called too with the request and the failure text.
struct RecoveryOptions {
  std::function<void(Context&, std::string_view what)> on_failure;
};
Handler Recovery(RecoveryOptions opts = {});

// One line per request: time, status, latency, client address, method and path, written
// through out (standard output when unset).
Handler AccessLog(std::function<void(std::string_view line)> out = {});
// The line AccessLog writes.
std::string AccessLogLine(std::chrono::system_clock::time_point when, int status,
                          std::chrono::nanoseconds latency, std::string_view client,
                          std::string_view method, std::string_view path);

struct CorsOptions {
  bool allow_all_origins = false;
  // Exact origins ("https://site.example"), or patterns with one "*" ("https://*.example").
  std::vector<std::string> allow_origins;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
  std::chrono::seconds max_age{0};
};

// An entry that holds no "*" and starts with neither "http://" nor "https://" is an error.
Result<void> ValidateCorsOptions(const CorsOptions& opts);

// Requests without Origin, or whose Origin is this server itself ("http://" or "https://"
// followed by the Host), pass untouched. Allowed origins get the allow-origin and
// expose-headers headers (a preflight OPTIONS request is answered 204 with the allowed
// methods, headers and max age); any other origin is refused with 403.
Handler Cors(CorsOptions opts);

}  // namespace orvane::http
