// The database connection: a pool of SOCI sessions over SQLite, PostgreSQL or MySQL/MariaDB,
// the statement log, and the few SQL spellings that differ between the engines. Start-up opens
// one and hands it to every part that reads or writes records; there is no process-wide one.
//
// Only persistence code includes this header (it pulls in SOCI); the model headers forward-declare
// Connection for their callers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <soci/soci.h>

#include "database/settings.h"
#include "logging/serverlog.h"
#include "utils/mutex.h"
#include "utils/result.h"

namespace orvane::database {

enum class Driver { kSqlite, kPostgres, kMySql };

// Which statements reach the server log.
enum class SqlLogMode {
  kErrorsButNotFound,  // failed statements, except look-ups that found nothing
  kErrors,             // every failed statement
  kAll,                // every statement
};

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::microseconds>;

// The error of a look-up that found no row; callers compare with Is(ErrRecordNotFound).
extern const ErrorKind ErrRecordNotFound;
Error RecordNotFound();
// A uniqueness or reference constraint refused the statement (a name or address already taken,
// a row that another still refers to); compare with Is(ErrConstraintViolation).
extern const ErrorKind ErrConstraintViolation;

class Connection;
namespace testing {
class FailStatements;
std::size_t QueuedWrites(Connection& conn);
}  // namespace testing

// Statements of one session prepared once and run again with new bindings, by SQL text, so that
// the engine parses each text once per session instead of once per call. Bounded: when full it
// starts afresh. SQLite's sessions have one; elsewhere the drivers' own handling stays.
class StatementCache {
 public:
  // The prepared statement for text, without bindings; prepared now on first use. Put it back
  // with Release before the variables bound to it go.
  soci::statement& Get(soci::session& session, const std::string& text);
  // Drops the statement's bindings and ends its run (SQLite ends the statement's read, which
  // would otherwise hold an old snapshot of the database); a statement whose run failed is
  // forgotten and prepared afresh next time.
  void Release(const std::string& text, soci::statement& st, bool failed);

 private:
  static constexpr std::size_t kMaxStatements = 128;
  std::unordered_map<std::string, std::unique_ptr<soci::statement>> statements_;
};

// One statement's session and what it reports for the log line.
struct Stmt {
  soci::session& sql;
  long long rows = 0;
  // The session's prepared statements (Sql uses them); null where statements are prepared anew.
  StatementCache* cache = nullptr;
  // Runs inside the batch of SQLite's writer, in a savepoint of its own; the batch's commit
  // decides what waits for the disk (see Durability).
  bool batched = false;
};

// Whether a writing statement's commit waits for the disk (kFull) or may be undone by a power
// loss or an operating-system crash, though never by a crash of this process (kRelaxed; see
// RelaxedDurability). Given to Exec rather than set on the session, because on SQLite the
// writes of several callers share one commit, whose setting is chosen before it begins.
enum class Durability { kFull, kRelaxed };

class BatchWriter;

// Makes the statements of one Exec one atomic unit. On SQLite a savepoint, which also nests
// inside the writer's batch (where a BEGIN would fail); elsewhere a transaction. Rolls back
// unless committed.
class Transaction {
 public:
  explicit Transaction(Stmt& s);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  soci::session& sql_;
  bool savepoint_;
  bool open_ = true;
};

// Within its scope, commits on the statement's session do not wait for the disk: they survive a
// crash of this process, but a power loss or an operating-system crash may undo them (whole
// commits, never parts of one). The next ordinary commit on the database makes them durable as
// well. Meant for short-lived states that start-up cleans up anyway. SQLite and PostgreSQL; on
// MySQL the server's own setting applies. The session's own setting is back afterwards. Within
// SQLite's write batch it does nothing: there Exec's Durability argument is what counts.
class RelaxedDurability {
 public:
  explicit RelaxedDurability(Stmt& s);
  ~RelaxedDurability();
  RelaxedDurability(const RelaxedDurability&) = delete;
  RelaxedDurability& operator=(const RelaxedDurability&) = delete;

 private:
  soci::session& sql_;
  std::string restore_;  // the statement that ends the relaxed scope; empty: nothing to undo
};

class Connection {
 public:
  struct Pool;

  Connection(Driver driver, SqlLogMode log_mode, std::unique_ptr<Pool> pool);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Driver driver() const { return driver_; }

