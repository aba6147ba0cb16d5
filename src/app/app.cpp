// Carries out the server's commands once the command line is read: opens the log file and the
// database, then migrates it (initialize), sets the administrator's password (reset-admin) or
// builds the service once (metrics, task manager, cluster node, router) and serves. The database
// connection is opened here once and handed to every part that reads or writes records.
#include "app/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/router.h"
#include "cluster/node.h"
#include "cluster/relay.h"
#include "configuration/configfile.h"
#include "configuration/configuration.h"
#include "database/connection.h"
#include "database/derivation_slots.h"
#include "database/models/migration.h"
#include "database/models/models.h"
#include "database/types.h"
#include "http/http.h"
#include "logging/serverlog.h"
#include "metrics/server_metrics.h"
#include "solverproto/codes.h"
#include "taskman/launchers/slurm_launcher.h"
#include "taskman/taskman.h"
#include "utils/console.h"
#include "utils/fd.h"
#include "utils/files.h"
#include "utils/lock_file.h"
#include "utils/text.h"

namespace orvane::app {

namespace {

// Printed with --verbose before anything else.
constexpr char kPresentation[] =
    "\n"
    "    #################################################################\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #             ###   ####   #   #   ###   #   #  #####           #\n"
    "    #            #   #  #   #  #   #  #   #  ##  #  #               #\n"
    "    #            #   #  ####   #   #  #####  # # #  ####            #\n"
    "    #            #   #  #  #    # #   #   #  #  ##  #               #\n"
    "    #             ###   #   #    #    #   #  #   #  #####           #\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #                 ORVANE optimization server 3.0                #\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #                                                               #\n"
    "    #################################################################\n";
static_assert(sizeof(kPresentation) - 1 == 1121);

// Opens the log file for appending (owner-only when created) and makes it the log output.
// Returns the descriptor, or -1 when logging stays on standard error.
int OpenLogFile(const std::string& path) {
  if (path.empty() || path == "-") return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) logging::Fatal("open " + path + ": " + std::strerror(errno));
  logging::SetOutput(fd);
  api::SetAccessLogOutput(fd);
  return fd;
}

void CloseLogFile(int fd, const configuration::Configuration& config) {
  if (fd < 0) return;
  logging::SetOutput(STDERR_FILENO);
  utils::CloseOrPanic(fd, config.Paths.LogFile);
}

// Sets the password of the built-in administrator, creating the user when it is missing.
// Never returns on failure.
void reset_admin(database::Connection& db, const configuration::Configuration& config) {
  logging::Println("Resetting 'admin' password...");
  std::string password = config.ResetAdminPassword;
  if (password.empty()) {
    auto read = utils::ReadNewPassword();
    if (!read)
      logging::Fatalf("could not read password: %s (the password is unchanged)",
                      read.error().text());
    password = std::move(*read);
  }
  models::UserQueryAttributes query;
  query.Username = "admin";
  auto found = models::FindUser(db, query);
  if (!found) {
    logging::Debug("User 'admin' not found");
    models::User admin;
    admin.Username = "admin";
    admin.Password = password;
    admin.PermAdmin = true;
    admin.PermLogin = true;
    admin.Disabled = false;
    if (auto created = admin.Create(db); !created)
      logging::Fatal("Could not update 'admin' password: ", created.error());
    logging::Info("User successfully created!");
  } else {
    logging::Debug("User 'admin' found:", found->Username);
    found->Password = password;
    if (auto updated = found->Update(db, models::UserPropMaskPassword); !updated)
      logging::Fatal("Could not update 'admin' password: ", updated.error());
  }
  logging::Println("Password successfully changed.");
}

// Writes the shutdown key for whoever may stop the server: owner-only, replacing an old key.
// The key itself is never logged.
void WriteShutdownKey(const std::string& path, const std::string& key) {
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ::fchmod(fd, 0600);
    ok = utils::WriteAll(fd, key, path).has_value();
    utils::CloseOrPanic(fd, path);
  }
  if (ok) {
    logging::Printf("Shutdown key written to '%s'", path);
  } else {
    logging::Warning("Could not create shutdown key file");
  }
}

