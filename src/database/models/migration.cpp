#include "database/models/migration.h"

#include <set>
#include <string>
#include <vector>

#include "database/connection.h"
#include "database/models/models.h"
#include "database/models/models_internal.h"
#include "logging/serverlog.h"

namespace orvane::models {
namespace {

using database::Connection;
using database::Driver;
using database::Stmt;

enum class Type {
  kId,       // primary key, assigned on insert
  kTime,     // timestamp (UTC text of database::TimeToDb)
  kText,     // unbounded text
  kKey,      // text that is unique or indexed (MariaDB indexes only bounded text)
  kDigest,   // a SHA-256 hexadecimal digest
  kUUID,     // char(36)
  kBytes,    // byte string
  kBool,     // 0 or 1
  kInt,      // 32-bit integer
  kInt64,    // 64-bit integer
  kCounter,  // 64-bit integer that starts at 0, also in rows older than the column
  kUserRef,  // users.id of the owner
};

struct Column {
  const char* name;
  Type type;
  // Not consulted for kId, kBool or the permissions column, whose constraints are written out
  // elsewhere, and ignored for a column added to an existing table.
  bool not_null = false;
};

struct Index {
  const char* name;
  // Pasted into the parentheses of CREATE INDEX as it stands, so it can hold several columns:
  // "node, state" makes one composite index led by node.
  const char* column;
  bool unique;
};

struct Table {
  const char* name;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  bool owned_by_user;  // user_id references users(id)
};

std::vector<Column> WithCommon(std::vector<Column> own) {
  std::vector<Column> all = {{"id", Type::kId, true},
                             {"created_at", Type::kTime},
                             {"updated_at", Type::kTime},
                             {"deleted_at", Type::kTime}};
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"users",
       WithCommon({{"username", Type::kKey, true},
                   {"name", Type::kText},
                   {"email", Type::kKey, true},
                   {"password", Type::kBytes},
                   {"salt", Type::kBytes},
                   {"perm_submit", Type::kBool, true},
                   {"perm_login", Type::kBool, true},
                   {"perm_admin", Type::kBool, true},
                   {"perm_use_access_tokens", Type::kBool, true},
                   {"perm_create_access_tokens", Type::kBool, true},
                   {"perm_use_api", Type::kBool, true},
                   {"disabled", Type::kBool, true},
                   {"internal", Type::kBool, true},
                   // Counts the changes that end the user's sessions (password, disabling,
                   // revoking the log-in right); a session is void once it differs from the
                   // session's own count.
                   {"session_epoch", Type::kCounter, true}}),
       {{"idx_users_deleted_at", "deleted_at", false},
        {"idx_users_username", "username", true},
        {"idx_users_email", "email", true}},
       false},
      {"jobs",
       WithCommon({{"code", Type::kUUID},
                   {"name", Type::kText, true},
                   {"description", Type::kText, true},
                   {"remote_address", Type::kText, true},
                   {"content_type", Type::kText, true},
                   {"file_name", Type::kText, true},
                   {"file_size", Type::kInt64, true},
                   {"zelvik_ver", Type::kText},
                   {"state", Type::kInt, true},
                   {"runtime_ns", Type::kInt64},
                   {"response", Type::kText},
                   {"termination_code", Type::kText},
                   {"message", Type::kText},
                   {"user_id", Type::kUserRef, true},
                   // The cluster node that stores the job's files ("" without a cluster).
                   {"node", Type::kKey}}),
       {{"idx_jobs_deleted_at", "deleted_at", false},
        {"idx_jobs_code", "code", true},
        {"idx_jobs_user_id", "user_id", false},
        {"idx_jobs_state", "state", false},
        // The lost-node sweep looks for one node's active jobs.
        {"idx_jobs_node_state", "node, state", false},
        // Job lists page through jobs by submission time, all of them or one owner's.
        {"idx_jobs_created_at", "created_at, id", false},
        {"idx_jobs_user_created_at", "user_id, created_at, id", false}},
       true},
      {"sessions",
       WithCommon({{"code", Type::kUUID},
                   {"expiry_date", Type::kTime},
                   {"user_id", Type::kUserRef, true},
                   // users.session_epoch when the session's user was read for the log-in.
                   {"user_epoch", Type::kCounter, true}}),
       {{"idx_sessions_deleted_at", "deleted_at", false},
        {"idx_sessions_code", "code", true},
        {"idx_sessions_user_id", "user_id", false}},
       true},
      {"access_tokens",
       WithCommon({{"secret", Type::kDigest},
                   {"description", Type::kText},
                   {"permissions", Type::kInt64, true},
                   {"expiry_date", Type::kTime},
                   {"user_id", Type::kUserRef, true}}),
       {{"idx_access_tokens_deleted_at", "deleted_at", false},
        {"idx_access_tokens_secret", "secret", true},
        {"idx_access_tokens_user_id", "user_id", false}},
       true},
      // One row per cluster node, rewritten by its heartbeat. Beat times are the database
      // server's clock in milliseconds, so that the nodes' own clocks never meet.
      {"nodes",
       WithCommon({{"name", Type::kKey, true},
                   {"url", Type::kText, true},
                   {"beat_ms", Type::kInt64, true},
                   {"running", Type::kInt64, true},
                   {"queued", Type::kInt64, true},
                   {"workers", Type::kInt64, true}}),
       {{"idx_nodes_name", "name", true}},
       false},
  };
  return tables;
}

