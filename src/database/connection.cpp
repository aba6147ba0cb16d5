/*
 * Turns database settings into a working connection to SQLite, PostgreSQL or MySQL, and runs
 * statements on it through a fixed pool of SOCI sessions. Open builds the connection string and
 * the pool; Acquire then leases a session and prepares it on first use or after a lost link, and
 * Sql binds, runs and fetches on it, reusing prepared statements where the session has a cache.
 * For an SQLite file there is one more session outside the pool, owned by a BatchWriter that
 * groups writes. The engines' differences in errors, byte columns, timestamps, transactions and
 * durability are evened out here, so callers handle one set of error kinds and one time format.
 */
#include "database/connection.h"

#include <fcntl.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "database/batch_writer.h"
#include "database/crypto.h"
#include "utils/text.h"

namespace orvane::database {

const ErrorKind ErrRecordNotFound{"record not found"};
Error RecordNotFound() { return Error(ErrRecordNotFound, "record not found"); }
const ErrorKind ErrConstraintViolation{"constraint violation"};

// Sorts an engine's error into ErrConstraintViolation or a plain error. SOCI's own category counts
// for PostgreSQL and MySQL, and the engine's code can add to it. BatchWriter uses this too, for a
// batch that fails as a whole.
Error StatementError(const soci::soci_error& e) {
  std::string message = e.get_error_message();
  // PostgreSQL adds DETAIL lines that repeat the row; the first line names the fault.
  if (auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
  bool constraint = e.get_error_category() == soci::soci_error::constraint_violation;
  // SQLite's result may be an extended code whose low byte is the primary one: 2067 (a unique
  // constraint) & 0xff is 19, SQLITE_CONSTRAINT. Comparing without the mask would miss it. This
  // branch returns early, so the rewording further down never touches SQLite's text.
  if (const auto* lite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
    // SQLite names the columns, never the values: its text is kept.
    if ((lite->result() & 0xff) == SQLITE_CONSTRAINT) return Error(ErrConstraintViolation, message);
    return Error(message);
  }
  if (const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    // SQLSTATE class 23 is integrity constraint violation, so 23505 (unique) and 23503 (foreign
    // key) both match by prefix.
    constraint = constraint || pg->sqlstate().starts_with("23");
  }
  if (const auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
    // Duplicate keys (1062, 1169, 1586) and missing or still referenced rows (1216, 1217,
    // 1451, 1452).
    constexpr unsigned kConstraintErrors[] = {1062, 1169, 1216, 1217, 1451, 1452, 1586};
    constraint = constraint || std::find(std::begin(kConstraintErrors), std::end(kConstraintErrors),
                                         my->err_num_) != std::end(kConstraintErrors);
  }
  if (!constraint) return Error(message);
  // MySQL quotes the duplicate value itself; only the index's name is kept.
  std::string text = "constraint violated";
  // Cuts out the run of lower-case letters and underscores that starts at "idx_". A message ending
  // in "for key 'idx_user_name'" gives "constraint violated (idx_user_name)", as the closing quote
  // stops the run. Without such a name the text stays "constraint violated".
  if (auto at = message.find("idx_"); at != std::string::npos) {
    auto end = message.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at);
    text += " (" + message.substr(at, end - at) + ")";
  }
  return Error(ErrConstraintViolation, text);
}

namespace {

// Enough sessions for the HTTP handlers, workers and housekeeping that touch the database at
// the same moment; a lease waits this long for a free one before failing.
constexpr std::size_t kPoolSize = 8;
constexpr int kLeaseTimeoutMs = 30000;
// SQLite waits this long for a competing writer instead of failing with "database is locked".
constexpr int kSqliteBusyTimeoutMs = 30000;

// SQLite of this release has no unhex(); byte columns need it (see BytesFromHex).
void SqliteUnhex(sqlite_api::sqlite3_context* ctx, int, sqlite_api::sqlite3_value** argv) {
  using namespace sqlite_api;
  // The text is asked for before the byte count: sqlite3_value_text may convert the value, and
  // sqlite3_value_bytes then gives the length of the converted form. A NULL argument gives NULL,
  // as SQL functions usually do.
  const unsigned char* text = sqlite3_value_text(argv[0]);
  int n = sqlite3_value_bytes(argv[0]);
  if (text == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  auto bytes = FromHex(std::string_view(reinterpret_cast<const char*>(text), n));
  if (!bytes) {
    sqlite3_result_error(ctx, "unhex: invalid hexadecimal text", -1);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the blob before this call returns; bytes is a local and is
  // gone right after.
  sqlite3_result_blob(ctx, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
}

// A libpq key=value: quoted, with quote and backslash escaped.
std::string PgValue(std::string_view v) {
  // For example, it's becomes 'it\'s'. The quotes also let a value hold spaces or be empty, either
  // of which would break an unquoted key=value list.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Either socket is set, or host and port are; Open looks at socket to decide which of them to pass
// on.
struct MySqlAddress {
  std::string host;
  std::string port;
  std::string socket;
};

// "tcp(host:port)", "unix(path)" or a bare "host[:port]".
Result<MySqlAddress> ParseMySqlAddress(std::string_view address) {
  MySqlAddress out;
  // Gives what stands between the prefix and the closing parenthesis, or nothing if the address
  // has another form. The length cannot wrap below zero: the prefixes end in "(", so the final ")"
  // is always a character beyond them.
  auto inner = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (address.substr(0, prefix.size()) == prefix && address.ends_with(")")) {
      return address.substr(prefix.size(), address.size() - prefix.size() - 1);
    }
    return std::nullopt;
  };
  if (auto path = inner("unix(")) {
    out.socket = std::string(*path);
    return out;
  }
  std::string_view hostport = address;
  if (auto tcp = inner("tcp(")) hostport = *tcp;
  // Also covers "tcp()", which leaves nothing between the parentheses.
  if (hostport.empty()) hostport = "127.0.0.1:3306";
  // The last colon splits host from port: "tcp(db:3307)" gives host "db" and port "3307", while
  // "db" alone gets port 3306. A colon with nothing or a non-digit after it is an error, not a
  // default.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(hostport);
    out.port = "3306";
  } else {
    out.host = std::string(hostport.substr(0, colon));
    out.port = std::string(hostport.substr(colon + 1));
    if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(logging::Sprintf("invalid MySQL address %q", address));
    }
  }
  return out;
}

// A SOCI MySQL connection-string value in quotes (the parser knows no escapes).
Result<std::string> MySqlValue(std::string_view v) {
  // The value is wrapped in whichever quote it does not contain. A value with both has no valid
  // spelling, so it is refused here; otherwise it would end early and its rest be read as further
  // options.
  if (v.find('\'') == std::string_view::npos) return "'" + std::string(v) + "'";
  if (v.find('"') == std::string_view::npos) return "\"" + std::string(v) + "\"";
  return Fail("MySQL settings cannot hold both quote characters");
}

// The database holds password and token digests, so nobody but its owner may read it. SQLite
// gives the journal, WAL and shared-memory files it creates the database file's own mode: a
// database created owner-only keeps them owner-only too. An existing database loses only the
// access of others; a group the administrator granted (for backups, say) keeps its access.
void RestrictSqliteFiles(const std::string& path) {
  // A URI names its file among options that SQLite alone reads.
  if (path.rfind("file:", 0) == 0) return;
  // O_EXCL makes the creation and the test for an existing file one step, so the file is
  // owner-only from its first moment; a chmod after SQLite had created it would leave a gap. For
  // the same reason this must run before the first session opens the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);  // an empty file is an empty database to SQLite
    return;
  }
  if (errno != EEXIST) return;  // SQLite's own open reports why the file cannot be made
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    struct stat st {};
    // A side file that does not exist, anything but a regular file, and a file already closed to
    // others are all left as they are.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IRWXO) == 0)
      continue;
    // Clears just the bits of others: 0644 becomes 0640 and 0660 stays 0660. If chmod fails, the
    // database is still opened and a warning is the only trace.
    const mode_t mode = st.st_mode & 07777 & ~S_IRWXO;
    if (::chmod(file.c_str(), mode) == 0) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      logging::Printf("Removed the access of others to %s (now %s)", file, octal);
    } else {
      logging::Warningf("%s is readable by others and cannot be restricted: %s", file,
                        std::strerror(errno));
    }
  }
}

}  // namespace

