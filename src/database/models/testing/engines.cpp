/*
 * Gives each parameterised test a private database and removes it afterwards. Setup picks a
 * temporary SQLite file, or reads the server's environment variables, opens an admin connection
 * and creates a uniquely named database through it. It then opens the test's own connection and
 * migrates if asked. Teardown closes that connection first, then drops the database or deletes the
 * files.
 */
#include "database/models/testing/engines.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "database/crypto.h"
#include "database/models/migration.h"

namespace orvane::models::testing {
namespace {

using database::Driver;

struct ServerEnv {
  std::string host, port, user, password, db;
};

// All five variables or nothing: one unset name gives nullopt, while a variable set to an empty
// string still counts as set.
std::optional<ServerEnv> ReadEnv(const std::string& prefix) {
  ServerEnv env;
  std::pair<const char*, std::string*> keys[] = {{"HOST", &env.host},
                                                 {"PORT", &env.port},
                                                 {"USER", &env.user},
                                                 {"PASSWORD", &env.password},
                                                 {"DB", &env.db}};
  for (auto& [key, field] : keys) {
    const char* v = std::getenv((prefix + key).c_str());
    if (v == nullptr) return std::nullopt;
    *field = v;
  }
  return env;
}

// MySQL takes host and port inside one address text, such as tcp(localhost:3306), whereas
// PostgreSQL takes them as separate fields.
database::DatabaseSettings ServerSettings(Driver driver, const ServerEnv& env,
                                          const std::string& db) {
  database::DatabaseSettings s;
  if (driver == Driver::kPostgres) {
    s.Driver = "postgres";
    s.Postgres.Address = env.host;
    s.Postgres.Port = std::stoll(env.port);
    s.Postgres.User = env.user;
    s.Postgres.Password = env.password;
    s.Postgres.DatabaseName = db;
  } else {
    s.Driver = "mysql";
    s.MySql.Address = "tcp(" + env.host + ":" + env.port + ")";
    s.MySql.User = env.user;
    s.MySql.Password = env.password;
    s.MySql.DatabaseName = db;
  }
  return s;
}

// The text goes in twice: Exec receives it to describe the statement, and the body streams it into
// the session, which is what runs it.
Result<void> RunOn(database::Connection& conn, const std::string& sql) {
  return conn.Exec(sql, [&](database::Stmt& s) -> Result<void> {
    s.sql << sql;
    return {};
  });
}

}  // namespace

std::optional<database::DatabaseSettings> TestServerSettings(Driver driver, const std::string& db) {
  auto env = ReadEnv(driver == Driver::kPostgres ? "ORVANE_TEST_PG_" : "ORVANE_TEST_MYSQL_");
  if (!env) return std::nullopt;
  return ServerSettings(driver, *env, db.empty() ? env->db : db);
}

std::string DropDatabaseStatement(Driver driver, const std::string& name) {
  std::string drop = "DROP DATABASE IF EXISTS " + name;
  // PostgreSQL refuses to drop a database that has open sessions unless forced; the clause is its
  // own syntax, so MySQL must not get it.
  if (driver == Driver::kPostgres) drop += " WITH (FORCE)";
  return drop;
}

Result<void> RunOnTestServer(Driver driver, const std::string& sql) {
  auto settings = TestServerSettings(driver);
  if (!settings) return Fail("test database server variables are not set");
  auto conn = database::Open(*settings, database::SqlLogMode::kErrorsButNotFound);
  if (!conn) return Fail(conn.error());
  return RunOn(**conn, sql);
}

void EngineTest::SetUp() {
  // Process id plus four random bytes, as in orvt_4321_9f03ab1c, keeps parallel runs apart. Only
  // lower-case letters, digits and underscores occur, so the name needs no quoting in CREATE
  // DATABASE.
  std::string unique = "orvt_" + std::to_string(getpid()) + "_" +
                       database::HexLower(database::RandomBytes(4).value());
  if (driver() == Driver::kSqlite) {
    sqlite_path_ = (std::filesystem::temp_directory_path() / (unique + ".db")).string();
    settings_.Driver = "sqlite";
    settings_.Sqlite.Path = sqlite_path_;
  } else {
    auto server = TestServerSettings(driver());
    // Skipping returns from SetUp, but TearDown still runs, so it has to cope with null
    // connections and empty names.
    if (!server) GTEST_SKIP() << "test database server variables are not set";
    auto admin = database::Open(*server, database::SqlLogMode::kErrorsButNotFound);
    ASSERT_TRUE(admin.has_value()) << admin.error().text();
    admin_ = std::move(*admin);
    ASSERT_TRUE(RunOn(*admin_, "CREATE DATABASE " + unique).has_value());
    // Recorded only once CREATE DATABASE has succeeded, so TearDown never drops a database this
    // test did not create.
    database_name_ = unique;
    settings_ = *TestServerSettings(driver(), unique);
  }
  auto conn = database::Open(settings_, database::SqlLogMode::kErrorsButNotFound);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  conn_ = std::move(*conn);
  if (MigrateOnSetUp()) {
    auto migrated = MigrateModels(*conn_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().text();
  }
}

void EngineTest::TearDown() {
  conn_.reset();
  if (admin_ && !database_name_.empty()) {
    auto dropped = RunOn(*admin_, DropDatabaseStatement(driver(), database_name_));
    EXPECT_TRUE(dropped.has_value()) << dropped.error().text();
  }
  admin_.reset();
  if (!sqlite_path_.empty()) {
    // SQLite's write-ahead log and shared-memory files sit beside the main file. The error_code
    // overload keeps a failed removal from throwing.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      std::filesystem::remove(sqlite_path_ + suffix, ec);
    }
  }
}

// GoogleTest appends this to the test name, which allows only letters, digits and underscores
// there.
std::string EngineName(const ::testing::TestParamInfo<Driver>& info) {
  switch (info.param) {
    case Driver::kSqlite:
      return "Sqlite";
    case Driver::kPostgres:
      return "Postgres";
    case Driver::kMySql:
      return "MySql";
  }
  return "Unknown";
}

}  // namespace orvane::models::testing