// Holds the lock that makes a server the only one on its SQLite database: a second server
// would fail the first one's running jobs as left over from an earlier run. The lock file lies
// beside the database's real file, so that another path to the same file finds the same lock.
// Null for other engines and an in-memory database. Never returns on failure.
std::unique_ptr<utils::LockFile> LockSqliteDatabase(const database::DatabaseSettings& settings) {
  const std::string& path = settings.Sqlite.Path;
  if (utils::ToLower(settings.Driver) != "sqlite" || path.empty() || path == "-") return nullptr;
  std::error_code ec;
  std::string real = std::filesystem::weakly_canonical(path, ec).string();
  if (ec || real.empty()) real = path;
  const std::string lock_path = real + ".lock";
  auto lock = utils::LockFile::TryLock(lock_path);
  if (lock) return std::move(*lock);
  if (lock.error().Is(utils::ErrLockHeld)) {
    logging::Fatalf(
        "Database %s is in use by another server (its lock %s is %s): stop that server first, "
        "or give this one a database of its own",
        path, lock_path, lock.error().text());
  }
  logging::Fatalf("Could not lock database %s: %s", path, lock.error().text());
}

[[noreturn]] void ServerTerminated(const Error& e) {
  std::fprintf(stderr, "Server terminated: %s\n", e.text().c_str());
  logging::Fatal("Server terminated: ", e);
}

// Creates the job directory root (owner-only) when it is missing.
void EnsureJobDirectory(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    // The parents it creates are the owner's alone too (start-up runs on one thread).
    const mode_t old_mask = ::umask(077);
    fs::create_directories(path, ec);
    ::umask(old_mask);
    if (!ec) fs::permissions(path, fs::perms::owner_all, ec);
    if (ec) logging::Fatalf("Job directory Paths.TaskBaseDir=\"%s\" is not a directory", path);
    return;
  }
  if (!fs::is_directory(st))
    logging::Fatalf("Job directory Paths.TaskBaseDir=\"%s\" is not a directory", path);
}

}  // namespace