// What every session of one connection shares. Open fills in driver, factory and connect before
// the first Prepare; the sessions themselves are opened one by one, when a lease first reaches
// them. Leases keep a reference to the pool, so it must outlive them.
struct Connection::Pool {
  Driver driver;
  const soci::backend_factory* factory;
  std::string connect;
  soci::connection_pool pool{kPoolSize};
  std::size_t size = kPoolSize;
  // One per session, on SQLite; they go before the sessions whose statements they hold.
  std::vector<std::unique_ptr<StatementCache>> caches;

  // Opens a session of the pool (again) and gives it the settings every statement relies on.
  void Prepare(soci::session& s) {
    // Three cases: never opened, opened but disconnected, and healthy. The last returns at once,
    // so the settings below are not sent again on each lease. They belong to the session, not the
    // database, and a reopened session has lost them.
    if (s.get_backend() == nullptr) {
      s.open(*factory, connect);
    } else if (!s.is_connected()) {
      s.reconnect();
    } else {
      return;
    }
    switch (driver) {
      case Driver::kSqlite: {
        auto* backend = static_cast<soci::sqlite3_session_backend*>(s.get_backend());
        sqlite_api::sqlite3_busy_timeout(backend->conn_, kSqliteBusyTimeoutMs);
        sqlite_api::sqlite3_create_function(backend->conn_, "unhex", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                            &SqliteUnhex, nullptr, nullptr);
        // SQLite leaves foreign keys unenforced unless each connection turns them on.
        s << "PRAGMA foreign_keys = ON";
        // Every commit waits for the disk, unless a RelaxedDurability scope says otherwise.
        s << "PRAGMA synchronous = FULL";
        break;
      }
      case Driver::kPostgres:
        break;  // the time zone travels in the connection options
      case Driver::kMySql:
        s << "SET time_zone = '+00:00'";
        // The strict mode makes MySQL reject a value that does not fit instead of altering it.
        // ANSI_QUOTES makes double quotes mark identifiers, as in the other two engines, so that
        // the same SQL text can serve all three.
        s << "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION,ANSI_QUOTES'";
        break;
    }
  }
};

