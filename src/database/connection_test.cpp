/*
 * Exercises a Connection from the outside: which settings open, which statements reach the log,
 * how injected failures behave, how a pool recovers from ended sessions, and how commit settings
 * are relaxed and restored. The plain tests open SQLite through the settings helper and send
 * one-value queries through SelectOne, whose SQL doubles as the log text. Log checks redirect the
 * logger's output to a temporary file while a capture object lives, so it has to exist before the
 * statements whose lines are read back. The parameterized suites run on the connection their
 * engine fixture supplies.
 */
#include "database/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "database/models/models.h"
#include "database/models/testing/engines.h"

namespace orvane::database {
namespace {

DatabaseSettings Sqlite(const std::string& driver, const std::string& path) {
  DatabaseSettings s;
  s.Driver = driver;
  s.Sqlite.Path = path;
  return s;
}

// The process id keeps test processes running at the same time from sharing a file. Only the name
// is built here; nothing is created.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("orvane_conn_" + std::to_string(getpid()) + "_" + name))
      .string();
}

// Passes the SQL as `what` too, so log checks and FailStatements can match on it. The query should
// yield a row, since v stays 0 without one. Stmt::rows is never set, so the log line reports 0
// rows.
Result<long long> SelectOne(Connection& conn, const std::string& sql) {
  return conn.Exec(sql, [&](Stmt& s) -> Result<long long> {
    long long v = 0;
    s.sql << sql, soci::into(v);
    return v;
  });
}

TEST(OpenTest, DriverNameIsCaseInsensitiveAndOthersAreRefused) {
  struct Case {
    std::string driver;
    bool ok;
  };
  // "sqlite3" shows that the whole name has to match, not just its beginning.
  for (const Case& c : {Case{"sqlite", true}, Case{"Sqlite", true}, Case{"SQLITE", true},
                        Case{"sqlite3", false}, Case{"", false}, Case{"oracle", false}}) {
    auto conn = Open(Sqlite(c.driver, "-"), SqlLogMode::kErrors);
    EXPECT_EQ(conn.has_value(), c.ok) << c.driver;
    if (conn) {
      EXPECT_EQ((*conn)->driver(), Driver::kSqlite);
    } else {
      EXPECT_EQ(conn.error().text(), "Unsupported database driver '" + c.driver + "' ");
    }
  }
}

TEST(OpenTest, SqliteInMemoryOrFile) {
  for (const std::string path : {"", "-"}) {
    auto conn = Open(Sqlite("sqlite", path), SqlLogMode::kErrors);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    // One database for every statement of the connection.
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE t", [](Stmt& s) -> Result<void> {
      // The first word of `what` is a writing one, but an in-memory database has no writer, so
      // both statements run on a pooled session. The SELECT below is a separate Exec and still has
      // to find the 7.
      s.sql << "CREATE TABLE t (x integer)";
      s.sql << "INSERT INTO t VALUES (7)";
      return {};
    }));
    EXPECT_EQ(SelectOne(**conn, "SELECT x FROM t").value(), 7);
    EXPECT_FALSE(std::filesystem::exists(path.empty() ? "-" : path + "x"));
  }

  // The spaces and the apostrophe check that the path reaches SQLite intact; the file must then
  // exist under exactly this name.
  std::string file = TempPath("a file's name.db");
  std::filesystem::remove(file);
  {
    auto conn = Open(Sqlite("sqlite", file), SqlLogMode::kErrors);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    EXPECT_TRUE(std::filesystem::exists(file));
    // SQLite leaves foreign keys off in a new session by default, so a 1 shows that opening turned
    // them on.
    EXPECT_EQ(SelectOne(**conn, "PRAGMA foreign_keys").value(), 1);
  }
  // The connection is closed by the end of the block above, before its files go. The suffixes are
  // those of SQLite's write-ahead log and its shared-memory index; removing a file that is absent
  // is not an error.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);

  // SQLite can create a missing file but not its missing directory, so the open has to fail.
  auto bad = Open(Sqlite("sqlite", "/nonexistent-dir/x/y.db"), SqlLogMode::kErrors);
  EXPECT_FALSE(bad.has_value());
}

// Captures the server log while alive.
class LogCapture {
 public:
  LogCapture() : path_(TempPath("log.txt")) {
    file_ = std::fopen(path_.c_str(), "w+");
    logging::SetOutput(fileno(file_));
  }
  // Output returns to standard error before the file is closed; otherwise the logger would keep a
  // closed descriptor. Captures must not overlap: they share one path, and ending one resets the
  // output for both.
  ~LogCapture() {
    logging::SetOutput(2);
    std::fclose(file_);
    std::filesystem::remove(path_);
  }
  // Reads through a stream of its own, which leaves the write position of the logger's descriptor
  // alone.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  FILE* file_;
};