int Run(configuration::Startup& startup) {
  configuration::Configuration& config = startup.config;

  if (config.Verbose) {
    std::cout << kPresentation;
    std::cout.flush();
  }
  const int log_fd = OpenLogFile(config.Paths.LogFile);
  if (config.Debug) logging::SetLogLevel(logging::LogLevelAll);
  if (config.Debug)
    logging::Debugf("Configuration:\n%s", configuration::WriteConfigWithoutPasswords(config));

  logging::Debug("Connect to database");
  auto opened =
      database::NewConnection(config.Verbose, config.Debug, config.CreateDB, config.Database);
  if (!opened) logging::Fatal(opened.error().text());
  // Lives until the process ends, after every part that was given it.
  const std::unique_ptr<database::Connection> db = std::move(*opened);

  if (startup.command == configuration::Command::kInitialize) {
    logging::Info("Initialize database models");
    if (auto r = models::MigrateModels(*db); !r) logging::Panic(r.error());
    if (auto r = models::InitializeUsers(*db); !r) logging::Warning("Failed to initialize users");
    logging::Info("Database migration completed.");
    if (!config.ResetAdminPassword.empty()) reset_admin(*db, config);
    CloseLogFile(log_fd, config);
    return 0;
  }
  if (startup.command == configuration::Command::kResetAdmin) {
    reset_admin(*db, config);
    CloseLogFile(log_fd, config);
    return 0;
  }

  // The maintenance commands above may run beside a server: they never touch jobs, SQLite
  // serialises their writes with the server's, and a package upgrade runs initialize while the
  // old server still serves.
  const std::unique_ptr<utils::LockFile> db_lock = LockSqliteDatabase(config.Database);
  if (auto r = models::CheckSchema(*db); !r) logging::Fatal(r.error().text());
  database::DerivationSlots::Process().Configure(
      config.Http.MaxPasswordChecks > 0
          ? static_cast<int>(std::min<std::int64_t>(config.Http.MaxPasswordChecks, 1 << 16))
          : database::DerivationSlots::DefaultLimit(),
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(config.Http.PasswordCheckWait, configuration::Duration::zero())));
  if (config.Paths.ZelvikDict.empty() && !config.DetectZelvik())
    logging::Fatal("No ZELVIK solver versions successfully configured");
  if (config.Tasks.Launcher == "slurm") {
    // The solver runs on the cluster's nodes: discovery reports the versions they run. A cluster
    // that does not answer now (its controller restarting, say) fails the jobs with its reason
    // instead of keeping the server down.
    const taskman::SlurmStepSettings step = taskman::SlurmStepSettingsFrom(config);
    const configuration::PathsSettings local = config.Paths;
    if (!config.DetectZelvik([&step](const std::string& program) {
          return taskman::ProbeVersionThroughSlurm(step, program);
        })) {
      logging::Warning("No solver version answered through srun; the local versions stand");
      config.Paths = local;
    }
  }
  EnsureJobDirectory(config.Paths.TaskBaseDir);

  metrics::ServerMetrics server_metrics(
      {std::begin(solverproto::kResponseCodes), std::end(solverproto::kResponseCodes)},
      {std::begin(solverproto::kTerminationCodes), std::end(solverproto::kTerminationCodes)});
  db->SetStatementObserver([&server_metrics](database::Clock::duration elapsed, bool failed) {
    server_metrics.Statement(elapsed, failed);
  });

  // As a cluster node: the nodes share the database, so SQLite (one machine's file) cannot be it.
  std::optional<cluster::NodeOptions> node;
  if (!config.Cluster.NodeName.empty()) {
    if (db->driver() == database::Driver::kSqlite)
      logging::Fatal(
          "Cluster.NodeName is set, but the nodes of a cluster need a shared "
          "database: use PostgreSQL (Database.Driver=postgres), not SQLite");
    auto options = cluster::NodeOptionsFrom(config.Cluster);
    if (!options) logging::Fatal(options.error());
    if (auto r = cluster::CheckNameFree(*db, *options); !r) logging::Fatal(r.error());
    node = std::move(*options);
  }

  // Jobs that an earlier run left active can never finish now.
  if (auto r = taskman::FailLeftoverJobs(*db, config.Cluster.NodeName); !r)
    logging::Warning("Failed to mark the jobs of an earlier run failed: ", r.error());
  if (auto r = taskman::RemoveOrphanJobDirs(*db, config.Paths.TaskBaseDir); !r)
    logging::Warning("Failed to remove the directories of removed jobs: ", r.error());
  taskman::TaskManager task_manager(*db, config);
  task_manager.SetMetrics(&server_metrics);

  std::unique_ptr<cluster::Relay> relay;
  std::unique_ptr<cluster::Heartbeat> heartbeat;
  if (node) {
    relay = std::make_unique<cluster::Relay>(*db, *node);
    const std::int64_t workers = config.Tasks.NumWorkers;
    heartbeat = std::make_unique<cluster::Heartbeat>(*db, *node, [&task_manager, workers] {
      const taskman::Stats stats = task_manager.GetStats();
      cluster::NodeBeat beat;
      beat.running = stats.running;
      beat.queued = stats.queued;
      beat.workers = workers;
      return beat;
    });
  }

  std::string shutdown_key;
  if (auto key = database::UUID::NewRandom(); !key) {
    logging::Fatal("Failed to create shutdown secret: ", key.error());
  } else {
    shutdown_key = key->String();
  }

  WriteShutdownKey(config.Http.ShutdownKeyFile, shutdown_key);
  api::RouterOptions router_options = api::RouterOptionsFrom(config);
  router_options.metrics = &server_metrics;
  router_options.relay = relay.get();
  auto router = api::SetupRouter(config.Http, router_options, *db, task_manager, shutdown_key);
  if (!router) logging::Fatal(router.error());
  task_manager.StartHouseKeeping();
  logging::Println("Serve...");
  if (auto r = task_manager.StartServing(); !r) ServerTerminated(r.error());

  auto served = (*router)->Run(config.Http.UseTLS);
  if (!served && served.error().Is(api::ListenFailed)) logging::Fatal(served.error());
  task_manager.Shutdown();
  if (!served && !served.error().Is(http::ServerClosed)) ServerTerminated(served.error());
  logging::Println("Server stopped.");
  CloseLogFile(log_fd, config);
  return 0;
}

}  // namespace orvane::app
