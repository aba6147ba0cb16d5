/*
 * Builds request handlers from option structs: two wrap the rest of the chain, two inspect a
 * request's origin. Recovery and AccessLog call c.Next() and act on the outcome, so they cover
 * just what runs inside that call. Cors and SameOriginWrites read headers and either abort with a
 * status or return; they share PreparedCors, built once and const from then on. SameOriginWrites
 * may also leave a mark in the Context, which IsCrossSiteWrite reads, so it has to run before any
 * handler that asks.
 */
#include "http/middleware.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <set>

#include "http/urltext.h"
#include "logging/serverlog.h"

namespace orvane::http {

// Turns an exception from a later handler into a 500, provided the response is not committed yet.
// The exception_ptr outlives the catch blocks, which is what allows the rethrow below them.
Handler Recovery(RecoveryOptions opts) {
  return [opts = std::move(opts)](Context& c) {
    std::string what;
    std::exception_ptr failure;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
      failure = std::current_exception();
    } catch (...) {
      what = "unknown exception";
      failure = std::current_exception();
    }
    // Once the status went out it cannot change: let the connection loop cut the body off,
    // so that the client does not take a truncated body for a whole one. (Outside its catch
    // block the failure is only reachable through the pointer kept there.)
    if (c.Committed()) std::rethrow_exception(failure);
    logging::Errorf("http: recovered from failure on %s %s: %s", c.req.Method(), c.req.Path(),
                    what);
    if (opts.on_failure) opts.on_failure(c, what);
    c.AbortWithStatus(500);
  };
}

std::string AccessLogLine(std::chrono::system_clock::time_point when, int status,
                          std::chrono::nanoseconds latency, std::string_view client,
                          std::string_view method, std::string_view path) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The reentrant form: requests are handled on several threads, and localtime would share one
  // static buffer among them.
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d - %H:%M:%S", &tm);
  char lat[32];
  double us = static_cast<double>(latency.count()) / 1000.0;
  // The unit follows the size: 1,500 ns gives 1.5 and prints as "1.500µs", while 2,500,000 ns
  // gives 2500 and prints as "2.500ms".
  if (us < 1000) {
    std::snprintf(lat, sizeof lat, "%.3fµs", us);
  } else if (us < 1e6) {
    std::snprintf(lat, sizeof lat, "%.3fms", us / 1000);
  } else {
    std::snprintf(lat, sizeof lat, "%.3fs", us / 1e6);
  }
  char line[128];
  // The views need not end in a null byte, hence the explicit lengths. snprintf cuts at 127
  // characters; the path can be long, so it is appended to the string afterwards.
  std::snprintf(line, sizeof line, "[HTTP] %s | %3d | %13s | %15.*s | %-7.*s ", date, status, lat,
                static_cast<int>(client.size()), client.data(), static_cast<int>(method.size()),
                method.data());
  std::string out = line;
  out += '"';
  out.append(path);
  out += "\"\n";
  return out;
}

