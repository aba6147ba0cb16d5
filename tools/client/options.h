// The command line of orvane-client: commands, options, the server URL and the problem's
// content type.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace orvane::client {

enum class Command {
  kHelp,
  kSubmit,         // upload a problem, print its job token
  kSolve,          // solve and wait for the solution
  kStream,         // solve with the live multiplexed log
  kBackground,     // start a solve in the background, follow its log, fetch the solution
  kSolution,       // fetch a job's solution
  kLog,            // fetch (or follow) a job's solver log from an offset
  kBreak,          // ask a running job to stop
  kVersion,        // the server's version
  kClientVersion,  // --version: the client's own version, and the server's with --server
};

struct ServerUrl {
  bool https = false;
  std::string host;  // an IPv6 literal without its brackets
  std::string port;  // decimal; 80 or 443 when the URL names none
  std::string base;  // path prefix put before "/api/v1/..."; empty, or starting with "/"

  // The Host header's value: host, bracketed when it is an IPv6 literal, and ":port" when the
  // port is not the scheme's default.
  std::string HostHeader() const;
};

// "http://host[:port][/prefix]" or "https://...". No user information, query or fragment.
Result<ServerUrl> ParseServerUrl(std::string_view url);

// The problem content type for a file name, "application/x-zelvik-<format>" with "+gzip" or
// "+zstd" for a ".gz" or ".zst" suffix. Extensions are compared without regard to case.
Result<std::string> ContentTypeForFile(std::string_view path);

// The value of --content-type: a full media type is taken as it stands; a short name such as
// "mps" or "lp+gzip" gets the "application/x-zelvik-" prefix.
std::string ExpandContentType(std::string_view value);

inline constexpr std::string_view kDefaultServer = "http://localhost:30080";
inline constexpr std::string_view kAccessTokenVariable = "ORVANE_ACCESS_TOKEN";

struct Options {
  Command command = Command::kHelp;
  ServerUrl server;
  std::string access_token;  // sent as X-Zelvik-Access-Token when not empty
  std::string ca_file;       // trusted CA certificates for https; empty: the system's
  std::string problem_file;  // the problem to upload; empty when a job token names the job
  std::string job_token;
  std::string content_type;            // the problem's, when problem_file is set
  std::string accept;                  // the wanted solution format; empty: the server's default
  std::string output;                  // solution file; empty: standard output
  std::string solver_version;          // X-Zelvik-Request-Ver; empty: the server's choice
  std::vector<std::string> streams;    // X-Zelvik-Stream values of a streaming solve
  std::vector<std::string> callbacks;  // X-Zelvik-Callback values of a streaming solve
  int64_t offset = 0;                  // where the log command starts
  bool follow = false;                 // the log command polls until the job is done
  bool no_wait = false;                // background: only start the solve
  std::chrono::milliseconds poll_interval{1000};
  // stream: --progress / --no-progress; unset: shown when standard error is a terminal.
  std::optional<bool> progress;
  bool server_named = false;  // --server was given (--version then asks the server too)
};

// Parses the arguments after the program name. env_token is the value of ORVANE_ACCESS_TOKEN
// (nullptr when unset); --token wins over it. Options may come before or after the command.
Result<Options> ParseArgs(const std::vector<std::string>& args, const char* env_token);

// The help text.
std::string UsageText();

}  // namespace orvane::client
