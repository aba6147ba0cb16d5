/*
 * Sets up a scratch directory and database for a test, runs the program's initialize command on
 * them, then spawns the same program as a server and learns its port from its captured output. The
 * constructor does this in order and returns only after the listening line appears, so requests
 * can follow at once. The methods that end the server share pid_, which is positive while the
 * child is uncollected and -1 once waitpid has reaped it; that stops a later call from signalling
 * a process id the system may have reused.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "database/connection.h"
#include "database/crypto.h"
#include "database/models/testing/engines.h"
#include "run.h"

// Passed to posix_spawn so that the server inherits the test's environment, including SLURM_CONF
// set by the Slurm tests.
extern char** environ;

namespace orvane::e2e {

namespace fs = std::filesystem;

std::string AdminPassword() { return "admin pw"; }

std::string LoginCookie(const ServerProcess& server, const std::string& user,
                        const std::string& password,
                        std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse r = server.Send({"POST", "/api/v1/login", std::move(headers),
                                nlohmann::json{{"Username", user}, {"Password", password}}.dump()});
  std::string set = r.Header("Set-Cookie");
  // Drops the cookie's attributes: "sid=ab; Path=/" gives "sid=ab". Without a semicolon, find
  // returns npos and the whole value is kept.
  return r.status == 200 ? set.substr(0, set.find(';')) : "";
}

namespace {

// SQLite would map to kMySql here, so callers rule it out first.
database::Driver DriverOf(Engine e) {
  return e == Engine::kPostgres ? database::Driver::kPostgres : database::Driver::kMySql;
}

// A TOML text value: the test values hold no quotes or backslashes, but stay safe if they do.
std::string TomlText(const std::string& v) {
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The database section for a server engine, written to an owner-only file so that the
// password stays off the command line.
std::string DatabaseFile(const database::DatabaseSettings& s) {
  if (s.Driver == "postgres") {
    return "[Database]\nDriver = \"postgres\"\n[Database.Postgres]\nAddress = " +
           TomlText(s.Postgres.Address) + "\nPort = " + std::to_string(s.Postgres.Port) +
           "\nUser = " + TomlText(s.Postgres.User) +
           "\nPassword = " + TomlText(s.Postgres.Password) +
           "\nDatabaseName = " + TomlText(s.Postgres.DatabaseName) + "\n";
  }
  return "[Database]\nDriver = \"mysql\"\n[Database.MySql]\nAddress = " +
         TomlText(s.MySql.Address) + "\nUser = " + TomlText(s.MySql.User) +
         "\nPassword = " + TomlText(s.MySql.Password) +
         "\nDatabaseName = " + TomlText(s.MySql.DatabaseName) + "\n";
}

// The initialize run and the server run both start from these arguments, which keeps them on the
// same database and task directory.
std::vector<std::string> BaseArgs(const fs::path& dir, Engine engine) {
  std::vector<std::string> args = {ORVANE_BIN, "-c"};
  if (engine == Engine::kSqlite) {
    args.insert(args.end(), {"-", "Database.Driver=sqlite",
                             "Database.Sqlite.Path=" + (dir / "orvane.db").string()});
  } else {
    args.push_back((dir / "orvane.conf").string());
  }
  args.insert(args.end(), {"-M", ZELVIK_BIN_DIR, "Paths.TaskBaseDir=" + (dir / "tasks").string()});
  return args;
}

}  // namespace

std::string EngineName(Engine e) {
  return e == Engine::kSqlite ? "sqlite" : e == Engine::kPostgres ? "postgres" : "mysql";
}

bool EngineAvailable(Engine e) {
  return e == Engine::kSqlite || models::testing::TestServerSettings(DriverOf(e)).has_value();
}

// Binding with port 0, left by the zeroed address, makes the kernel pick a port, and getsockname
// reads it back. The socket is closed before returning, so the port is not reserved for the
// caller.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(std::vector<std::string> extra, Engine engine, uint16_t port,
                             const ServerProcess* share_database_with)
    : engine_(engine) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/orvane-e2e-XXXXXX";
  dir_ = mkdtemp(tmpl);
  if (share_database_with != nullptr) {
    // A SQLite file lives in its own server's directory, and the copied configuration names one
    // driver, so the engines must match.
    if (engine == Engine::kSqlite || share_database_with->engine_ != engine)
      throw std::runtime_error("only a database on a test server can be shared");
    fs::copy_file(share_database_with->dir_ / "orvane.conf", dir_ / "orvane.conf");
  } else if (engine != Engine::kSqlite) {
    // The process id and 8 random hex digits keep parallel test runs and several servers in one
    // test apart. All letters are lower case because PostgreSQL folds unquoted names, and the
    // configuration must name the same database.
    std::string name = "orve2e_" + std::to_string(getpid()) + "_" +
                       database::HexLower(database::RandomBytes(4).value());
    auto settings = models::testing::TestServerSettings(DriverOf(engine), name);
    if (!settings) throw std::runtime_error("test database server variables are not set");
    if (auto r = models::testing::RunOnTestServer(DriverOf(engine), "CREATE DATABASE " + name);
        !r) {
      throw std::runtime_error("cannot create the test database: " + r.error().text());
    }
    // Left empty when the database is shared, so that the destructor of the borrowing server does
    // not drop it.
    database_ = name;
    int fd = ::open((dir_ / "orvane.conf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string text = DatabaseFile(*settings);
    bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!written) throw std::runtime_error("cannot write the configuration file");
  }
  // A server that shares a database runs this too, so initialize must also succeed on a database
  // already set up.
  std::vector<std::string> init = BaseArgs(dir_, engine);
  init.insert(init.end(), {"initialize", "--unsafe-admin-password", AdminPassword()});
  RunResult r = RunProgram(init);
  if (r.status != 0) throw std::runtime_error("initialize failed: " + r.err);

  std::vector<std::string> args = BaseArgs(dir_, engine);
  args.insert(args.end(), {"-p", std::to_string(port), "-S", key_file()});
  // Placed last so that a test can repeat an option given above, as the hard timeout test does
  // with -M.
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers refer into args, which must stay unchanged until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out = (dir_ / "server.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of standard output: the actions run in order, and both streams then
  // share one file offset instead of overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start orvane");

  // The final newline keeps a half-written line from matching, so "43" is never taken for port
  // 43210.
  static const std::regex kListen(R"(Listen to HTTPS? at .*:(\d+)\n)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string text = Output();
    if (std::regex_search(text, m, kListen)) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("orvane ended at start-up:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("orvane did not start listening:\n" + Output());
}

// The server ends before its database is dropped and its directory removed, so it no longer uses
// either. Failures of both clean-up steps are ignored.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) Terminate();
  if (!database_.empty()) {
    (void)models::testing::RunOnTestServer(
        DriverOf(engine_), models::testing::DropDatabaseStatement(DriverOf(engine_), database_));
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

ServerDatabase::ServerDatabase(const std::string& db_path) {
  database::DatabaseSettings s;
  s.Driver = "sqlite";
  s.Sqlite.Path = db_path;
  auto conn = database::Open(s, database::SqlLogMode::kErrorsButNotFound);
  if (!conn) throw std::runtime_error(conn.error().text());
  conn_ = std::move(*conn);
}

// Reads the whole file anew on each call; a file that cannot be opened gives an empty string.
std::string ServerProcess::Output() const {
  std::ifstream in(dir_ / "server.out");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An exit with status 3 returns 3, and death by SIGTERM (15) returns 143. Past the deadline the
// child is killed and the result is -1, as it is when no child is left.
int ServerProcess::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Leaves pid_ set, so a later WaitExit can still collect the status.
void ServerProcess::RequestStop() const {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

// Keeps the directory and database for inspection until the destructor runs.
void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int ServerProcess::Terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return WaitExit();
}

}  // namespace orvane::e2e