// Latency comes from the steady clock, which clock adjustments do not disturb; the system clock
// supplies just the printed date. The line is written after c.Next() returns, so an exception
// passing through here leaves no line.
Handler AccessLog(std::function<void(std::string_view)> out) {
  return [out = std::move(out)](Context& c) {
    auto start = std::chrono::steady_clock::now();
    auto when = std::chrono::system_clock::now();
    c.Next();
    std::string line =
        AccessLogLine(when, c.StatusCode(), std::chrono::steady_clock::now() - start,
                      c.req.ClientIP(), c.req.Method(), RedactedTarget(c.req.Target()));
    if (out) {
      out(line);
    } else {
      // A single fwrite per line keeps lines from different threads from mixing.
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  };
}

namespace {

bool MatchOrigin(const std::string& pattern, std::string_view origin) {
  size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == origin;
  std::string_view pre = std::string_view(pattern).substr(0, star);
  std::string_view post = std::string_view(pattern).substr(star + 1);
  return origin.size() >= pre.size() + post.size() && origin.starts_with(pre) &&
         origin.ends_with(post);
}

std::string JoinList(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

// An empty list passes. Neither Cors nor SameOriginWrites runs this check, so it is up to whoever
// builds the options.
Result<void> ValidateCorsOptions(const CorsOptions& opts) {
  for (const std::string& o : opts.allow_origins) {
    if (o.find('*') != std::string::npos) continue;
    if (!o.starts_with("http://") && !o.starts_with("https://")) {
      return Fail("bad origin: origins must contain '*' or include http://,https://");
    }
  }
  return {};
}

namespace {

// CorsOptions with their header values joined once.
class PreparedCors {
 public:
  explicit PreparedCors(CorsOptions opts)
      : methods_(JoinList(opts.allow_methods)),
        headers_(JoinList(opts.allow_headers)),
        expose_(JoinList(opts.expose_headers)),
        max_age_(std::to_string(opts.max_age.count())),
        opts_(std::move(opts)) {}

  bool HasList() const { return opts_.allow_all_origins || !opts_.allow_origins.empty(); }

  bool Allows(std::string_view origin) const {
    if (opts_.allow_all_origins) return true;
    for (const std::string& pattern : opts_.allow_origins) {
      if (MatchOrigin(pattern, origin)) return true;
    }
    return false;
  }

  // The headers of an answer to an allowed origin; a preflight request is answered here.
  void Answer(Context& c, const std::string& origin, bool preflight) const {
    c.SetHeader("Access-Control-Allow-Origin", opts_.allow_all_origins ? "*" : origin);
    // The answer now depends on the Origin, and a cache must not hand it to another one.
    if (!opts_.allow_all_origins) c.AddHeader("Vary", "Origin");
    if (opts_.allow_credentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
    if (preflight) {
      if (!methods_.empty()) c.SetHeader("Access-Control-Allow-Methods", methods_);
      if (!headers_.empty()) c.SetHeader("Access-Control-Allow-Headers", headers_);
      if (opts_.max_age.count() > 0) c.SetHeader("Access-Control-Max-Age", max_age_);
      c.AbortWithStatus(204);
      return;
    }
    if (!expose_.empty()) c.SetHeader("Access-Control-Expose-Headers", expose_);
  }

 private:
  // Members are initialised in this order, so the strings must stay above opts_: they read the
  // constructor's argument before it is moved from.
  std::string methods_, headers_, expose_, max_age_;
  CorsOptions opts_;
};

constexpr const char* kCrossSiteWriteKey = "http.CrossSiteWrite";

}  // namespace

// Requests without an Origin, or whose Origin is this host under either scheme, pass without CORS
// headers. Every other OPTIONS request from an allowed origin is answered as a preflight.
Handler Cors(CorsOptions opts) {
  auto p = std::make_shared<const PreparedCors>(std::move(opts));
  return [p](Context& c) {
    std::string origin = c.req.Header("Origin");
    if (origin.empty()) return;
    std::string host = c.req.Host();
    if (origin == "http://" + host || origin == "https://" + host) return;
    if (!p->Allows(origin)) {
      c.AbortWithStatus(403);
      return;
    }
    p->Answer(c, origin, c.req.Method() == "OPTIONS");
  };
}

// Acts only on paths under one of the prefixes; with no prefixes it does nothing.
Handler SameOriginWrites(SameOriginOptions opts) {
  struct Prepared {
    explicit Prepared(SameOriginOptions o)
        : scheme(o.tls ? "https://" : "http://"),
          cors(std::move(o.cors)),
          prefixes(std::move(o.prefixes)),
          state_changing_gets(o.state_changing_gets.begin(), o.state_changing_gets.end()) {}
    std::string scheme;
    PreparedCors cors;
    std::vector<std::string> prefixes;
    std::set<std::string, std::less<>> state_changing_gets;
  };
  auto p = std::make_shared<const Prepared>(std::move(opts));
  return [p](Context& c) {
    const Request& req = c.req;
    if (std::none_of(p->prefixes.begin(), p->prefixes.end(),
                     [&](const std::string& prefix) { return req.Path().starts_with(prefix); })) {
      return;
    }
    enum class From { kUnknown, kItself, kAllowed, kForeign };
    const std::string origin = req.Header("Origin");
    From from = From::kUnknown;
    if (!origin.empty()) {
      const std::string host = req.Host();
      from = !host.empty() && EqualFold(origin, p->scheme + host) ? From::kItself
             : p->cors.Allows(origin)                             ? From::kAllowed
                                                                  : From::kForeign;
    }
    const std::string& method = req.Method();
    if (from == From::kAllowed) {
      p->cors.Answer(c, origin,
                     method == "OPTIONS" && req.HasHeader("Access-Control-Request-Method"));
      if (c.IsAborted()) return;
    }
    // With no list configured, a foreign origin is not refused here; its writes are marked below
    // instead.
    if (from == From::kForeign && p->cors.HasList()) {
      c.AbortWithStatus(403);
      return;
    }
    const bool changes_state = (method != "GET" && method != "HEAD" && method != "OPTIONS") ||
                               (method == "GET" && p->state_changing_gets.contains(c.FullPath()));
    if (!changes_state) return;
    const std::string site = req.Header("Sec-Fetch-Site");
    // A request with neither Origin nor Sec-Fetch-Site stays unmarked. Marking does not abort: the
    // handler decides.
    if (from == From::kForeign || EqualFold(site, "cross-site") ||
        (EqualFold(site, "same-site") && from != From::kAllowed)) {
      c.Set(kCrossSiteWriteKey, true);
    }
  };
}

// No mark reads as false, which includes requests SameOriginWrites never saw.
bool IsCrossSiteWrite(const Context& c) {
  const bool* marked = c.Get<bool>(kCrossSiteWriteKey);
  return marked != nullptr && *marked;
}

}  // namespace orvane::http
