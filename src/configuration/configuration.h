// The configuration record: every setting of the server, filled once at start-up by InitArgs
// (defaults, then the file, then override words, then command-line options) and only read
// afterwards, without locks. main owns it and hands each part what it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/zelvikver.h"
#include "database/settings.h"

namespace orvane::configuration {

using SizeType = std::int64_t;              // bytes
using Duration = std::chrono::nanoseconds;  // signed 64-bit nanoseconds

using namespace std::chrono_literals;

// Persistence declares its own settings; the configuration holds them under these names.
using database::DatabaseSettings;
using database::MySqlSettings;
using database::PostgresSettings;
using database::SqliteSettings;

struct HttpSettings {
  // Empty: no proxy is trusted to name the client, not even one on loopback, unless configured.
  std::vector<std::string> TrustedProxies;
  std::int32_t Port = 30080;
  std::string Hostname;
  bool UseTLS = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSMinVersion = "1.2";
  std::string SessionCookieName = "zelvik-orvane-session";
  Duration SessionCookieTimeout = 720h;
  std::string ContentSecurityPolicy = "default-src 'self' 'unsafe-inline'";
  bool ContentSecurityReportOnly = false;
  Duration StrictTransportSecurity = 9125h;
  std::vector<std::string> AccessControlAllowOrigin;
  std::vector<std::string> HTMLTemplate = {"../../var/zelvik/default.tmpl"};
  std::string HttpPageError;
  bool EnableWebSite = false;
  bool EnableMetrics = false;
  std::string SiteBase = "../../var/zelvik/site";
  std::vector<std::string> ServableFileTypes = {".jpg", ".jpeg", ".png", ".css",
                                                ".js",  ".mjs",  ".html"};
  std::string ShutdownKeyFile;
  // Open connections in all, and from one client address; 0: no limit.
  std::int64_t MaxConnections = 4096;
  std::int64_t MaxConnectionsPerClient = 64;
  // Password checks (scrypt derivations) running at once; 0 or less: one per core, 2 to 8.
  std::int64_t MaxPasswordChecks = 0;
  // How long a password check waits for one of them before its request gets 503.
  Duration PasswordCheckWait = 1s;

  // Derived by InitArgs; never in the file.
  bool AccessControlAllowOriginAll = false;
  std::vector<std::string> AccessControlAllowOriginList;
  std::set<std::string> ServableFileTypeMap;
};

struct APISettings {
  bool AnonymousSubmit = false;
  bool EnableUserAPI = false;
  bool EnableGetProblem = false;
  bool EnableV0API = false;
  Duration AccessTokenMaxExpiry = 8760h;

  bool Unsafe = false;  // set by --unsafe: authentication over plain HTTP allowed
};

struct PathsSettings {
  std::vector<std::string> Zelvik;
  std::string LogFile = "-";
  std::string TaskBaseDir = "../../var/zelvik/tasks";

  // Filled by solver discovery; never in the file.
  Ver3 ZelvikDfltVer;
  std::vector<Ver3> ZelvikVers;
  std::map<Ver3, std::string> ZelvikDict;
  std::map<Ver2, Ver3> ZelvikDict2;

  // The discovered version for a client's version request (empty: the default version).
  std::optional<Ver3> SelectZelvikVer(std::string_view request) const;
};

struct TasksSettings {
  // Where solver processes run: "local" (children of the server) or "slurm" (job steps).
  std::string Launcher = "local";
  std::int64_t NumWorkers = 1;
  // Solver processes kept started ahead of the jobs, at most one per worker; 0 (or less):
  // each job starts its own.
  std::int64_t ReadySolvers = 8;
  Duration SolveTimeout = 60s;
  Duration Timeout = 60s;  // reserved: nothing acts on it yet
  std::int64_t QueueCapacity = 5;
  std::vector<std::string> Formats;
  Duration TimeLimit{0};
  Duration CPUTimeLimit{0};
  SizeType MemoryLimit = 0;
  std::int64_t ItemLimit = 0;
  std::int64_t NonzeroLimit = 0;
  SizeType TaskSizeLimit = SizeType{1} << 30;  // uploads, and problems once decompressed
  std::int64_t SolverThreadLimit = 0;
  std::int64_t KeepJobNumLimit = 100;
  Duration KeepJobMinAge = 1h;  // housekeeping never removes a job changed more recently
  Duration HousekeepingDelay = 60s;
  // How long running solves get to answer "stop" when the server stops; then they are killed.
  Duration StopGracePeriod = 5s;
  // How long a solve that reached SolveTimeout gets to answer "stop"; then it is killed.
  Duration HardTimeoutGrace = 5s;
};

// Several front nodes on one shared database. Empty NodeName: a single server, as without it.
struct ClusterSettings {
  std::string NodeName;
  // How the other nodes reach this one, e.g. "http://127.0.0.1:30081".
  std::string AdvertiseURL;
  // The file holding the secret that node-to-node requests carry.
  std::string SecretFile;
  Duration HeartbeatInterval = 2s;
  // A node whose heartbeat is older than this is lost: its active jobs fail with "Node lost".
  Duration NodeLostAfter = 10s;
};

// Solver runs as Slurm job steps (Tasks.Launcher "slurm").
struct SlurmSettings {
  std::string Srun = "srun";
  std::string Scancel = "scancel";
  std::string Partition;  // empty: the cluster's default partition
  // 0: the job's thread limit (Tasks.SolverThreadLimit), at least 1.
  std::int64_t CpusPerSolve = 0;
  std::string MemoryPerSolve;          // srun's --mem text; empty: the cluster's default
  std::vector<std::string> ExtraArgs;  // each one srun argument
  // The address solver steps connect back to.
  std::string CallbackHost = "127.0.0.1";
  // How long a step may wait for its allocation and connection before its job fails.
  Duration StartTimeout = 60s;
};

struct Configuration {
  // Set from the command line, never from the file.
  std::string fileName;
  bool CreateDB = false;
  bool Debug = false;
  bool Profile = false;
  bool Verbose = false;
  std::string ResetAdminPassword;

  DatabaseSettings Database;
  HttpSettings Http;
  APISettings API;
  PathsSettings Paths;
  TasksSettings Tasks;
  ClusterSettings Cluster;
  SlurmSettings Slurm;

  // Finds the installed solver versions from Paths.Zelvik (searching the usual places when it
  // is empty) and fills the discovery fields of Paths. True when at least one was found.
  bool DetectZelvik();
  // The same, asking each solver program for its version through `probe`: the output of
  // "<program> --version" where the solver runs, nothing when it could not be run.
  using VersionProbe = std::function<std::optional<std::string>(const std::string& program)>;
  bool DetectZelvik(const VersionProbe& probe);
};

}  // namespace orvane::configuration
