/*
 * Runs the schema migration and the built-in user setup against a live database engine and checks
 * what they leave behind. The fixture hands over an unmigrated database, so the tests call
 * MigrateModels themselves before they use a view or a model function. ColumnsOf reads column
 * names back from the engine's own catalogue, and these are compared with lists written out by
 * hand here, so a change of schema has to be made in both places. The reading helpers record a
 * failure with EXPECT and return a fallback value, so the calling test carries on after a failed
 * query.
 */
#include "database/models/migration.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "database/connection.h"
#include "database/models/models.h"
#include "database/models/testing/engines.h"

namespace orvane::models {
namespace {

using database::Driver;
using database::Stmt;

// These four come first in each table list below. Order counts, because most comparisons are
// between vectors, not sets.
const std::vector<std::string> kCommon = {"id", "created_at", "updated_at", "deleted_at"};

// The first list is taken by value, so the shared constants stay unchanged. Concat({"username"},
// kJobs) puts username in front, which is where job_infos has it.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The views user_sessions and user_auths are expected to start with this whole list, so a column
// added to users must also show up in both views, before their own columns.
const std::vector<std::string> kUsers =
    Concat(kCommon, {"username", "name", "email", "password", "salt", "perm_submit", "perm_login",
                     "perm_admin", "perm_use_access_tokens", "perm_create_access_tokens",
                     "perm_use_api", "disabled", "internal", "session_epoch"});
const std::vector<std::string> kJobs =
    Concat(kCommon, {"code", "name", "description", "remote_address", "content_type", "file_name",
                     "file_size", "zelvik_ver", "state", "runtime_ns", "response",
                     "termination_code", "message", "user_id", "node"});
const std::vector<std::string> kSessions =
    Concat(kCommon, {"code", "expiry_date", "user_id", "user_epoch"});
const std::vector<std::string> kTokens =
    Concat(kCommon, {"secret", "description", "permissions", "expiry_date", "user_id"});

// The columns of a table or view in their order, as the engine reports them.
std::vector<std::string> ColumnsOf(database::Connection& conn, const std::string& table) {
  // Each engine has its own catalogue query. The schema conditions on PostgreSQL and MySQL keep
  // out a table of the same name elsewhere on the server. A relation that does not exist gives no
  // rows and so an empty list, not an error.
  std::string sql;
  switch (conn.driver()) {
    case Driver::kSqlite:
      sql = "SELECT name FROM pragma_table_info(:t) ORDER BY cid";
      break;
    case Driver::kPostgres:
      sql =
          "SELECT column_name FROM information_schema.columns WHERE table_schema = "
          "current_schema() AND table_name = :t ORDER BY ordinal_position";
      break;
    case Driver::kMySql:
      sql =
          "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
          "AND table_name = :t ORDER BY ordinal_position";
      break;
  }
  auto r = conn.Exec(sql, [&](Stmt& s) -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    std::string name;
    database::Sql q(s.sql);
    q.Into(name).Use(table, "t");
    // Each step overwrites the one bound variable, so the name is copied into the list before the
    // next row is fetched.
    for (bool row = q.Run(sql); row; row = q.Next()) names.push_back(name);
    return names;
  });
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or(std::vector<std::string>{});
}

long long CountRows(database::Connection& conn, const std::string& table) {
  // A table name cannot be a bound value, so it is joined into the text; the callers pass fixed
  // names.
  std::string sql = "SELECT COUNT(*) FROM " + table;
  auto r = conn.Exec(sql, [&](Stmt& s) -> Result<long long> {
    // Starts at -1, which is also the fallback below, so a count that was never read cannot pass
    // for an empty table.
    long long n = -1;
    s.sql << sql, soci::into(n);
    return n;
  });
  EXPECT_TRUE(r.has_value()) << table << ": " << r.error().text();
  return r.value_or(-1);
}

UserQueryAttributes ByName(const std::string& name) {
  UserQueryAttributes a;
  a.Username = name;
  return a;
}

class MigrationTest : public testing::EngineTest {
 protected:
  // Keeps the fixture from migrating, so that a test can start from no tables or from an older
  // one.
  bool MigrateOnSetUp() const override { return false; }
};

TEST_P(MigrationTest, CreatesTablesAndViewsWithColumnsInOrder) {
  // Shows that the tables found further down come from this MigrateModels call and were not there
  // before.
  ASSERT_TRUE(ColumnsOf(conn(), "users").empty());
  ASSERT_TRUE(MigrateModels(conn()).has_value());

  struct Case {
    std::string relation;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {"users", kUsers},
      {"jobs", kJobs},
      {"sessions", kSessions},
      {"access_tokens", kTokens},
      {"nodes", Concat(kCommon, {"name", "url", "beat_ms", "running", "queued", "workers"})},
      {"user_sessions", Concat(kUsers, {"session_code", "token_expiry", "session_user_epoch"})},
      {"user_auths", Concat(kUsers, {"permissions", "secret", "token_id", "token_expiry_date"})},
      {"access_token_infos", Concat(kTokens, {"username"})},
      {"job_infos", Concat({"username"}, kJobs)},
      {"completed_jobs",
       {"username", "id", "code", "response", "termination_code", "message", "runtime_ns",
        "state"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColumnsOf(conn(), c.relation), c.columns) << c.relation;
    // Counting the rows also makes the engine run the query behind each view, which reading its
    // column names does not.
    EXPECT_EQ(CountRows(conn(), c.relation), 0) << c.relation;
  }
  // The exported schema description matches what was created.
  for (const auto& t : SchemaTables()) {
    std::vector<std::string> names(t.columns.begin(), t.columns.end());
    EXPECT_EQ(ColumnsOf(conn(), t.table), names) << t.table;
  }
}

TEST_P(MigrationTest, RunsAgainOnAMigratedDatabaseKeepingRows) {
  ASSERT_TRUE(MigrateModels(conn()).has_value());
  ASSERT_TRUE(InitializeUsers(conn()).has_value());
  auto again = MigrateModels(conn());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The two rows are "admin" and "<anon>", inserted before the second migration.
  EXPECT_EQ(CountRows(conn(), "users"), 2);
  EXPECT_EQ(ColumnsOf(conn(), "user_sessions"),
            Concat(kUsers, {"session_code", "token_expiry", "session_user_epoch"}));
}

// A users table as an older server made it, with one row.
Result<void> CreateOlderUsersTable(database::Connection& conn) {
  // The table has six columns and lacks name, the password columns, the flags and session_epoch.
  // It differs by engine just in column types and in how the id is generated.
  std::string old_users =
      conn.driver() == Driver::kPostgres
          ? "CREATE TABLE users (id bigserial PRIMARY KEY, created_at timestamp(6), "
            "updated_at timestamp(6), deleted_at timestamp(6), username varchar(255) NOT NULL, "
            "email varchar(255) NOT NULL)"
      : conn.driver() == Driver::kMySql
          ? "CREATE TABLE users (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
            "created_at datetime(6), updated_at datetime(6), deleted_at datetime(6), "
            "username varchar(255) NOT NULL, email varchar(255) NOT NULL)"
          : "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, "
            "updated_at datetime, deleted_at datetime, username varchar(255) NOT NULL, "
            "email varchar(255) NOT NULL)";
  return conn.Exec(old_users, [&](Stmt& s) -> Result<void> {
    s.sql << old_users;
    // With a row present, the migration has to give the added columns a value for existing data,
    // which an empty table would not test.
    s.sql << "INSERT INTO users (username, email) VALUES ('old', 'old@example.org')";
    return {};
  });
}

TEST_P(MigrationTest, AddsMissingColumnsToAnOlderTable) {
  ASSERT_TRUE(CreateOlderUsersTable(conn()));
  auto migrated = MigrateModels(conn());
  ASSERT_TRUE(migrated.has_value()) << migrated.error().text();
  auto cols = ColumnsOf(conn(), "users");
  // Compared as sets, because added columns need not stand where a new table has them: here email
  // directly follows username, while kUsers has name in between.
  EXPECT_EQ(std::set<std::string>(cols.begin(), cols.end()),
            std::set<std::string>(kUsers.begin(), kUsers.end()));
  // FindUser selects the full users column list, so it fails if even one column was not added. The
  // checks after it show that the old row gained no administrator right and starts at epoch 0.
  auto old = FindUser(conn(), ByName("old"));
  ASSERT_TRUE(old.has_value()) << old.error().text();
  EXPECT_FALSE(old->PermAdmin);
  EXPECT_FALSE(old->Internal);
  EXPECT_EQ(old->SessionEpoch, 0);
}

// The server refuses to serve from a database it would fail on, and says what to run.
TEST_P(MigrationTest, CheckSchemaNamesWhatAnOlderDatabaseLacks) {
  auto empty = CheckSchema(conn());
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().text().find("table users"), std::string::npos) << empty.error().text();

  ASSERT_TRUE(CreateOlderUsersTable(conn()));
  auto older = CheckSchema(conn());
  ASSERT_FALSE(older.has_value());
  const std::string why = older.error().text();
  // One message has to name both a missing column of an existing table and whole missing tables,
  // so the check may not stop at the first gap.
  for (const char* part : {"users.perm_submit", "table jobs", "table nodes", "\"initialize\""}) {
    EXPECT_NE(why.find(part), std::string::npos) << part << " in: " << why;
  }
  // The older table does have username, so the message must not list it.
  EXPECT_EQ(why.find("users.username"), std::string::npos) << why;

  ASSERT_TRUE(MigrateModels(conn()).has_value());
  auto migrated = CheckSchema(conn());
  EXPECT_TRUE(migrated.has_value()) << migrated.error().text();
}

TEST_P(MigrationTest, InitializeUsersInsertsBuiltInsOnce) {
  ASSERT_TRUE(MigrateModels(conn()).has_value());
  ASSERT_TRUE(InitializeUsers(conn()).has_value());

  auto admin = FindUser(conn(), ByName("admin"));
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(admin->Email, "<admin>");
  EXPECT_TRUE(admin->PermLogin && admin->PermAdmin);
  EXPECT_FALSE(admin->PermSubmit || admin->PermUseAccessTokens || admin->PermCreateAccessTokens ||
               admin->PermUseAPI || admin->Disabled || admin->Internal);
  EXPECT_TRUE(admin->Password.empty());
  EXPECT_TRUE(admin->Salt.empty());
  // The stored password is empty, and an empty candidate must be refused as well: "no password"
  // means that no password fits. Calling value() also requires that the check itself gave no
  // error.
  for (const char* candidate : {"", "admin", "x"}) {
    EXPECT_FALSE(admin->ValidatePassword(conn(), candidate).value()) << candidate;
  }

  auto anon = FindUser(conn(), ByName("<anon>"));
  ASSERT_TRUE(anon.has_value());
  EXPECT_EQ(anon->Email, "<anon>");
  EXPECT_TRUE(anon->PermSubmit && anon->Internal);
  EXPECT_FALSE(anon->PermLogin || anon->PermAdmin || anon->Disabled);

  // The second call fails on "admin" and stops there, so the table keeps its two rows.
  // GetUserCount leaves out the internal "<anon>" and gives 1.
  auto second = InitializeUsers(conn());
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(CountRows(conn(), "users"), 2);
  EXPECT_EQ(GetUserCount(conn()).value(), 1);
}

// Inserts a job row as the job operations would, with the given state and deletion mark.
void InsertJob(database::Connection& conn, long long user_id, int state, bool deleted) {
  const std::string sql =
      "INSERT INTO jobs (created_at, updated_at, deleted_at, code, name, description, "
      "remote_address, content_type, file_name, file_size, zelvik_ver, state, runtime_ns, "
      "response, termination_code, message, user_id) VALUES (:now, :now2, :deleted, :code, 'n', "
      "'d', '127.0.0.1', 'application/x-mps', 'p.mps', 10, '1.2.3', :state, 5, 'R', 'T', 'M', "
      ":user)";
  auto r = conn.Exec(sql, [&](Stmt& s) -> Result<void> {
    std::string now = database::TimeToDb(database::Now());
    std::string code = UUID::NewRandom().value().String();
    // With i_null the column is written as NULL whatever the bound string holds, so one statement
    // serves both live and deleted rows.
    soci::indicator deleted_ind = deleted ? soci::i_ok : soci::i_null;
    s.sql << sql, soci::use(now, "now"), soci::use(now, "now2"),
        soci::use(now, deleted_ind, "deleted"), soci::use(code, "code"), soci::use(state, "state"),
        soci::use(user_id, "user");
    return {};
  });
  // ASSERT_TRUE needs a function returning void and leaves this helper alone; the calling test
  // goes on.
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

std::vector<long long> States(database::Connection& conn, const std::string& view) {
  // Sorted, so that the expected lists do not depend on the order in which an engine returns rows.
  std::string sql = "SELECT state FROM " + view + " ORDER BY state";
  auto r = conn.Exec(sql, [&](Stmt& s) -> Result<std::vector<long long>> {
    std::vector<long long> out;
    long long v = 0;
    database::Sql q(s.sql);
    q.Into(v);
    for (bool row = q.Run(sql); row; row = q.Next()) out.push_back(v);
    return out;
  });
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or(std::vector<long long>{});
}

TEST_P(MigrationTest, JobViewsHideDeletedRowsAndListFinishedStates) {
  ASSERT_TRUE(MigrateModels(conn()).has_value());
  ASSERT_TRUE(InitializeUsers(conn()).has_value());
  User owner;
  owner.Username = "owner";
  owner.Email = "owner@example.org";
  long long owner_id = static_cast<long long>(owner.Create(conn()).value().ID);
  for (int state = 1; state <= 6; ++state) InsertJob(conn(), owner_id, state, false);
  // This deleted row has a finished state on purpose. If a view let it through, the lists below
  // would hold 5 twice, as in {5, 5, 6}.
  InsertJob(conn(), owner_id, 5, true);

  EXPECT_EQ(States(conn(), "job_infos"), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(States(conn(), "completed_jobs"), (std::vector<long long>{5, 6}));
  // Both finished jobs belong to the same owner, so it does not matter which row the single
  // variable receives.
  std::string name_sql = "SELECT username FROM completed_jobs";
  auto name = conn().Exec(name_sql, [&](Stmt& s) -> Result<std::string> {
    std::string v;
    s.sql << name_sql, soci::into(v);
    return v;
  });
  EXPECT_EQ(name.value_or(""), "owner");

  // A soft-deleted owner takes its jobs out of the views, even with the job rows untouched.
  std::string mark = "UPDATE users SET deleted_at = updated_at WHERE username = 'owner'";
  // Create set updated_at, so copying it gives deleted_at a value that is not null, which is what
  // marks the row as deleted.
  ASSERT_TRUE(conn().Exec(mark, [&](Stmt& s) -> Result<void> {
    s.sql << mark;
    return {};
  }));
  EXPECT_TRUE(States(conn(), "job_infos").empty());
  EXPECT_TRUE(States(conn(), "completed_jobs").empty());
}

ORVANE_ENGINE_TEST_SUITE(MigrationTest);

}  // namespace
}  // namespace orvane::models