TEST(StatementLogTest, ModeDecidesWhichStatementsAreLogged) {
  struct Case {
    SqlLogMode mode;
    bool not_found_logged, failure_logged, success_logged;
  };
  for (const Case& c :
       {Case{SqlLogMode::kErrorsButNotFound, false, true, false},
        Case{SqlLogMode::kErrors, true, true, false}, Case{SqlLogMode::kAll, true, true, true}}) {
    auto conn = Open(Sqlite("sqlite", "-"), c.mode);
    ASSERT_TRUE(conn.has_value());
    // Starts after Open, so the text holds only what the three statements below log.
    LogCapture log;
    (void)(*conn)->Exec("SELECT nothing",
                        [](Stmt&) -> Result<void> { return Fail(RecordNotFound()); });
    (void)SelectOne(**conn, "SELECT broken FROM missing_table");
    (void)SelectOne(**conn, "SELECT 42");
    std::string text = log.Text();
    int mode = static_cast<int>(c.mode);
    EXPECT_EQ(text.find("record not found\n") != std::string::npos, c.not_found_logged) << mode;
    EXPECT_EQ(text.find("missing_table") != std::string::npos, c.failure_logged) << mode;
    // The bracket ties the match to the end of the log prefix, where the statement text begins.
    EXPECT_EQ(text.find("] SELECT 42") != std::string::npos, c.success_logged) << mode;
    if (c.success_logged) {
      // The location is a default argument, evaluated where Exec is called, which is inside
      // SelectOne in this file.
      EXPECT_NE(text.find("connection_test.cpp:"), std::string::npos);
      EXPECT_NE(text.find("ms] [rows:0] SELECT 42"), std::string::npos) << text;
    }
  }
}

TEST(FailStatementsTest, MatchingStatementsFailAndAreLoggedAsErrors) {
  auto conn = Open(Sqlite("sqlite", "-"), SqlLogMode::kErrorsButNotFound);
  ASSERT_TRUE(conn.has_value());
  Connection& c = **conn;
  LogCapture log;
  {
    testing::FailStatements twice(c, "SELECT 1", 2, "disk is read-only");
    // With a limit of 2, rounds 0 and 1 fail and round 2 reaches the database.
    for (int i = 0; i < 3; ++i) {
      auto r = SelectOne(c, "SELECT 1");
      EXPECT_EQ(r.has_value(), i == 2) << i;
      if (!r) {
        EXPECT_EQ(r.error().text(), "disk is read-only");
      }
    }
    EXPECT_EQ(SelectOne(c, "SELECT 2").value(), 2);  // not matched
    EXPECT_EQ(twice.failed(), 2);
    {
      // The outer scope does not match "SELECT 2", so this failure can come only from the inner
      // one, and the same query works again once that scope ends.
      testing::FailStatements all(c, "");
      EXPECT_FALSE(SelectOne(c, "SELECT 2").has_value());
    }
    EXPECT_TRUE(SelectOne(c, "SELECT 2").has_value());
  }
  EXPECT_TRUE(SelectOne(c, "SELECT 1").has_value());
  std::string text = log.Text();
  // Even the quietest log mode reports an injected failure, because it is not a record-not-found
  // error.
  EXPECT_NE(text.find("ERROR: database statement failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("disk is read-only"), std::string::npos) << text;
  EXPECT_NE(text.find("] SELECT 1"), std::string::npos) << text;
}

TEST(NewConnectionTest, FailuresNameTheEngine) {
  DatabaseSettings pg;
  pg.Driver = "Postgres";
  pg.Postgres.Address = "127.0.0.1";
  pg.Postgres.Port = 1;  // nothing listens there
  DatabaseSettings my;
  my.Driver = "MySQL";
  my.MySql.Address = "tcp(127.0.0.1:1)";
  struct Case {
    DatabaseSettings settings;
    const char* error;  // a regular expression for the whole text
  };
  // The expression has to match the whole text. An unsupported driver is reported without the
  // "Could not open connection" prefix; for the others the reason is left open, as it comes from
  // the driver or the system.
  const Case cases[] = {
      {Sqlite("sqlite3", "-"), "Unsupported database driver 'sqlite3' "},
      {Sqlite("sqlite", "/nonexistent-dir/x/y.db"),
       "Could not open connection to Sqlite \\(/nonexistent-dir/x/y.db\\): .*\\."},
      {pg, "Could not open connection to Postgres: .*\\."},
      {my, "Could not open connection to MySQL: .*\\."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.Driver);
    auto conn = NewConnection(false, false, false, c.settings);
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().text(), ::testing::MatchesRegex(c.error));
  }
}

TEST(NewConnectionTest, OpensAnUsableConnection) {
  // Created before the connection here, because the line looked for is written during opening.
  LogCapture log;
  auto conn = NewConnection(false, false, false, Sqlite("sqlite", "-"));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(SelectOne(**conn, "SELECT 1").value(), 1);
  std::string text = log.Text();
  EXPECT_NE(text.find("Open database file: -"), std::string::npos) << text;
}

class ServerConnectionTest : public models::testing::EngineTest {};

TEST_P(ServerConnectionTest, RecoversAfterTheServerEndsItsSessions) {
  // Makes the pool use a session, so that there is one for the server to end.
  ASSERT_TRUE(models::GetUserCount(conn()).has_value());
  // A second connection does the killing; each query leaves out the session it runs on, which
  // would otherwise end itself midway.
  auto killer = Open(settings(), SqlLogMode::kErrors);
  ASSERT_TRUE(killer.has_value());
  std::string sql =
      driver() == Driver::kPostgres
          ? "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
            "current_database() AND pid <> pg_backend_pid()"
          : "SELECT COUNT(*) FROM information_schema.processlist WHERE db = DATABASE() AND id "
            "<> CONNECTION_ID()";
  auto ended = (*killer)->Exec(sql, [&](Stmt& s) -> Result<long long> {
    long long n = 0;
    s.sql << sql, soci::into(n);
    // On PostgreSQL the count has already ended the sessions, as it calls pg_terminate_backend for
    // each row. On MySQL it only counted them, and KILL takes one id at a time. SOCI shrinks the
    // vector to the rows fetched, so 64 is an upper limit.
    if (driver() == Driver::kMySql) {
      std::vector<long long> ids(64);
      s.sql << "SELECT id FROM information_schema.processlist WHERE db = DATABASE() AND id <> "
               "CONNECTION_ID()",
          soci::into(ids);
      for (long long id : ids) s.sql << "KILL CONNECTION " + std::to_string(id);
    }
    return n;
  });
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  // Without at least one ended session the recovery below would prove nothing.
  ASSERT_GE(*ended, 1);
  // The operation that meets the ended session may fail; the next one reconnects.
  (void)models::GetUserCount(conn());
  auto after = models::GetUserCount(conn());
  EXPECT_TRUE(after.has_value()) << after.error().text();
}

// SQLite is left out because it has no server that could end a session.
INSTANTIATE_TEST_SUITE_P(Servers, ServerConnectionTest,
                         ::testing::Values(Driver::kPostgres, Driver::kMySql),
                         models::testing::EngineName);

}  // namespace
}  // namespace orvane::database

