// Runs a test suite once per database engine against real servers.
//
//   class MyTest : public models::testing::EngineTest {};
//   TEST_P(MyTest, Something) { ... conn() ... }
//   ORVANE_ENGINE_TEST_SUITE(MyTest);
//
// Each test gets a fresh, empty database of its own: a new SQLite file, or a new database on
// the PostgreSQL or MariaDB test server named by ORVANE_TEST_PG_{HOST,PORT,USER,PASSWORD,DB}
// and ORVANE_TEST_MYSQL_{...} (scripts/start-test-databases prints them; the user needs the
// right to create databases). The database is migrated and reached through conn(); it is
// dropped after the test. A server engine is skipped only when its variables are absent.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "database/connection.h"
#include "database/settings.h"

namespace orvane::database {
// Names the engine in test output.
inline void PrintTo(Driver d, std::ostream* os) {
  *os << (d == Driver::kSqlite ? "sqlite" : d == Driver::kPostgres ? "postgres" : "mysql");
}
}  // namespace orvane::database

namespace orvane::models::testing {

class EngineTest : public ::testing::TestWithParam<database::Driver> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Whether SetUp migrates the schema; return false to start from an empty database.
  virtual bool MigrateOnSetUp() const { return true; }

  database::Connection& conn() { return *conn_; }
  // The settings that open this test's database (e.g. to open a second connection).
  const database::DatabaseSettings& settings() const { return settings_; }
  database::Driver driver() const { return GetParam(); }

 private:
  database::DatabaseSettings settings_;
  std::unique_ptr<database::Connection> admin_;  // server engines: creates and drops the database
  std::string database_name_;
  std::string sqlite_path_;
  std::unique_ptr<database::Connection> conn_;
};

std::string EngineName(const ::testing::TestParamInfo<database::Driver>& info);

// The settings that reach the PostgreSQL or MariaDB test server (ORVANE_TEST_PG_* or
// ORVANE_TEST_MYSQL_*), naming database db (the server's own test database when empty);
// nothing when the variables are not set.
std::optional<database::DatabaseSettings> TestServerSettings(database::Driver driver,
                                                             const std::string& db = "");
// Runs one statement (CREATE/DROP DATABASE) on the test server's own database.
Result<void> RunOnTestServer(database::Driver driver, const std::string& sql);
// The statement that drops a test database, ending on PostgreSQL whatever still uses it.
std::string DropDatabaseStatement(database::Driver driver, const std::string& name);

}  // namespace orvane::models::testing

#define ORVANE_ENGINE_TEST_SUITE(suite)                                             \
  INSTANTIATE_TEST_SUITE_P(Engines, suite,                                          \
                           ::testing::Values(::orvane::database::Driver::kSqlite,   \
                                             ::orvane::database::Driver::kPostgres, \
                                             ::orvane::database::Driver::kMySql),   \
                           ::orvane::models::testing::EngineName)