std::string SqlType(Driver d, Type t) {
  switch (t) {
    case Type::kId:
      return d == Driver::kSqlite     ? "integer PRIMARY KEY AUTOINCREMENT"
             : d == Driver::kPostgres ? "bigserial PRIMARY KEY"
                                      : "bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY";
    case Type::kTime:
      return d == Driver::kSqlite     ? "datetime"
             : d == Driver::kPostgres ? "timestamp(6)"
                                      : "datetime(6)";
    case Type::kText:
      return d == Driver::kMySql ? "longtext" : "text";
    case Type::kKey:
      return "varchar(255)";
    case Type::kDigest:
      return "varchar(64)";
    case Type::kUUID:
      return UUID::ColumnType();
    case Type::kBytes:
      return d == Driver::kPostgres ? "bytea" : "blob";
    case Type::kBool:
      return d == Driver::kSqlite ? "integer" : d == Driver::kPostgres ? "smallint" : "tinyint";
    case Type::kInt:
      return d == Driver::kSqlite ? "integer" : "int";
    case Type::kInt64:
    case Type::kCounter:
      return d == Driver::kSqlite ? "integer" : "bigint";
    case Type::kUserRef:
      return d == Driver::kSqlite     ? "integer"
             : d == Driver::kPostgres ? "bigint"
                                      : "bigint unsigned";
  }
  return "text";
}

// The column's definition; `adding` relaxes NOT NULL for columns added to tables that may
// already hold rows.
std::string ColumnDef(Driver d, const Column& c, bool adding) {
  std::string def = std::string(c.name) + " " + SqlType(d, c.type);
  if (c.type == Type::kId) return def;
  if (c.type == Type::kBool || c.type == Type::kCounter) return def + " NOT NULL DEFAULT 0";
  if (c.name == std::string_view("permissions")) return def + " NOT NULL DEFAULT 0";
  if (c.not_null && !adding) def += " NOT NULL";
  return def;
}

// Yields, for sessions on SQLite, a column list that ends with "user_id integer NOT NULL,
// CONSTRAINT fk_sessions_user FOREIGN KEY (user_id) REFERENCES users(id))". IF NOT EXISTS leaves
// an existing table as it is, which is why MigrateModels looks for missing columns afterwards.
std::string CreateTableSql(Driver d, const Table& t) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + t.name + " (";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += ColumnDef(d, t.columns[i], false);
  }
  if (t.owned_by_user) {
    sql += std::string(", CONSTRAINT fk_") + t.name +
           "_user FOREIGN KEY (user_id) REFERENCES users(id)";
  }
  sql += ")";
  // InnoDB enforces the foreign keys and supports transactions. The binary collation keeps upper
  // and lower case apart, so the unique index on username accepts both "Bob" and "bob".
  if (d == Driver::kMySql) sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
  return sql;
}