Connection::Lease::Lease(Pool& pool, std::size_t pos) : pool_(pool), pos_(pos) {}
// Giving the position back lets another thread lease it at once, so neither the session nor its
// cached statements may be used after the lease is gone.
Connection::Lease::~Lease() { pool_.pool.give_back(pos_); }
soci::session& Connection::Lease::session() { return pool_.pool.at(pos_); }
// Null on PostgreSQL and MySQL, where Open creates no caches; Sql then prepares a statement of its
// own for each run. On SQLite the cache sits at the session's own position, since a prepared
// statement works only on the session that made it.
StatementCache* Connection::Lease::cache() {
  return pool_.caches.empty() ? nullptr : pool_.caches[pos_].get();
}

// Finds or prepares the statement for exactly this text; texts that differ in a single space are
// two entries. The reference holds until Release erases the entry or a full cache is emptied.
soci::statement& StatementCache::Get(soci::session& session, const std::string& text) {
  auto it = statements_.find(text);
  if (it != statements_.end()) return *it->second;
  // A full cache is dropped whole instead of tracking which entry is oldest; the statements still
  // in use are simply prepared again.
  if (statements_.size() >= kMaxStatements) statements_.clear();
  auto st = std::make_unique<soci::statement>(session);
  st->alloc();
  st->prepare(text);
  // Stored only after prepare has succeeded, so a text the engine rejects throws above and leaves
  // no entry behind.
  return *statements_.emplace(text, std::move(st)).first->second;
}

