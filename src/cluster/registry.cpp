/*
 * Keeps the nodes table and uses the age of heartbeats to find nodes that have gone silent. Beat
 * stamps a row, ListNodes and FindNode return rows with their age, and FailJobsOfLostNodes closes
 * the active jobs of silent nodes. Heartbeat times are both written and compared with the
 * database's clock, so differing clocks on the nodes do not distort the ages. Rows with deleted_at
 * set are left out of the reads and updates.
 */
#include "cluster/registry.h"

#include "database/connection.h"
#include "database/models/models.h"
#include "database/types.h"
#include "logging/serverlog.h"
#include "solverproto/codes.h"

namespace orvane::cluster {

namespace {

using database::Driver;
using database::Stmt;

// The database server's time now in milliseconds since the epoch, as an SQL expression.
std::string NowMsSql(Driver d) {
  switch (d) {
    case Driver::kPostgres:
      // clock_timestamp() moves on during a transaction, whereas now() in this database stays at
      // the transaction's start.
      return "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS bigint)";
    case Driver::kMySql:
      return "CAST(UNIX_TIMESTAMP(NOW(3)) * 1000 AS SIGNED)";
    case Driver::kSqlite:
      break;
  }
  // 2440587.5 is the Julian day of the Unix epoch and 86400000 is the number of milliseconds in a
  // day.
  return "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";
}

std::string NodeSelect(Driver d) {
  // The age is computed inside the query, so no local clock enters it. The text ends within the
  // WHERE clause, which lets callers append a further AND or an ORDER BY.
  return "SELECT name, url, " + NowMsSql(d) +
         " - beat_ms, running, queued, workers FROM nodes WHERE deleted_at IS NULL";
}

struct NodeRow {
  std::string name, url;
  long long age_ms = 0, running = 0, queued = 0, workers = 0;

