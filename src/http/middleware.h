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

// One line per request: time, status, latency, client address, method and path with its query
// (secret values redacted, RedactedTarget), written through out (standard output when unset).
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

struct SameOriginOptions {
  // The scheme of this server's own origin: "https" with TLS, "http" without.
  bool tls = false;
  // The allowed origins and the answers to their preflight requests. When the list is not
  // empty (or allows all), requests from other origins are refused, whatever they carry.
  CorsOptions cors;
  // Path prefixes the rules apply to ("/api/"); other paths pass untouched.
  std::vector<std::string> prefixes;
  // Route patterns of GET routes that change state (POST, PUT, PATCH and DELETE always do).
  std::vector<std::string> state_changing_gets;
};

// The cross-origin rules of a set of routes, for use on the router (it then sees the preflight
// requests, which match no route). For requests under one of the prefixes:
// - an allowed Origin gets the CORS headers, and its preflight (OPTIONS with
//   Access-Control-Request-Method) is answered 204;
// - with an origin list, any other Origin (neither allowed nor this server: scheme and Host)
//   is refused with 403;
// - a state-changing request that comes from another site is marked (IsCrossSiteWrite): its
//   Origin is neither this server nor allowed, its Sec-Fetch-Site is "cross-site", or its
//   Sec-Fetch-Site is "same-site" without an allowed Origin. The credential check refuses the
//   credentials a browser adds by itself (cookies) on marked requests. Requests with neither
//   header (non-browser clients) are never marked.
Handler SameOriginWrites(SameOriginOptions opts);
// Whether SameOriginWrites marked the request.
bool IsCrossSiteWrite(const Context& c);

}  // namespace orvane::http
