// The initialize and reset-admin commands of the orvane binary, on every database engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "database/connection.h"
#include "database/models/models.h"
#include "database/models/testing/engines.h"
#include "run.h"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// One database described twice: overrides go on the command line of the program under test,
// settings open this process's own connection to check the result. Both must name the same
// database.
struct Engine {
  std::string name;
  std::vector<std::string> overrides;  // database settings as override words
  database::DatabaseSettings settings;
};

// Runs each test once per engine, with a temporary directory and database of its own. The tests
// change the database by running the binary as a separate program, then read the stored account
// back through AdminPasswordIs.
class Maintenance : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-maint-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string& engine = GetParam();
    if (engine == "sqlite") {
      std::string path = (dir_ / "sub" / "orvane.db").string();
      // Only the parent directory is made here; the database file is left for the program to
      // create.
      fs::create_directories(dir_ / "sub");
      db_.overrides = {"Database.Driver=sqlite", "Database.Sqlite.Path=" + path};
      db_.settings.Driver = "sqlite";
      db_.settings.Sqlite.Path = path;
    } else if (engine == "postgres") {
      auto settings = ScratchDatabase(database::Driver::kPostgres);
      // The skip leaves SetUp at once and the test body does not run, but TearDown still does. A
      // failed CREATE DATABASE also ends here, with its failure already recorded by
      // ScratchDatabase.
      if (!settings) GTEST_SKIP() << "no PostgreSQL test server";
      db_.settings = *settings;
      const auto& pg = settings->Postgres;
      db_.overrides = {"Database.Driver=Postgres",
                       "Database.Postgres.Address=" + pg.Address,
                       "Database.Postgres.Port=" + std::to_string(pg.Port),
                       "Database.Postgres.User=" + pg.User,
                       "Database.Postgres.Password=" + pg.Password,
                       "Database.Postgres.DatabaseName=" + pg.DatabaseName};
    } else {
      auto settings = ScratchDatabase(database::Driver::kMySql);
      if (!settings) GTEST_SKIP() << "no MariaDB test server";
      db_.settings = *settings;
      const auto& my = settings->MySql;
      db_.overrides = {"Database.Driver=mysql", "Database.MySql.Address=" + my.Address,
                       "Database.MySql.User=" + my.User, "Database.MySql.Password=" + my.Password,
                       "Database.MySql.DatabaseName=" + my.DatabaseName};
    }
  }
  void TearDown() override {
    // Empty for sqlite, whose file goes with the directory, and for a skipped test, so there is
    // nothing to drop.
    if (!scratch_.empty()) {
      auto dropped = models::testing::RunOnTestServer(
          scratch_driver_, models::testing::DropDatabaseStatement(scratch_driver_, scratch_));
      EXPECT_TRUE(dropped.has_value()) << dropped.error().text();
    }
    fs::remove_all(dir_);
  }

  // A fresh database of its own on the test server, so that tests running at the same time
  // never migrate one database together.
  std::optional<database::DatabaseSettings> ScratchDatabase(database::Driver driver) {
    if (!models::testing::TestServerSettings(driver)) return std::nullopt;
    // The process id separates test processes and the low 24 bits of the fixture's address
    // separate fixtures within one. Process 4711 with address bits 0xa0c0 gives
    // "orvmaint_4711_41152".
    std::string name = "orvmaint_" + std::to_string(getpid()) + "_" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(this) & 0xffffff);
    auto created = models::testing::RunOnTestServer(driver, "CREATE DATABASE " + name);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    if (!created) return std::nullopt;
    // Set only once the database exists, so TearDown never tries to drop one that was not created.
    scratch_ = name;
    scratch_driver_ = driver;
    return models::testing::TestServerSettings(driver, name);
  }

  // input: what standard input carries (none: /dev/null).
  RunResult Orvane(const std::vector<std::string>& command,
                   const std::optional<std::string>& input = std::nullopt) {
    return RunProgram(Words(command), {"HOME=" + dir_.string()}, input);
  }
  RunResult OrvaneOnTerminal(const std::vector<std::string>& command,
                             const std::vector<TerminalTurn>& turns) {
    return RunOnTerminal(Words(command), turns, {"HOME=" + dir_.string()});
  }
  // The shared options and database overrides come first, then the command with its own flags, so
  // every run in a test reaches the same database.
  std::vector<std::string> Words(const std::vector<std::string>& command) const {
    std::vector<std::string> words{ORVANE_BIN, "-c", "-", "-M", "/nonexistent"};
    words.insert(words.end(), db_.overrides.begin(), db_.overrides.end());
    words.insert(words.end(), command.begin(), command.end());
    return words;
  }

  // Whether the stored admin password is the given one, stored as a digest of the strong kind.
  bool AdminPasswordIs(const std::string& password) {
    // Each check opens a new connection, so it reads what the finished program left in the
    // database.
    auto conn = database::Open(db_.settings, database::SqlLogMode::kErrorsButNotFound);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) return false;
    models::UserQueryAttributes query;
    query.Username = "admin";
    auto admin = models::FindUser(**conn, query);
    // False can mean more than a wrong password: a missing or disabled account, a lost permission,
    // another digest format or an error during validation all give it too.
    bool ok = admin && admin->PermAdmin && admin->PermLogin && !admin->Disabled &&
              admin->Password.starts_with("scrypt$32768$8$1$") &&
              admin->ValidatePassword(**conn, password).value_or(false);
    return ok;
  }

  fs::path dir_;
  Engine db_;
  std::string scratch_;  // the database made for this test on a server engine
  // Has meaning only while scratch_ is not empty.
  database::Driver scratch_driver_ = database::Driver::kSqlite;
};