// Called by Sql's destructor to make the statement fit for its next user. One that failed is
// thrown away, since its state is unknown, and the next Get prepares it anew.
void StatementCache::Release(const std::string& text, soci::statement& st, bool failed) {
  if (failed) {
    statements_.erase(text);
    return;
  }
  // Drops the bindings, which point at the finished caller's variables; the next run adds its own.
  st.bind_clean_up();
  // Only SQLite's sessions have a cache.
  auto* lite = static_cast<soci::sqlite3_statement_backend*>(st.get_backend());
  // A statement not read to its end keeps SQLite's read transaction open. The reset ends it, so
  // that an idle cached statement does not hold back a WAL checkpoint or show old data.
  sqlite_api::sqlite3_reset(lite->stmt_);
}

Sql::~Sql() {
  if (cache_ != nullptr && st_ != nullptr) cache_->Release(text_, *st_, failed_);
}

// Prepares, binds and executes the text, and returns whether a first row was fetched; Next gets
// the following ones. The order is fixed: SOCI needs a prepared statement before the bindings are
// exchanged, and all of them exchanged before define_and_bind.
bool Sql::Run(const std::string& text) {
  // Any exception below leaves this set, and the destructor then has the cache discard the
  // statement. If Get itself throws, st_ is not assigned and there is nothing to release.
  failed_ = true;  // until the run is through
  if (cache_ != nullptr) {
    text_ = text;
    st_ = &cache_->Get(session_, text);
  } else {
    st_ = &own_.emplace(session_);
    st_->alloc();
    st_->prepare(text);
  }
  for (auto*& p : intos_) {
    st_->exchange(soci::details::into_type_ptr(p));
    // The statement has taken ownership of the binding, so the slot is cleared at once and no
    // binding has two owners.
    p = nullptr;
  }
  intos_.clear();
  for (auto*& p : uses_) {
    st_->exchange(soci::details::use_type_ptr(p));
    p = nullptr;
  }
  uses_.clear();
  st_->define_and_bind();
  bool row = st_->execute(true);
  failed_ = false;
  return row;
}

// Needs an earlier Run, which sets st_. As in Run, an exception leaves failed_ set and keeps the
// statement out of the cache.
bool Sql::Next() {
  failed_ = true;
  bool row = st_->fetch();
  failed_ = false;
  return row;
}

long long Sql::Affected() { return st_->get_affected_rows(); }

Connection::Connection(Driver driver, SqlLogMode log_mode, std::unique_ptr<Pool> pool)
    : Db(std::move(pool)), driver_(driver), log_mode_(log_mode) {}

Connection::~Connection() = default;

