/*
 * Builds a tree that describes a configuration record: sections hold child nodes, and leaves hold
 * a key name, a kind, help text and a typed pointer to the member that stores the value. Two small
 * helpers make the two sorts of node, and one nested initializer puts them together in the order
 * they are written. The tree holds no setting values of its own, so reading or writing through a
 * leaf acts directly on the record it was built from. That record therefore has to outlive the
 * tree and stay at the same address.
 */
#include "configuration/fields.h"

namespace orvane::configuration {

namespace {

// Takes its strings and children by value and moves them into the node, so temporaries passed by
// the caller are not copied again here. The children parameter is filled from a braced list, whose
// elements are const, so each child subtree is copied once per nesting level. The leaf Path, for
// example, is copied into Sqlite, again with Sqlite into Database, and again with Database into
// the returned vector. Such copies are harmless, because the copied pointer still names the same
// member of the record.
FieldNode Section(std::string name, std::string doc, std::vector<FieldNode> children) {
  // The values are positional and must follow the member order of FieldNode: name, kind, doc,
  // path, storage, children. The empty braces for storage select std::monostate, so a section has
  // no value to read or write. Code that visits storage has to accept that alternative or test for
  // kSection first.
  return {std::move(name), Kind::kSection, std::move(doc), false, {}, std::move(children)};
}
// The pointer type alone picks the alternative held in storage: &d.Driver becomes std::string*,
// &h.UseTLS becomes bool*. The kind is passed separately and nothing here compares the two. A
// member whose pointer type is not listed in Storage fails to compile, but a wrong kind beside a
// valid pointer compiles, and a std::get chosen from that kind would then throw
// std::bad_variant_access. Kind and member type have to be changed together.
FieldNode F(std::string name, Kind kind, Storage storage, std::string doc, bool path = false) {
  // The parameters come in a different order from the members: storage precedes doc in a call but
  // follows path in the node. A member added to the middle of FieldNode shifts the positions both
  // here and in Section. The last braces leave children empty, as a leaf has none.
  return {std::move(name), kind, std::move(doc), path, storage, {}};
}

// Names the last argument of F, so that a marked entry does not end in a bare true; leaving it out
// gives false. The mark is used with both kText and kTextList entries, so for a list such as
// HTMLTemplate it covers the whole list. It does not prove that a value names a file: LogFile is
// marked, yet its text gives '-' the meaning stderr.
constexpr bool kPath = true;

}  // namespace

// The parameter is a non-const reference because the nodes carry writable pointers into it.
// Changing values in place, even growing a list such as Formats, keeps the nodes valid, since they
// point to the string or vector object and not to its contents. Copying the record does not
// redirect them: nodes built from one record go on addressing it, and the copy needs a call of its
// own. Each call builds a new tree.
std::vector<FieldNode> DescribeFields(Configuration& c) {
  // These aliases must stay references. With plain auto, d would be a local copy, &d.Driver would
  // point into that copy, and the pointer would dangle as soon as the function returned.
  auto& d = c.Database;
  // Two settings called Port carry different kinds, kInt32 in Http and kInt in Postgres, so a kind
  // cannot be carried over from an entry with the same name.
  auto& h = c.Http;
  auto& a = c.API;
  // Paths also has ZelvikDict, ZelvikDict2, ZelvikVers and ZelvikDfltVer, which get no node
  // because DetectZelvik clears and rebuilds them from the Zelvik list. When that list is empty,
  // DetectZelvik adds the directories it finds to it, and they then show through this node's
  // pointer as well.
  auto& p = c.Paths;
  auto& t = c.Tasks;
  auto& cl = c.Cluster;
  // Relations between settings appear only in the help texts, such as CpusPerSolve falling back to
  // Tasks.SolverThreadLimit at 0, or ReadySolvers staying within NumWorkers. The table neither
  // checks nor applies them.
  auto& s = c.Slurm;
  using K = Kind;
  // The result has no root node: it is a list of top-level sections, and a nested key is
  // identified by the names on the way down, as in Database, Sqlite, Path. A member without an
  // entry here is absent from the tree, and no error reports it. Long help texts are adjacent
  // literals joined without a separator, so a piece that breaks off between words has to end with
  // a space.
  return {
      Section(
          "Database", "Database settings",
          {
              F("Driver", K::kText, &d.Driver,
                "Choose database driver, currently 'sqlite' or 'postgres'"),
              Section("Sqlite", "SQLite specific configuration",
                      {F("Path", K::kText, &d.Sqlite.Path,
                         "Path to the SQLite database file. If the database files does not exist "
                         "it is created, but not initialized.",
                         kPath)}),
              Section("Postgres", "Postgres specific configuration",
                      {
                          F("DatabaseName", K::kText, &d.Postgres.DatabaseName,
                            "Name of the Postgres database to use. The database must exist."),
                          F("Address", K::kText, &d.Postgres.Address, "Postgres database address"),
                          F("User", K::kText, &d.Postgres.User, "Postgres user to use"),
                          F("Password", K::kText, &d.Postgres.Password, "Postgres user's password"),
                          F("Port", K::kInt, &d.Postgres.Port, "Postgres server port"),
                          F("SslMode", K::kBool, &d.Postgres.SslMode, "Enable Postgres SSL mode"),
                      }),
              Section("MySql", "MySql specific configuration",
                      {
                          F("DatabaseName", K::kText, &d.MySql.DatabaseName,
                            "Name of the MySql database to use. The database must exists."),
                          F("Address", K::kText, &d.MySql.Address,
                            "MySql database address as network location tcp(hostname:port) or "
                            "socket unix(socketpath)"),
                          F("User", K::kText, &d.MySql.User, "MySql user to use"),
                          F("Password", K::kText, &d.MySql.Password, "MySql user's password"),
                      }),
          }),
      Section(
          "Http", "HTTP server configuration",
          {
              F("TrustedProxies", K::kTextList, &h.TrustedProxies, "List of trusted proxies"),
              F("Port", K::kInt32, &h.Port, "Serve HTTP(S) on this port"),
              F("Hostname", K::kText, &h.Hostname, "Serve HTTP with this host name"),
              F("UseTLS", K::kBool, &h.UseTLS, "Enable HTTPS"),
              F("TLSCertFile", K::kText, &h.TLSCertFile, "TLS certificate file (public)", kPath),
              F("TLSKeyFile", K::kText, &h.TLSKeyFile, "TLS key file (private)", kPath),
              F("TLSMinVersion", K::kText, &h.TLSMinVersion,
                "TLS minimum version, valid versions are currently 1.1, 1.2, 1.3"),
              F("SessionCookieName", K::kText, &h.SessionCookieName,
                "Name of the login session cookie"),
              F("SessionCookieTimeout", K::kDuration, &h.SessionCookieTimeout,
                "Expiry time of the session cookie"),
              F("ContentSecurityPolicy", K::kText, &h.ContentSecurityPolicy,
                "Server CSP for Content-Security-Policy header"),
              F("ContentSecurityReportOnly", K::kBool, &h.ContentSecurityReportOnly,
                "Report only for CSP, Content-Security-Policy-Report header"),
              F("StrictTransportSecurity", K::kDuration, &h.StrictTransportSecurity,
                "Timeout for Strict-Transport-Security header"),
              F("AccessControlAllowOrigin", K::kTextList, &h.AccessControlAllowOrigin,
                "List of hosts that a browser should allow using the API, '*' meaning all "
                "hosts."),
              F("HTMLTemplate", K::kTextList, &h.HTMLTemplate,
                "HTML template to use for templated content", kPath),
              F("HttpPageError", K::kText, &h.HttpPageError,
                "HTML or .content file to return for errors", kPath),
              F("EnableWebSite", K::kBool, &h.EnableWebSite, "Enable serving web pages"),
              F("EnableMetrics", K::kBool, &h.EnableMetrics,
                "Serve Prometheus metrics at /metrics (for accounts with the API right)"),
              F("SiteBase", K::kText, &h.SiteBase, "Base directory for web content", kPath),
              F("ServableFileTypes", K::kTextList, &h.ServableFileTypes,
                "List of file types (mime types) the web server is allowed to serve"),
              F("ShutdownKeyFile", K::kText, &h.ShutdownKeyFile,
                "Location of the shutdown key file", kPath),
              F("MaxConnections", K::kInt, &h.MaxConnections,
                "Open connections in all; when full, the longest idle one is closed for a new "
                "one. 0 or less: no limit"),
              F("MaxConnectionsPerClient", K::kInt, &h.MaxConnectionsPerClient,
                "Open connections from one client address (behind trusted proxies: per "
                "forwarded client). 0 or less: no limit"),
              F("MaxPasswordChecks", K::kInt, &h.MaxPasswordChecks,
                "Password checks running at once (each takes 32 MiB); a log-in beyond them "
                "waits PasswordCheckWait for one, then gets 503. 0 or less: one per core, "
                "between 2 and 8"),
              F("PasswordCheckWait", K::kDuration, &h.PasswordCheckWait,
                "How long a password check waits for a free one of MaxPasswordChecks"),
          }),
      Section("API", "API settings",
              {
                  F("AnonymousSubmit", K::kBool, &a.AnonymousSubmit,
                    "Enable anonymous submits when extended API is enabled"),
                  F("EnableUserAPI", K::kBool, &a.EnableUserAPI, "Enable extended API"),
                  F("EnableGetProblem", K::kBool, &a.EnableGetProblem,
                    "Enable downloading submitted problem files"),
                  F("EnableV0API", K::kBool, &a.EnableV0API, "Enable deprecated old API"),
                  F("AccessTokenMaxExpiry", K::kDuration, &a.AccessTokenMaxExpiry,
                    "Maximum lifetime of access tokens"),
              }),
      Section("Paths", "File paths",
              {
                  F("Zelvik", K::kTextList, &p.Zelvik,
                    "List of paths to different ZELVIK binary directories", kPath),
                  F("LogFile", K::kText, &p.LogFile, "Path to server log file, '-' meaning stderr",
                    kPath),
                  F("TaskBaseDir", K::kText, &p.TaskBaseDir,
                    "Directory to put job subdirectories in", kPath),
              }),
      Section(
          "Tasks", "Tasks and solving configuration",
          {
              F("Launcher", K::kText, &t.Launcher,
                "Where solver processes run: 'local' (children of the server) or 'slurm' (job "
                "steps started through srun, see the Slurm section)"),
              F("NumWorkers", K::kInt, &t.NumWorkers,
                "Number of worker threads (with the Slurm launcher, solves at once on the "
                "cluster; it may exceed the local cores)"),
              F("ReadySolvers", K::kInt, &t.ReadySolvers,
                "Maximum number of solver processes kept started and idle, so that a job does "
                "not wait for the solver to load; never more than NumWorkers. 0 means each job "
                "starts its own"),
              F("SolveTimeout", K::kDuration, &t.SolveTimeout,
                "Solver process hard timeout, i.e. maximum time before the process is killed. 0 "
                "means no timeout"),
              F("Timeout", K::kDuration, &t.Timeout,
                "Default waiting timeout, 0 meaning no timeout"),
              F("QueueCapacity", K::kInt, &t.QueueCapacity, "Solver queue capacity"),
              F("Formats", K::kTextList, &t.Formats,
                "Accepted format mimetypes, excluding compression extension. Empty list means "
                "accept all formats."),
              F("TimeLimit", K::kDuration, &t.TimeLimit,
                "Soft wall-clock time limit on solving, i.e. when the solver is requested to "
                "stop"),
              F("CPUTimeLimit", K::kDuration, &t.CPUTimeLimit,
                "Soft CPU time limit on solving, i,e, when the solver is requested to stop"),
              F("MemoryLimit", K::kSize, &t.MemoryLimit,
                "Soft memory limit: The solver is requested to stop if it uses more memory than "
                "this"),
              F("ItemLimit", K::kInt64, &t.ItemLimit,
                "Limit on number of items in task (variables, constraints, accs etc.)"),
              F("NonzeroLimit", K::kInt64, &t.NonzeroLimit,
                "Limit on number of constraint nonzeros in task"),
              F("TaskSizeLimit", K::kSize, &t.TaskSizeLimit,
                "Maximum acceptable size in bytes of a problem send to the server, also once "
                "decompressed by the solver. 0 means no limit"),
              F("SolverThreadLimit", K::kInt, &t.SolverThreadLimit,
                "Maximum number of thread used by a single solver instance. Default is "
                "unlimited"),
              F("KeepJobNumLimit", K::kInt, &t.KeepJobNumLimit,
                "Keep at least this many inactive jobs"),
              F("KeepJobMinAge", K::kDuration, &t.KeepJobMinAge,
                "Never remove a job that finished or changed less than this long ago"),
              F("HousekeepingDelay", K::kDuration, &t.HousekeepingDelay,
                "How often to run the housekeeping routine"),
              F("StopGracePeriod", K::kDuration, &t.StopGracePeriod,
                "When the server stops, how long running solves get to stop and keep their best "
                "solution before they are killed; queued jobs fail at once"),
              F("HardTimeoutGrace", K::kDuration, &t.HardTimeoutGrace,
                "When a solve reaches SolveTimeout, how long it gets to stop and keep its best "
                "solution before it is killed"),
          }),
      Section(
          "Cluster", "Several front nodes sharing one PostgreSQL or MariaDB database",
          {
              F("NodeName", K::kText, &cl.NodeName,
                "This node's name, unique in the cluster. Empty means no cluster: a single "
                "server"),
              F("AdvertiseURL", K::kText, &cl.AdvertiseURL,
                "How the other nodes reach this one, e.g. http://10.0.0.5:30080; requests for "
                "jobs stored here are relayed to it"),
              F("SecretFile", K::kText, &cl.SecretFile,
                "File holding the secret shared by the nodes, which node-to-node requests carry",
                kPath),
              F("HeartbeatInterval", K::kDuration, &cl.HeartbeatInterval,
                "How often this node records that it is alive"),
              F("NodeLostAfter", K::kDuration, &cl.NodeLostAfter,
                "A node silent for this long is lost: the other nodes fail its active jobs with "
                "'Node lost'"),
          }),
      Section("Slurm", "Solver runs as Slurm job steps (Tasks.Launcher = 'slurm')",
              {
                  F("Srun", K::kText, &s.Srun, "The srun program"),
                  F("Scancel", K::kText, &s.Scancel, "The scancel program"),
                  F("Partition", K::kText, &s.Partition,
                    "Partition of the steps; empty means the cluster's default"),
                  F("CpusPerSolve", K::kInt, &s.CpusPerSolve,
                    "CPUs per solve; 0 means Tasks.SolverThreadLimit, at least 1"),
                  F("MemoryPerSolve", K::kText, &s.MemoryPerSolve,
                    "Memory per solve as srun's --mem value (e.g. '4G'); empty means the cluster's "
                    "default"),
                  F("ExtraArgs", K::kTextList, &s.ExtraArgs,
                    "Further srun arguments, one argument each (no shell reads them)"),
                  F("CallbackHost", K::kText, &s.CallbackHost,
                    "The address of this server that solver steps connect back to"),
                  F("StartTimeout", K::kDuration, &s.StartTimeout,
                    "How long a solver step may take to start (allocation included) before its job "
                    "fails"),
              }),
  };
}

}  // namespace orvane::configuration