TEST_P(Maintenance, InitializeTwiceThenResetAdmin) {
  for (int round = 0; round < 2; ++round) {  // a migrated database migrates again
    RunResult init = Orvane({"initialize", "--unsafe-admin-password", "first pw"});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_THAT(init.err, HasSubstr("Initialize database models"));
    EXPECT_THAT(init.err, HasSubstr("Database migration completed."));
    EXPECT_THAT(init.err, HasSubstr("Resetting 'admin' password..."));
    EXPECT_THAT(init.err, HasSubstr("Password successfully changed."));
    EXPECT_THAT(init.err, Not(HasSubstr("first pw")));
  }
  EXPECT_TRUE(AdminPasswordIs("first pw"));

  RunResult reset = Orvane({"reset-admin", "--unsafe-admin-password", "second"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_TRUE(AdminPasswordIs("second"));
  // The old password must stop working, which shows that the reset replaced it.
  EXPECT_FALSE(AdminPasswordIs("first pw"));
}

TEST_P(Maintenance, ResetAdminWithoutAConsoleFails) {
  RunResult init = Orvane({"initialize"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_THAT(init.err, Not(HasSubstr("Resetting")));  // no password given: admin untouched
  // With no input given, standard input is /dev/null, so the read meets end of file right after
  // the prompt.
  RunResult reset = Orvane({"reset-admin"});
  EXPECT_EQ(reset.status, 1);
  EXPECT_THAT(reset.out, HasSubstr("Enter password: \n"));
  EXPECT_THAT(reset.err, HasSubstr("could not read password: "));
}

TEST_P(Maintenance, ResetAdminTakesThePasswordFromAPipe) {
  RunResult init = Orvane({"initialize", "--unsafe-admin-password", "old pw"});
  ASSERT_EQ(init.status, 0) << init.err;
  // The newline ends the line and is not part of the password, as the check for "piped pw" below
  // shows.
  RunResult reset = Orvane({"reset-admin"}, "piped pw\n");
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_THAT(reset.err, HasSubstr("Password successfully changed."));
  EXPECT_THAT(reset.out + reset.err, Not(HasSubstr("piped pw")));
  EXPECT_TRUE(AdminPasswordIs("piped pw"));

  // A lone newline is an empty password. It must be refused and leave the earlier one in force.
  RunResult empty = Orvane({"reset-admin"}, "\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, HasSubstr("could not read password: the password is empty"));
  EXPECT_TRUE(AdminPasswordIs("piped pw"));
}

// At a terminal the password is typed twice without being shown; two different lines change
// nothing.
TEST_P(Maintenance, ResetAdminAtATerminalAsksTwice) {
  struct Case {
    std::string first, again;
    int status;
    std::string shown;
    std::string stored;  // the admin password afterwards
  };
  // The second case differs only in the repeated line, so it must fail and keep "old pw".
  const Case cases[] = {
      {"typed pw", "typed pw", 0, "Password successfully changed.", "typed pw"},
      {"typed pw", "typo pw", 1, "could not read password: the two passwords differ", "old pw"},
  };
  for (const auto& c : cases) {
    // Puts the known password back before each case; otherwise the second would start from the
    // "typed pw" stored by the first.
    RunResult init = Orvane({"initialize", "--unsafe-admin-password", "old pw"});
    ASSERT_EQ(init.status, 0) << init.err;
    RunResult reset = OrvaneOnTerminal(
        {"reset-admin"}, {{"Enter password: ", c.first}, {"Enter password again: ", c.again}});
    EXPECT_EQ(reset.status, c.status) << c.again << ":\n" << reset.out;
    // The terminal run's messages, errors included, are looked for in out, whereas the pipe tests
    // find them in err.
    EXPECT_THAT(reset.out, HasSubstr(c.shown));
    EXPECT_THAT(reset.out, Not(HasSubstr(c.first)));  // never echoed
    EXPECT_THAT(reset.out, Not(HasSubstr(c.again)));
    EXPECT_TRUE(AdminPasswordIs(c.stored)) << c.again;
  }
}

TEST_P(Maintenance, ConcurrentInitializeOfOneDatabase) {
  // Migrates the database beforehand, so the four runs below compete on one that is already set
  // up, not on an empty one.
  RunResult first = Orvane({"initialize"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Sized before the threads start: each writes its own element, and the vector never grows and
  // moves them.
  std::vector<RunResult> results(4);
  {
    // Leaving this block destroys the jthreads, which joins them, so all four results are complete
    // before they are read.
    std::vector<std::jthread> runs;
    for (auto& r : results) runs.emplace_back([&] { r = Orvane({"initialize"}); });
  }
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
}

// These words select the branch in SetUp, where anything but "sqlite" and "postgres" takes the
// MySQL one.
INSTANTIATE_TEST_SUITE_P(Engines, Maintenance, testing::Values("sqlite", "postgres", "mysql"));

// Needs no fixture or test server, since each run is meant to fail before it has a usable
// database.
TEST(MaintenanceFailures, UnreachableServerAndUnknownDriverAreFatal) {
  struct Case {
    std::vector<std::string> overrides;
    std::string message;
  };
  // The second case shows that a near miss such as "sqlite3" is refused and not taken for sqlite.
  // The third names no driver, so its message also depends on Sqlite being the default.
  const Case cases[] = {
      {{"Database.Driver=postgres", "Database.Postgres.Address=127.0.0.1",
        "Database.Postgres.Port=1"},
       "Could not open connection to Postgres: "},
      {{"Database.Driver=sqlite3"}, "Unsupported database driver 'sqlite3' "},
      {{"Database.Sqlite.Path=/nonexistent/dir/x.db"}, "Could not open connection to Sqlite ("},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{ORVANE_BIN, "-c", "-"};
    words.insert(words.end(), c.overrides.begin(), c.overrides.end());
    words.push_back("initialize");
    RunResult r = RunProgram(words);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace orvane::e2e
