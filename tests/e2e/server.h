// Starts the real orvane binary on a free loopback port with its own database, job directory
// and the bundled solver, for tests that talk to it over sockets. The database is a fresh
// SQLite file, or a fresh database on the PostgreSQL or MariaDB test server named by
// ORVANE_TEST_PG_* / ORVANE_TEST_MYSQL_* (scripts/start-test-databases), dropped afterwards.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http_client.h"

namespace orvane::database {
class Connection;
}

namespace orvane::e2e {

enum class Engine { kSqlite, kPostgres, kMySql };

// "sqlite", "postgres", "mysql".
std::string EngineName(Engine e);
// Whether the engine's test server is configured (always true for SQLite).
bool EngineAvailable(Engine e);

// A free loopback port now (for a server that must know its port before it starts).
uint16_t FreePort();

class ServerProcess {
 public:
  // extra: options and SECT.KEY=VALUE overrides added to the command line. port: the port to
  // serve on (0: any free one). share_database_with: another server on a test server engine
  // whose database this one uses too (that server drops it, and must outlive this one).
  explicit ServerProcess(std::vector<std::string> extra = {}, Engine engine = Engine::kSqlite,
                         uint16_t port = 0, const ServerProcess* share_database_with = nullptr);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string db_path() const { return (dir_ / "orvane.db").string(); }
  std::string key_file() const { return (dir_ / "shutdown.key").string(); }
  // The database made for this server on a test server; empty with SQLite.
  const std::string& database() const { return database_; }
  // What the server wrote to standard output and standard error so far.
  std::string Output() const;

  HttpResponse Send(const HttpRequest& r) const { return e2e::Send(port_, r); }
  // Waits for the process to end (after a shutdown request) and returns its exit status.
  int WaitExit(int timeout_ms = 60000);
  // Sends SIGTERM without waiting for the server to end.
  void RequestStop() const;
  // Stops the server with SIGTERM and returns its exit status.
  int Terminate();
  // Ends the server at once with SIGKILL, as a crash would.
  void Kill();

 private:
  std::filesystem::path dir_;
  Engine engine_;
  std::string database_;  // the database created on a test server, or empty
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A server's SQLite database opened from the test, for the model operations of the test.
class ServerDatabase {
 public:
  explicit ServerDatabase(const std::string& db_path);
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  database::Connection& conn() { return *conn_; }

 private:
  std::unique_ptr<database::Connection> conn_;
};

// The password the test servers give the administrator.
std::string AdminPassword();

// The session cookie ("name=value") of a log-in to server, or "" when it was refused.
std::string LoginCookie(const ServerProcess& server, const std::string& user = "admin",
                        const std::string& password = AdminPassword(),
                        std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace orvane::e2e
