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

namespace testing {
class FailStatements;
}

// One statement's session and what it reports for the log line.
struct Stmt {
  soci::session& sql;
  long long rows = 0;
};

// Within its scope, commits on the statement's session do not wait for the disk: they survive a
// crash of this process, but a power loss or an operating-system crash may undo them (whole
// commits, never parts of one). The next ordinary commit on the database makes them durable as
// well. Meant for short-lived states that start-up cleans up anyway. SQLite and PostgreSQL; on
// MySQL the server's own setting applies. The session's own setting is back afterwards.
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
  template <class F>
  auto Exec(std::string_view what, F&& fn, logging::Loc loc = {__builtin_FILE(), __builtin_LINE()})
      -> decltype(fn(std::declval<Stmt&>()));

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
  class Lease;
  Result<std::unique_ptr<Lease>> Acquire();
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
}  // namespace testing

// Timestamps travel as UTC text "YYYY-MM-DD HH:MM:SS.ffffff" on every engine, so that their
// order is the text order and no session time zone can shift them.
std::string TimeToDb(Time t);
Result<Time> TimeFromDb(std::string_view text);
Time Now();

// A statement whose result variables and named parameters are added one at a time, for SQL
// whose conditions depend on the call. Variables must outlive the statement.
class Sql {
 public:
  explicit Sql(soci::session& session) : st_(session) {}
  template <class T>
  Sql& Into(T& v) {
    st_.exchange(soci::into(v));
    return *this;
  }
  template <class T>
  Sql& Into(T& v, soci::indicator& ind) {
    st_.exchange(soci::into(v, ind));
    return *this;
  }
  // Binds v to the placeholder ":name".
  template <class T>
  Sql& Use(const T& v, const std::string& name) {
    st_.exchange(soci::use(v, name));
    return *this;
  }
  // Runs the statement and fetches the first row, if any; true when a row came.
  bool Run(const std::string& text) {
    st_.alloc();
    st_.prepare(text);
    st_.define_and_bind();
    return st_.execute(true);
  }
  // Fetches the next row; false after the last.
  bool Next() { return st_.fetch(); }
  long long Affected() { return st_.get_affected_rows(); }

 private:
  soci::statement st_;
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

 private:
  Pool& pool_;
  std::size_t pos_;
};

template <class F>
auto Connection::Exec(std::string_view what, F&& fn, logging::Loc loc)
    -> decltype(fn(std::declval<Stmt&>())) {
  using R = decltype(fn(std::declval<Stmt&>()));
  auto start = Clock::now();
  if (faults_armed_.load(std::memory_order_relaxed) > 0) {
    if (auto injected = InjectedFailure(what)) {
      LogStatement(loc, what, Clock::now() - start, 0, &*injected);
      return R(Unexpected(std::move(*injected)));
    }
  }
  auto lease = Acquire();
  if (!lease) {
    LogStatement(loc, what, Clock::now() - start, 0, &lease.error());
    return R(Unexpected(lease.error()));
  }
  Stmt stmt{(*lease)->session()};
  std::optional<R> result;
  try {
    result.emplace(fn(stmt));
  } catch (const soci::soci_error& e) {
    result.emplace(R(Unexpected(StatementError(e))));
  } catch (const std::exception& e) {
    result.emplace(R(Unexpected(Error(e.what()))));
  }
  if (result->has_value()) {
    LogStatement(loc, what, Clock::now() - start, stmt.rows, nullptr);
  } else {
    LogStatement(loc, what, Clock::now() - start, stmt.rows, &result->error());
  }
  return std::move(*result);
}

}  // namespace orvane::database
