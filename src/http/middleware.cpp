#include "http/middleware.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "http/urltext.h"

namespace orvane::http {

Handler Recovery(RecoveryOptions opts) {
  return [opts = std::move(opts)](Context& c) {
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // Once the status went out it cannot change: let the connection loop cut the body off,
    // so that the client does not take a truncated body for a whole one.
    if (c.Committed()) std::rethrow_exception(std::current_exception());
    std::fprintf(stderr, "http: recovered from failure on %s %s: %s\n", c.req.Method().c_str(),
                 c.req.Path().c_str(), what.c_str());
    if (opts.on_failure) opts.on_failure(c, what);
    c.AbortWithStatus(500);
  };
}

std::string AccessLogLine(std::chrono::system_clock::time_point when, int status,
                          std::chrono::nanoseconds latency, std::string_view client,
                          std::string_view method, std::string_view path) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d - %H:%M:%S", &tm);
  char lat[32];
  double us = static_cast<double>(latency.count()) / 1000.0;
  if (us < 1000) {
    std::snprintf(lat, sizeof lat, "%.3fµs", us);
  } else if (us < 1e6) {
    std::snprintf(lat, sizeof lat, "%.3fms", us / 1000);
  } else {
    std::snprintf(lat, sizeof lat, "%.3fs", us / 1e6);
  }
  char line[128];
  std::snprintf(line, sizeof line, "[HTTP] %s | %3d | %13s | %15.*s | %-7.*s ", date, status, lat,
                static_cast<int>(client.size()), client.data(), static_cast<int>(method.size()),
                method.data());
  std::string out = line;
  out += '"';
  out.append(path);
  out += "\"\n";
  return out;
}

Handler AccessLog(std::function<void(std::string_view)> out) {
  return [out = std::move(out)](Context& c) {
    auto start = std::chrono::steady_clock::now();
    auto when = std::chrono::system_clock::now();
    c.Next();
    std::string line = AccessLogLine(when, c.StatusCode(), std::chrono::steady_clock::now() - start,
                                     c.req.ClientIP(), c.req.Method(), c.req.Target());
    if (out) {
      out(line);
    } else {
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

Result<void> ValidateCorsOptions(const CorsOptions& opts) {
  for (const std::string& o : opts.allow_origins) {
    if (o.find('*') != std::string::npos) continue;
    if (!o.starts_with("http://") && !o.starts_with("https://")) {
      return Fail("bad origin: origins must contain '*' or include http://,https://");
    }
  }
  return {};
}

Handler Cors(CorsOptions opts) {
  struct Prepared {
    CorsOptions opts;
    std::string methods, headers, expose, max_age;
  };
  auto p = std::make_shared<Prepared>();
  p->methods = JoinList(opts.allow_methods);
  p->headers = JoinList(opts.allow_headers);
  p->expose = JoinList(opts.expose_headers);
  p->max_age = std::to_string(opts.max_age.count());
  p->opts = std::move(opts);
  return [p](Context& c) {
    std::string origin = c.req.Header("Origin");
    if (origin.empty()) return;
    std::string host = c.req.Host();
    if (origin == "http://" + host || origin == "https://" + host) return;
    const CorsOptions& o = p->opts;
    bool allowed = o.allow_all_origins;
    for (size_t i = 0; !allowed && i < o.allow_origins.size(); ++i) {
      allowed = MatchOrigin(o.allow_origins[i], origin);
    }
    if (!allowed) {
      c.AbortWithStatus(403);
      return;
    }
    c.SetHeader("Access-Control-Allow-Origin", o.allow_all_origins ? "*" : origin);
    if (!o.allow_all_origins) c.AddHeader("Vary", "Origin");
    if (o.allow_credentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
    if (c.req.Method() == "OPTIONS") {
      if (!p->methods.empty()) c.SetHeader("Access-Control-Allow-Methods", p->methods);
      if (!p->headers.empty()) c.SetHeader("Access-Control-Allow-Headers", p->headers);
      if (o.max_age.count() > 0) c.SetHeader("Access-Control-Max-Age", p->max_age);
      c.AbortWithStatus(204);
      return;
    }
    if (!p->expose.empty()) c.SetHeader("Access-Control-Expose-Headers", p->expose);
  };
}

}  // namespace orvane::http