Result<std::set<std::string>> ExistingColumns(Connection& conn, const char* table) {
  std::string sql;
  switch (conn.driver()) {
    case Driver::kSqlite:
      sql = "SELECT name FROM pragma_table_info(:t)";
      break;
    case Driver::kPostgres:
      // Limited to the current schema, because information_schema also lists same-named tables of
      // other schemas, whose columns would be taken for ours.
      sql =
          "SELECT column_name FROM information_schema.columns "
          "WHERE table_schema = current_schema() AND table_name = :t";
      break;
    case Driver::kMySql:
      sql =
          "SELECT column_name FROM information_schema.columns "
          "WHERE table_schema = DATABASE() AND table_name = :t";
      break;
  }
  return conn.Exec(sql, [&](Stmt& s) -> Result<std::set<std::string>> {
    std::set<std::string> names;
    std::string name;
    std::string table_name = table;
    soci::statement st = (s.sql.prepare << sql, soci::into(name), soci::use(table_name));
    st.execute();
    while (st.fetch()) names.insert(name);
    s.rows = static_cast<long long>(names.size());
    return names;
  });
}

Result<void> Run(Connection& conn, const std::string& sql) {
  return conn.Exec(sql, [&](Stmt& s) -> Result<void> {
    s.sql << sql;
    return {};
  });
}

// Qualifies each column, since the joined tables share names such as id: for users the list begins
// "users.id, users.created_at".
std::string ColumnList(const Table& t, const char* prefix) {
  std::string out;
  for (const auto& c : t.columns) {
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + "." + c.name;
  }
  return out;
}

const Table& FindTable(const char* name) {
  for (const auto& t : Tables()) {
    if (std::string_view(t.name) == name) return t;
  }
  logging::Panicf("no table %s", name);
}

std::vector<std::pair<const char*, std::string>> Views() {
  const Table& users = FindTable("users");
  const Table& jobs = FindTable("jobs");
  const Table& tokens = FindTable("access_tokens");
  return {
      {"user_sessions", "SELECT " + ColumnList(users, "users") +
                            ", sessions.code AS session_code, sessions.expiry_date AS token_expiry,"
                            " sessions.user_epoch AS session_user_epoch"
                            " FROM users INNER JOIN sessions ON users.id = sessions.user_id"
                            " WHERE users.deleted_at IS NULL AND sessions.deleted_at IS NULL"},
      {"user_auths",
       "SELECT " + ColumnList(users, "users") +
           ", access_tokens.permissions AS permissions, access_tokens.secret AS secret,"
           " access_tokens.id AS token_id, access_tokens.expiry_date AS token_expiry_date"
           " FROM users INNER JOIN access_tokens ON users.id = access_tokens.user_id"
           " WHERE users.deleted_at IS NULL AND access_tokens.deleted_at IS NULL"},
      {"access_token_infos",
       "SELECT " + ColumnList(tokens, "access_tokens") +
           ", users.username AS username"
           " FROM access_tokens LEFT JOIN users ON access_tokens.user_id = users.id"
           " WHERE access_tokens.deleted_at IS NULL AND users.deleted_at IS NULL"},
      {"job_infos", "SELECT COALESCE(users.username, '') AS username, " + ColumnList(jobs, "jobs") +
                        " FROM jobs LEFT JOIN users ON users.id = jobs.user_id"
                        " WHERE users.deleted_at IS NULL AND jobs.deleted_at IS NULL"},
      {"completed_jobs",
       "SELECT username, id, code, response, termination_code, message, runtime_ns, state"
       " FROM job_infos WHERE state IN (6, 5)"},
  };
}

}  // namespace

const std::vector<TableColumns>& SchemaTables() {
  static const std::vector<TableColumns> tables = [] {
    std::vector<TableColumns> out;
    for (const auto& t : Tables()) {
      TableColumns tc{t.name, {}};
      for (const auto& c : t.columns) tc.columns.push_back(c.name);
      out.push_back(std::move(tc));
    }
    return out;
  }();
  return tables;
}

Result<void> CheckSchema(Connection& conn) {
  std::vector<std::string> missing;
  for (const auto& table : Tables()) {
    auto existing = ExistingColumns(conn, table.name);
    if (!existing) return Fail(existing.error());
    // An absent table is named once as a whole, and the continue keeps its columns out of the
    // message.
    if (existing->empty()) {
      missing.push_back(std::string("table ") + table.name);
      continue;
    }
    for (const auto& c : table.columns) {
      if (existing->count(c.name) == 0) missing.push_back(std::string(table.name) + "." + c.name);
    }
  }
  if (missing.empty()) return {};
  std::string list;
  for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
  return Fail("The database lacks " + list +
              ": it was not initialised, or an older server made it. Run the \"initialize\" "
              "command to create or migrate its tables (existing records are kept)");
}