bool Connection::IsWrite(std::string_view what) {
  auto begin = what.find_first_not_of(" \t\r\n(");
  if (begin == std::string_view::npos) return false;
  auto end = what.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", begin);
  std::string word = utils::ToLower(
      what.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
  for (const char* w : {"insert", "update", "delete", "replace", "create", "drop", "alter"}) {
    if (word == w) return true;
  }
  return false;
}

// Needs writer_, which Open creates only for an SQLite file. A non-empty result means the write
// did not stay; an error of the statement itself is for write to report.
Result<void> Connection::RunBatched(const std::function<const Error*(Stmt&)>& write,
                                    Durability durability) {
  return writer_->Run(write, durability);
}

Result<std::unique_ptr<Connection::Lease>> Connection::Acquire() {
  std::size_t pos = 0;
  if (!Db->pool.try_lease(pos, kLeaseTimeoutMs)) {
    return Fail("no free database connection");
  }
  // The lease exists before Prepare runs, so that a failed open hands the position back through
  // its destructor. Otherwise each failure would cost the pool one session for good.
  auto lease = std::make_unique<Lease>(*Db, pos);
  try {
    Db->Prepare(lease->session());
  } catch (const soci::soci_error& e) {
    return Fail(e.get_error_message());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return lease;
}

// Wraps a parameter's SQL text, not its value: ":p" becomes "decode(:p, 'hex')" on PostgreSQL. On
// SQLite the name refers to the function that Prepare registers.
std::string Connection::BytesFromHex(std::string_view param) const {
  switch (driver_) {
    case Driver::kPostgres:
      return "decode(" + std::string(param) + ", 'hex')";
    case Driver::kMySql:
      return "UNHEX(" + std::string(param) + ")";
    case Driver::kSqlite:
      break;
  }
  return "unhex(" + std::string(param) + ")";
}

// The counterpart of BytesFromHex for reading. PostgreSQL answers in lower-case digits, MySQL and
// SQLite in upper-case, so compare the decoded bytes, not the text.
std::string Connection::HexOfBytes(std::string_view column) const {
  switch (driver_) {
    case Driver::kPostgres:
      return "encode(" + std::string(column) + ", 'hex')";
    case Driver::kMySql:
      return "HEX(" + std::string(column) + ")";
    case Driver::kSqlite:
      break;
  }
  return "hex(" + std::string(column) + ")";
}

void Connection::LogStatement(logging::Loc loc, std::string_view what, Clock::duration elapsed,
                              long long rows, const Error* error) const {
  bool not_found = error != nullptr && error->Is(ErrRecordNotFound);
  // The observer hears of each statement before the log mode can return early. A missing row is an
  // ordinary answer and is not reported to it as a failure.
  if (observer_) observer_(elapsed, error != nullptr && !not_found);
  switch (log_mode_) {
    case SqlLogMode::kErrorsButNotFound:
      if (error == nullptr || not_found) return;
      break;
    case SqlLogMode::kErrors:
      if (error == nullptr) return;
      break;
    case SqlLogMode::kAll:
      break;
  }
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string where = logging::Sprintf("%s:%d", loc.file, loc.line);
  if (error == nullptr) {
    logging::Printf("%s\n[%.3fms] [rows:%v] %s", where, ms, rows, what);
  } else if (not_found) {
    // Reached under kErrors and kAll; a missing row is logged there, but not at error level.
    logging::Printf("%s %s\n[%.3fms] [rows:%v] %s", where, error->text(), ms, rows, what);
  } else {
    logging::Errorf("ERROR: database statement failed: %s %s\n[%.3fms] [rows:%v] %s", where,
                    error->text(), ms, rows, what);
  }
}

// Checks the settings, builds the pool and proves it works by opening one session. Every failure
// comes back as a Result with the reason; NewConnection adds which database it was.
Result<std::unique_ptr<Connection>> Open(const DatabaseSettings& settings, SqlLogMode log_mode) {
  auto pool = std::make_unique<Connection::Pool>();
  std::string driver = utils::ToLower(settings.Driver);
  if (driver == "sqlite") {
    pool->driver = Driver::kSqlite;
    pool->factory = &soci::sqlite3;
    const std::string& path = settings.Sqlite.Path;
    if (path.empty() || path == "-") {
      // Every session of a pool would see its own private in-memory database.
      pool->connect = "db=\":memory:\"";
      pool->size = 1;
    } else {
      // The path goes between double quotes in the connection string, where a quote inside it
      // would end the value early.
      if (path.find('"') != std::string::npos) return Fail("database path must not hold '\"'");
      pool->connect = "db=\"" + path + "\"";
      RestrictSqliteFiles(path);
    }
  } else if (driver == "postgres") {
    pool->driver = Driver::kPostgres;
    pool->factory = &soci::postgresql;
    const auto& pg = settings.Postgres;
    pool->connect = logging::Sprintf(
        "host=%s user=%s password=%s dbname=%s port=%v sslmode=%s options='-c TimeZone=UTC -c "
        "client_min_messages=warning'",
        PgValue(pg.Address), PgValue(pg.User), PgValue(pg.Password), PgValue(pg.DatabaseName),
        pg.Port, pg.SslMode ? "require" : "disable");
  } else if (driver == "mysql") {
    pool->driver = Driver::kMySql;
    pool->factory = &soci::mysql;
    const auto& my = settings.MySql;
    auto address = ParseMySqlAddress(my.Address);
    if (!address) return Fail(address.error());
    std::string connect;
    auto add = [&](const char* key, std::string_view value) -> Result<void> {
      auto quoted = MySqlValue(value);
      if (!quoted) return Fail(quoted.error());
      connect += std::string(connect.empty() ? "" : " ") + key + "=" + *quoted;
      return {};
    };
    for (auto [key, value] : {std::pair<const char*, std::string_view>{"db", my.DatabaseName},
                              {"user", my.User},
                              {"password", my.Password},
                              {"charset", "utf8mb4"}}) {
      if (auto r = add(key, value); !r) return Fail(r.error());
    }
    if (!address->socket.empty()) {
      if (auto r = add("unix_socket", address->socket); !r) return Fail(r.error());
    } else {
      if (auto r = add("host", address->host); !r) return Fail(r.error());
      if (auto r = add("port", address->port); !r) return Fail(r.error());
    }
    pool->connect = connect;
  } else {
    return Fail(logging::Sprintf("Unsupported database driver '%s' ", settings.Driver));
  }

  // Worked out now because pool is moved into the connection below and is null afterwards.
  const bool sqlite_file = pool->driver == Driver::kSqlite && pool->size > 1;
  if (pool->driver == Driver::kSqlite) {
    // One cache for each pool position, even when size is 1, because Lease::cache indexes by
    // position without a bounds check.
    for (std::size_t i = 0; i < kPoolSize; ++i) {
      pool->caches.push_back(std::make_unique<StatementCache>());
    }
  }
  auto conn = std::make_unique<Connection>(pool->driver, log_mode, std::move(pool));
  // The first session opens now so that bad settings fail at start-up, not at the first request.
  auto lease = conn->Acquire();
  if (!lease) return Fail(lease.error());
  // WAL mode is recorded in the file, so setting it once covers the sessions opened later,
  // including the writer's, which needs it. An in-memory database keeps its own journal mode and
  // raises no error.
  if (conn->driver() == Driver::kSqlite) {
    try {
      (*lease)->session() << "PRAGMA journal_mode = WAL";
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
  if (sqlite_file) {
    // This session never enters the pool: no reader can lease it, and a batch never has to wait
    // for a free position. It gets the same Prepare as the others, so unhex and foreign keys work
    // in batched writes too.
    auto session = std::make_unique<soci::session>();
    try {
      conn->Db->Prepare(*session);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    conn->writer_ = std::make_unique<BatchWriter>(std::move(session));
  }
  return conn;
}

Result<std::unique_ptr<Connection>> NewConnection(bool verbose, bool debug, bool createDB,
                                                  const DatabaseSettings& settings) {
  (void)createDB;  // a missing SQLite file is always created; server databases never are
  // debug wins over verbose when both are set.
  SqlLogMode mode = debug     ? SqlLogMode::kAll
                    : verbose ? SqlLogMode::kErrors
                              : SqlLogMode::kErrorsButNotFound;
  std::string driver = utils::ToLower(settings.Driver);
  if (driver == "sqlite") {
    logging::Printf("Open database file: %s", settings.Sqlite.Path);
  } else if (driver == "mysql") {
    const auto& my = settings.MySql;
    // The password is replaced by ***. This text is for the log alone; Open builds the real
    // connection string itself.
    logging::Debugf("Connect to MySQL: %s",
                    logging::Sprintf("%s:***@%s/%s?charset=utf8mb4&parseTime=True&loc=Local",
                                     my.User, my.Address, my.DatabaseName));
  }
  auto conn = Open(settings, mode);
  if (conn) return conn;
  const std::string& reason = conn.error().text();
  if (driver == "sqlite") {
    return Fail(logging::Sprintf("Could not open connection to Sqlite (%s): %s.",
                                 settings.Sqlite.Path, reason));
  }
  if (driver == "postgres") {
    return Fail(logging::Sprintf("Could not open connection to Postgres: %s.", reason));
  }
  if (driver == "mysql") {
    return Fail(logging::Sprintf("Could not open connection to MySQL: %s.", reason));
  }
  return Fail(conn.error());
}

// The scope puts back whatever the session had before, so that a session someone relaxed on
// purpose stays relaxed.
RelaxedDurability::RelaxedDurability(Stmt& s) : sql_(s.sql) {
  if (s.batched) return;  // the level cannot change inside the batch's transaction
  const std::string backend = sql_.get_backend_name();
  try {
    if (backend == "sqlite3") {
      int level = 0;
      sql_ << "PRAGMA synchronous", soci::into(level);
      if (level <= 1) return;  // OFF or NORMAL already
      sql_ << "PRAGMA synchronous = NORMAL";
      restore_ = "PRAGMA synchronous = " + std::to_string(level);
    } else if (backend == "postgresql") {
      std::string setting;
      sql_ << "SHOW synchronous_commit", soci::into(setting);
      if (setting == "off") return;
      // A word the server chose ("on", "local", "remote_write", ...), never outside input.
      if (setting.empty() || !std::all_of(setting.begin(), setting.end(), [](unsigned char c) {
            return std::islower(c) != 0 || c == '_';
          })) {
        return;
      }
      // The old word is pasted into the restoring statement, hence the check above. A value with
      // any other character leaves the session as it was, still durable.
      sql_ << "SET synchronous_commit TO OFF";
      restore_ = "SET synchronous_commit TO " + setting;
    }
  } catch (const std::exception& e) {
    restore_.clear();  // the statements simply stay durable
    logging::Debugf("Could not relax durability: %s", e.what());
  }
}

RelaxedDurability::~RelaxedDurability() {
  if (restore_.empty()) return;
  try {
    sql_ << restore_;
  } catch (const std::exception& e) {
    logging::Warningf("Could not restore durable commits on a database session: %s", e.what());
  }
}

// SQLite refuses a BEGIN inside a transaction, and a batched write already runs in one. A
// savepoint nests there, and on a session without a transaction it starts one that its RELEASE
// commits. Inside a batch, Commit therefore only keeps the work; the batch's own COMMIT makes it
// last.
Transaction::Transaction(Stmt& s) : sql_(s.sql), savepoint_(s.sql.get_backend_name() == "sqlite3") {
  if (savepoint_) {
    sql_ << "SAVEPOINT orvane_tx";
  } else {
    sql_.begin();
  }
}

// Rolls back unless Commit succeeded, which covers early returns and exceptions. Errors are
// logged, not thrown, because a throw from a destructor during unwinding would end the program.
Transaction::~Transaction() {
  if (!open_) return;
  try {
    if (savepoint_) {
      sql_ << "ROLLBACK TO orvane_tx";
      // ROLLBACK TO undoes the work but leaves the savepoint on the stack; the RELEASE removes it.
      sql_ << "RELEASE orvane_tx";
    } else {
      sql_.rollback();
    }
  } catch (const std::exception& e) {
    logging::Warningf("Could not roll back a database transaction: %s", e.what());
  }
}

void Transaction::Commit() {
  if (savepoint_) {
    sql_ << "RELEASE orvane_tx";
  } else {
    sql_.commit();
  }
  // Reached only if the commit did not throw; after a failed one the destructor still rolls back.
  open_ = false;
}

// Gives the error a matching FailStatements asks for, or nothing. The newest is tried first, and
// one that is used up is passed over for an older one. A negative count never runs out. With times
// = 2, two matching statements fail and the third goes through.
std::optional<Error> Connection::InjectedFailure(std::string_view what) {
  MutexLock lock(&faults_mu_);
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    testing::FailStatements& f = **it;
    if (what.find(f.match_) == std::string_view::npos) continue;
    int left = f.left_.load();
    if (left == 0) continue;
    // Load and store are separate steps; the mutex keeps two statements from spending the same
    // count.
    if (left > 0) f.left_.store(left - 1);
    f.failed_.fetch_add(1);
    return Error(f.error_);
  }
  return std::nullopt;
}

namespace testing {
// Registers itself by address, so the connection must outlive it. The destructor takes it off the
// list under the same mutex, so no statement can be reading it at that moment.
FailStatements::FailStatements(Connection& conn, std::string match, int times, std::string error)
    : conn_(conn), match_(std::move(match)), error_(std::move(error)), left_(times) {
  MutexLock lock(&conn_.faults_mu_);
  conn_.faults_.push_back(this);
  conn_.faults_armed_.fetch_add(1);
}

FailStatements::~FailStatements() {
  MutexLock lock(&conn_.faults_mu_);
  std::erase(conn_.faults_, this);
  conn_.faults_armed_.fetch_sub(1);
}

std::size_t QueuedWrites(Connection& conn) { return conn.writer_ ? conn.writer_->Queued() : 0; }
}  // namespace testing

// Writes UTC text of fixed width with six fraction digits, so for four-digit years the order of
// the texts is the order of the times.
std::string TimeToDb(Time t) {
  // floor, not truncation, keeps the fraction from going negative before 1970: a quarter second
  // before the epoch is second -1 plus 750000 microseconds, written as "1969-12-31
  // 23:59:59.750000".
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = (t - secs).count();
  // Not through to_time_t: the clock counts nanoseconds and ends in 2262, before a far expiry
  // date (now and the longest session or token lifetime) does.
  const auto tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

Result<Time> TimeFromDb(std::string_view text) {
  // Engines may answer with fewer fraction digits, a "T" separator or a zone suffix of UTC.
  int y, mo, d, h, mi, s;
  char sep;
  int consumed = 0;
  // sscanf needs a terminating null, which a string_view does not promise.
  std::string copy(text);
  // %n stores how far the scan got and does not add to the count, so a full match returns 7.
  // consumed then points just behind the seconds, where a fraction may start.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                  &consumed) != 7 ||
      (sep != ' ' && sep != 'T')) {
    return Fail(logging::Sprintf("invalid timestamp %q", text));
  }
  long long micros = 0;
  size_t i = static_cast<size_t>(consumed);
  if (i < copy.size() && copy[i] == '.') {
    int digits = 0;
    // Scales the fraction to microseconds: ".5" reads 5 and is padded to 500000, while ".1234567"
    // stops adding after six digits and gives 123456. What follows is not read, so the text must
    // already be in UTC, which the sessions' time zone settings see to.
    for (++i; i < copy.size() && copy[i] >= '0' && copy[i] <= '9'; ++i, ++digits) {
      if (digits < 6) micros = micros * 10 + (copy[i] - '0');
    }
    for (; digits < 6; ++digits) micros *= 10;
  }
  using namespace std::chrono;
  auto days = sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)});
  return Time(duration_cast<microseconds>(days.time_since_epoch()) + hours{h} + minutes{mi} +
              seconds{s} + microseconds{micros});
}

// Cut to microseconds, the precision TimeToDb writes, so that a time compares equal after a round
// trip through the database.
Time Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

}  // namespace orvane::database