  void Bind(database::Sql& q) {
    // The order must match the column list in NodeSelect, since results are bound by position. The
    // query writes into these members, so the row has to outlive the reading, and each fetched row
    // overwrites the last; ToInfo takes the copy.
    q.Into(name).Into(url).Into(age_ms).Into(running).Into(queued).Into(workers);
  }
  NodeInfo ToInfo() const {
    return {name, url, std::chrono::milliseconds(age_ms), running, queued, workers};
  }
};

}  // namespace

Result<void> Beat(database::Connection& db, const NodeBeat& beat) {
  const std::string now_ms = NowMsSql(db.driver());
  // The update is tried first and the insert follows only if it changed nothing, as on a node's
  // first beat. This avoids upsert syntax, which differs between the three databases.
  const std::string update = "UPDATE nodes SET url = :url, beat_ms = " + now_ms +
                             ", running = :running, queued = :queued, workers = :workers, "
                             "updated_at = :now WHERE name = :name AND deleted_at IS NULL";
  const std::string insert =
      "INSERT INTO nodes (created_at, updated_at, name, url, beat_ms, running, queued, workers) "
      "VALUES (:now, :now2, :name, :url, " +
      now_ms + ", :running, :queued, :workers)";
  const std::string now = database::TimeToDb(database::Now());
  long long running = beat.running, queued = beat.queued, workers = beat.workers;
  // A beat is rewritten a moment later: it need not wait for the disk.
  return db.Exec(database::Durability::kRelaxed, update, [&](Stmt& s) -> Result<void> {
    // The transaction makes the update and the possible insert one unit.
    database::Transaction tx(s);
    long long changed = 0;
    {
      // The inner scope ends this query object before the insert creates another on the same
      // statement.
      database::Sql q(s);
      q.Use(beat.url, "url").Use(running, "running").Use(queued, "queued");
      q.Use(workers, "workers").Use(now, "now").Use(beat.name, "name");
      q.Run(update);
      changed = q.Affected();
    }
    if (changed == 0) {
      database::Sql q(s);
      // The same time is bound under two names because created_at and updated_at have separate
      // placeholders.
      q.Use(now, "now").Use(now, "now2").Use(beat.name, "name").Use(beat.url, "url");
      q.Use(running, "running").Use(queued, "queued").Use(workers, "workers");
      q.Run(insert);
    }
    tx.Commit();
    s.rows = 1;
    return {};
  });
}

Result<std::vector<NodeInfo>> ListNodes(database::Connection& db) {
  const std::string sql = NodeSelect(db.driver()) + " ORDER BY name";
  return db.Exec(sql, [&](Stmt& s) -> Result<std::vector<NodeInfo>> {
    NodeRow row;
    database::Sql q(s);
    row.Bind(q);
    std::vector<NodeInfo> out;
    // Run reports whether there is a first row and Next whether there is another, so an empty
    // table gives an empty list.
    for (bool got = q.Run(sql); got; got = q.Next()) out.push_back(row.ToInfo());
    s.rows = static_cast<long long>(out.size());
    return out;
  });
}

Result<std::optional<NodeInfo>> FindNode(database::Connection& db, std::string_view name) {
  const std::string sql = NodeSelect(db.driver()) + " AND name = :name";
  const std::string wanted(name);
  return db.Exec(sql, [&](Stmt& s) -> Result<std::optional<NodeInfo>> {
    NodeRow row;
    database::Sql q(s);
    row.Bind(q);
    q.Use(wanted, "name");
    // No matching row is a success holding an empty optional. Callers therefore test twice: the
    // Result for a database error, then the optional for the row.
    if (!q.Run(sql)) return std::optional<NodeInfo>();
    s.rows = 1;
    return std::optional<NodeInfo>(row.ToInfo());
  });
}

Result<std::int64_t> FailJobsOfLostNodes(database::Connection& db, std::string_view self,
                                         std::chrono::milliseconds lost_after) {
  const std::string now_ms = NowMsSql(db.driver());
  // This node is left out, so a late beat of its own does not make it fail its own jobs. The
  // comparison is strict: with a limit of 10000 ms, an age of 10000 is still alive and 10001 is
  // silent.
  const std::string silent =
      "SELECT name FROM nodes WHERE deleted_at IS NULL AND name <> :self "
      "AND beat_ms < " +
      now_ms + " - :lost_ms";
  // The node's silence is checked again inside the update: a node that beat in between keeps
  // its jobs, and a job that another sweeper failed first is no longer active here.
  const std::string fail =
      "UPDATE jobs SET state = :failed, response = :response, message = :message, "
      "updated_at = :now WHERE node = :node AND deleted_at IS NULL "
      "AND state IN (:enqueued, :started, :running) AND EXISTS (SELECT 1 FROM nodes "
      "WHERE nodes.name = :node2 AND nodes.deleted_at IS NULL AND nodes.beat_ms < " +
      now_ms + " - :lost_ms)";
  const std::string me(self);
  long long lost_ms = lost_after.count();
  // The names are collected completely before any update starts, so the list may be slightly stale
  // by the time a node's turn comes. The EXISTS test in the update covers that gap.
  auto silent_nodes = db.Exec(silent, [&](Stmt& s) -> Result<std::vector<std::string>> {
    std::string name;
    database::Sql q(s);
    q.Into(name).Use(me, "self").Use(lost_ms, "lost_ms");
    std::vector<std::string> out;
    for (bool got = q.Run(silent); got; got = q.Next()) out.push_back(name);
    s.rows = static_cast<long long>(out.size());
    return out;
  });
  if (!silent_nodes) return Fail(silent_nodes.error());

  std::int64_t total = 0;
  for (const std::string& node : *silent_nodes) {
    const std::string now = database::TimeToDb(database::Now());
    const std::string response(solverproto::kResErrServerStopped);
    const std::string message(kNodeLostMessage);
    // These three states are the active ones. Jobs in any other state do not match the update and
    // keep their recorded outcome.
    int failed = models::JobStateFailed, enqueued = models::JobStateEnqueued,
        started = models::JobStateStarted, running = models::JobStateRunning;
    auto changed = db.Exec(fail, [&](Stmt& s) -> Result<long long> {
      database::Sql q(s);
      q.Use(failed, "failed").Use(response, "response").Use(message, "message").Use(now, "now");
      q.Use(node, "node").Use(enqueued, "enqueued").Use(started, "started");
      q.Use(running, "running").Use(node, "node2").Use(lost_ms, "lost_ms");
      q.Run(fail);
      s.rows = q.Affected();
      return s.rows;
    });
    // An error ends the sweep at this node and the running total is not returned. Nodes later in
    // the list are left for another call.
    if (!changed) return Fail(changed.error());
    // A silent node's row stays in the table, so later sweeps visit it again and normally change
    // nothing. Testing the count keeps the warning from repeating at every heartbeat.
    if (*changed > 0) {
      logging::Warningf("Node %q is silent: %d of its active jobs failed with %q", node, *changed,
                        kNodeLostMessage);
    }
    total += *changed;
  }
  return total;
}

}  // namespace orvane::cluster