  // Runs fn(Stmt&) -> Result<T> on a leased session. SOCI and standard exceptions become errors;
  // the statement is logged per the log mode. `what` names the statement in the log line.
  //
  // On an SQLite file, a `what` whose first word writes (IsWrite) runs on the writer's session
  // instead, in a savepoint within a batch of concurrent writes (see BatchWriter): a failure
  // (an error or an exception) rolls back what fn wrote, and Exec returns once the batch is
  // committed. fn must then not begin transactions of its own (use Transaction) nor call Exec.
  // Other statements run on the pool as before, and may still write, only without the batch.
  template <class F>
  auto Exec(std::string_view what, F&& fn, logging::Loc loc = {__builtin_FILE(), __builtin_LINE()})
      -> decltype(fn(std::declval<Stmt&>())) {
    return Exec(Durability::kFull, what, std::forward<F>(fn), loc);
  }
  template <class F>
  auto Exec(Durability durability, std::string_view what, F&& fn,
            logging::Loc loc = {__builtin_FILE(), __builtin_LINE()})
      -> decltype(fn(std::declval<Stmt&>()));

  // Whether a statement goes to SQLite's writer: its first word is INSERT, UPDATE, DELETE,
  // REPLACE, CREATE, DROP or ALTER (any case). A writing statement named otherwise still works,
  // on a pooled session as before the writer existed.
  static bool IsWrite(std::string_view what);

  // SQL expressions for byte columns, which travel as hexadecimal text through the drivers (the
  // drivers cut binary texts at a zero byte): an expression turning the hexadecimal parameter
  // `param` (":name") into bytes, and one turning `column` into hexadecimal text.
  std::string BytesFromHex(std::string_view param) const;
  std::string HexOfBytes(std::string_view column) const;

  // Called after every statement with its time (the wait for a pooled session included) and
  // whether it failed for another reason than finding nothing. Set it before other threads use
  // the connection.
  using StatementObserver = std::function<void(Clock::duration elapsed, bool failed)>;
  void SetStatementObserver(StatementObserver observer) { observer_ = std::move(observer); }

  // The pooled handle; safe for use by many threads at once.
  std::unique_ptr<Pool> Db;

 private:
  friend Result<std::unique_ptr<Connection>> Open(const DatabaseSettings&, SqlLogMode);
  friend class testing::FailStatements;
  friend std::size_t testing::QueuedWrites(Connection&);
  class Lease;
  Result<std::unique_ptr<Lease>> Acquire();
  // Hands write to the writer; see BatchWriter::Run.
  Result<void> RunBatched(const std::function<const Error*(Stmt&)>& write, Durability durability);
  void LogStatement(logging::Loc loc, std::string_view what, Clock::duration elapsed,
                    long long rows, const Error* error) const;
  // The failure a test scope injects for this statement, if any.
  std::optional<Error> InjectedFailure(std::string_view what) EXCLUDES(faults_mu_);

  Driver driver_;
  SqlLogMode log_mode_;
  StatementObserver observer_;
  // Statements run without taking the mutex while no test scope is active.
  std::atomic<int> faults_armed_{0};
  Mutex faults_mu_;
  std::vector<testing::FailStatements*> faults_ GUARDED_BY(faults_mu_);
  // SQLite files only; null elsewhere and for an in-memory database, whose sessions each see
  // a database of their own.
  std::unique_ptr<BatchWriter> writer_;
};

// Opens a connection; failures are returned.
Result<std::unique_ptr<Connection>> Open(const DatabaseSettings& settings, SqlLogMode log_mode);

// Opens the server's connection as start-up does: logs which database it opens and picks the
// statement log from the flags (debug: every statement; verbose: every failure). A failure's
// text names the engine ("Could not open connection to Sqlite (<path>): <reason>."), ready to
// be the fatal line of start-up.
Result<std::unique_ptr<Connection>> NewConnection(bool verbose, bool debug, bool createDB,
                                                  const DatabaseSettings& settings);

namespace testing {
// Within its scope, statements of conn whose log text (the `what` of Exec, mostly the SQL)
// contains `match` fail with `error` before they reach the database, as a database that
// refuses writes would make them fail; an empty match selects every statement. With times >= 0
// only that many statements fail. Scopes may nest; the innermost matching one counts.
class FailStatements {
 public:
  FailStatements(Connection& conn, std::string match, int times = -1,
                 std::string error = "injected statement failure");
  ~FailStatements();
  FailStatements(const FailStatements&) = delete;
  FailStatements& operator=(const FailStatements&) = delete;

  // Statements failed so far.
  int failed() const { return failed_.load(); }