namespace orvane::database {
namespace {

// What the session says about waiting for the disk at commit: "2"/"1" (SQLite's FULL/NORMAL),
// "on"/"off" (PostgreSQL); empty where the session has no such setting.
std::string CommitSetting(Stmt& s, Driver driver) {
  switch (driver) {
    case Driver::kSqlite: {
      int level = -1;
      // SQLite answers with a number; besides the two above, 3 stands for EXTRA.
      s.sql << "PRAGMA synchronous", soci::into(level);
      return std::to_string(level);
    }
    case Driver::kPostgres: {
      std::string v;
      s.sql << "SHOW synchronous_commit", soci::into(v);
      return v;
    }
    case Driver::kMySql:
      return "";
  }
  return "";
}

class RelaxedDurabilityTest : public models::testing::EngineTest {};

TEST_P(RelaxedDurabilityTest, RelaxesOnlyItsOwnScope) {
  // `durable` is the setting outside the scope: SQLite sessions are opened with FULL;
  // PostgreSQL keeps the server's default, whatever it is (the test server may have it off
  // already). A session set on purpose gets its own setting back.
  struct Case {
    Driver driver;
    const char* first;  // run on the session before the scope, or nullptr
    std::optional<std::string> durable;
    std::string relaxed;
  };
  // The NORMAL and EXTRA rows catch a scope that always restores FULL: starting from 3, the
  // setting must read 1 inside and 3 again afterwards, not 2.
  const Case cases[] = {
      {Driver::kSqlite, nullptr, "2", "1"},
      {Driver::kSqlite, "PRAGMA synchronous = NORMAL", "1", "1"},
      {Driver::kSqlite, "PRAGMA synchronous = EXTRA", "3", "1"},
      {Driver::kPostgres, nullptr, std::nullopt, "off"},
      {Driver::kPostgres, "SET synchronous_commit TO local", "local", "off"},
      {Driver::kMySql, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    if (c.driver != driver()) continue;
    SCOPED_TRACE(c.first ? c.first : "default");
    std::string before, inside, after;
    // "settings" is not a writing word, so on SQLite this runs on a pooled session. In the
    // writer's batch RelaxedDurability would do nothing and the check inside the scope would fail.
    auto ran = conn().Exec("settings", [&](Stmt& s) -> Result<void> {
      if (c.first) s.sql << c.first;
      before = CommitSetting(s, driver());
      {
        RelaxedDurability relaxed(s);
        inside = CommitSetting(s, driver());
        // Assigns the column to itself, so a write is committed under the relaxed setting without
        // changing data.
        s.sql << "UPDATE users SET updated_at = updated_at";  // statements still run
      }
      after = CommitSetting(s, driver());
      // Leave the pooled session as the pool made it.
      if (driver() == Driver::kSqlite) s.sql << "PRAGMA synchronous = FULL";
      if (driver() == Driver::kPostgres) s.sql << "RESET synchronous_commit";
      return {};
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    // Unset for PostgreSQL's default, where only the return to the earlier value is checked.
    if (c.durable) {
      EXPECT_EQ(before, *c.durable);
    }
    EXPECT_EQ(inside, c.relaxed);
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RelaxedDurabilityTest,
                         ::testing::Values(Driver::kSqlite, Driver::kPostgres, Driver::kMySql),
                         models::testing::EngineName);

}  // namespace
}  // namespace orvane::database