Result<void> MigrateModels(Connection& conn) {
  const Driver d = conn.driver();
  for (const auto& table : Tables()) {
    if (auto r = Run(conn, CreateTableSql(d, table)); !r) return r;
    auto existing = ExistingColumns(conn, table.name);
    if (!existing) return Fail(existing.error());
    for (const auto& c : table.columns) {
      if (existing->count(c.name) > 0) continue;
      std::string sql =
          std::string("ALTER TABLE ") + table.name + " ADD COLUMN " + ColumnDef(d, c, true);
      if (auto r = Run(conn, sql); !r) return r;
    }
    // Indexes come after the columns because they may cover one that was just added, such as node
    // in "node, state".
    for (const auto& idx : table.indexes) {
      std::string sql = std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") +
                        "INDEX IF NOT EXISTS " + idx.name + " ON " + table.name + " (" +
                        idx.column + ")";
      if (auto r = Run(conn, sql); !r) return r;
    }
  }
  // Views are replaced whole: an engine cannot alter a view whose tables gained columns.
  // Migrations of one database take turns here (PostgreSQL: a transaction-scoped advisory lock;
  // MariaDB, whose DDL does not wait for transactions: a named lock of the session), so that a
  // second migration never drops or creates a view that the first one is re-creating.
  auto views = Views();
  return conn.Exec("replace views", [&](Stmt& s) -> Result<void> {
    database::Transaction tx(s);
    // Stays 0 on SQLite and PostgreSQL, which leaves the guard below with nothing to release; the
    // PostgreSQL lock ends with the transaction.
    long long locked = 0;
    if (d == Driver::kPostgres) s.sql << "SELECT pg_advisory_xact_lock(7406291437)";
    if (d == Driver::kMySql) {
      s.sql << "SELECT GET_LOCK('orvane_migration', 60)", soci::into(locked);
      // GET_LOCK gives 1 once the lock is held and 0 after 60 seconds of waiting in vain. No view
      // has been touched at this point.
      if (locked != 1) return Fail("Timed out waiting for another migration of the database");
    }
    // Releases the named lock on every way out of the callback, including an exception from a
    // statement below, because neither commit nor rollback frees it. Exceptions are swallowed
    // since one that leaves this destructor would end the process.
    struct Unlock {
      soci::session& sql;
      bool held;
      ~Unlock() {
        if (!held) return;
        try {
          long long released = 0;
          sql << "SELECT RELEASE_LOCK('orvane_migration')", soci::into(released);
        } catch (...) {  // the session ends with the process; the lock goes with it
        }
      }
    } unlock{s.sql, locked == 1};
    // Reverse order, so that completed_jobs goes before the job_infos it reads; PostgreSQL refuses
    // to drop a view that another one depends on.
    for (auto it = views.rbegin(); it != views.rend(); ++it)
      s.sql << std::string("DROP VIEW IF EXISTS ") + it->first;
    for (const auto& [name, query] : views)
      s.sql << std::string("CREATE VIEW ") + name + " AS " + query;
    tx.Commit();
    return {};
  });
}

// Calls InsertUser directly, so the password digesting and text checks of User::Create do not run.
// Both emails are filled because the column is NOT NULL and unique, and two empty strings would
// collide.
Result<void> InitializeUsers(Connection& conn) {
  // Password stays empty, and ValidatePassword refuses every candidate against an empty one, so a
  // password log-in as admin fails until one is set.
  User admin;
  admin.Username = "admin";
  admin.Email = "<admin>";
  admin.PermLogin = true;
  admin.PermAdmin = true;
  User anon;
  anon.Username = "<anon>";
  anon.Email = "<anon>";
  anon.PermSubmit = true;
  anon.Internal = true;
  for (const User* u : {&admin, &anon}) {
    if (auto r = detail::InsertUser(conn, *u); !r) return Fail(r.error());
  }
  return {};
}

}  // namespace orvane::models