 private:
  friend class database::Connection;
  Connection& conn_;
  const std::string match_;
  const std::string error_;
  std::atomic<int> left_;  // negative: unlimited
  std::atomic<int> failed_{0};
};

// Writes waiting for SQLite's writer to take them into a batch; 0 without a writer.
std::size_t QueuedWrites(Connection& conn);
}  // namespace testing

// Timestamps travel as UTC text "YYYY-MM-DD HH:MM:SS.ffffff" on every engine, so that their
// order is the text order and no session time zone can shift them.
std::string TimeToDb(Time t);
Result<Time> TimeFromDb(std::string_view text);
Time Now();

// A statement whose result variables and named parameters are added one at a time, for SQL
// whose conditions depend on the call. Variables must outlive the statement. With the
// session's cache, the text is prepared once per session and reused.
class Sql {
 public:
  explicit Sql(Stmt& s) : session_(s.sql), cache_(s.cache) {}
  explicit Sql(soci::session& session) : session_(session), cache_(nullptr) {}
  ~Sql();
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  template <class T>
  Sql& Into(T& v) {
    intos_.exchange(soci::into(v));
    return *this;
  }
  template <class T>
  Sql& Into(T& v, soci::indicator& ind) {
    intos_.exchange(soci::into(v, ind));
    return *this;
  }
  // Binds v to the placeholder ":name".
  template <class T>
  Sql& Use(const T& v, const std::string& name) {
    uses_.exchange(soci::use(v, name));
    return *this;
  }
  // Runs the statement and fetches the first row, if any; true when a row came. Once per Sql.
  bool Run(const std::string& text);
  // Fetches the next row; false after the last.
  bool Next();
  long long Affected();

 private:
  soci::session& session_;
  StatementCache* cache_;
  // The bindings wait here (owned) until Run names the statement.
  soci::details::into_type_vector intos_;
  soci::details::use_type_vector uses_;
  std::optional<soci::statement> own_;  // without a cache
  soci::statement* st_ = nullptr;
  std::string text_;
  bool failed_ = false;
};

// ---- implementation of the template ----

// The error of a failed statement, without the bound values or the row contents that the
// engines put into their messages (digests, salts, codes).
Error StatementError(const soci::soci_error& e);

class Connection::Lease {
 public:
  Lease(Pool& pool, std::size_t pos);
  ~Lease();
  soci::session& session();
  StatementCache* cache();

 private:
  Pool& pool_;
  std::size_t pos_;
};

// Runs fn into result: SOCI and standard exceptions become errors. Returns the error, if any.
template <class F, class R>
const Error* RunStatement(F& fn, Stmt& stmt, std::optional<R>& result) {
  try {
    result.emplace(fn(stmt));
  } catch (const soci::soci_error& e) {
    result.emplace(R(Unexpected(StatementError(e))));
  } catch (const std::exception& e) {
    result.emplace(R(Unexpected(Error(e.what()))));
  }
  return result->has_value() ? nullptr : &result->error();
}

template <class F>
auto Connection::Exec(Durability durability, std::string_view what, F&& fn, logging::Loc loc)
    -> decltype(fn(std::declval<Stmt&>())) {
  using R = decltype(fn(std::declval<Stmt&>()));
  auto start = Clock::now();
  if (faults_armed_.load(std::memory_order_relaxed) > 0) {
    if (auto injected = InjectedFailure(what)) {
      LogStatement(loc, what, Clock::now() - start, 0, &*injected);
      return R(Unexpected(std::move(*injected)));
    }
  }
  std::optional<R> result;
  long long rows = 0;
  auto run = [&](Stmt& stmt) -> const Error* {
    const Error* failed = RunStatement(fn, stmt, result);
    rows = stmt.rows;
    return failed;
  };
  if (writer_ != nullptr && IsWrite(what)) {
    if (auto kept = RunBatched(run, durability); !kept && (!result || result->has_value())) {
      result.emplace(R(Unexpected(std::move(kept.error()))));
    }
  } else {
    auto lease = Acquire();
    if (!lease) {
      LogStatement(loc, what, Clock::now() - start, 0, &lease.error());
      return R(Unexpected(lease.error()));
    }
    Stmt stmt{(*lease)->session()};
    stmt.cache = (*lease)->cache();
    std::optional<RelaxedDurability> relaxed;
    if (durability == Durability::kRelaxed) relaxed.emplace(stmt);
    run(stmt);
  }
  if (result->has_value()) {
    LogStatement(loc, what, Clock::now() - start, rows, nullptr);
  } else {
    LogStatement(loc, what, Clock::now() - start, rows, &result->error());
  }
  return std::move(*result);
}

}  // namespace orvane::database
