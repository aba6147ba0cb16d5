// The one session that writes an SQLite database, with group commit.
//
// Pooled sessions that write at the same moment make SQLite's busy handler sleep: only one of
// them holds the write lock, the others poll for it, and each waits for the disk on its own.
// Instead, every writing statement of the connection runs on one session of its own. A write
// that finds the session idle and nobody waiting runs on its caller's thread at once; the others
// go to the writer thread, which takes every write waiting at the time, runs them in one
// transaction, each in a savepoint of its own, and commits once, so that one disk wait serves
// the whole batch. (Handing every write to the thread would cost two thread wake-ups a
// statement, tens of microseconds each on a virtual machine, when nothing else writes.) Reads
// stay on the pooled sessions, which WAL lets run beside the writer.
//
// What a batch's commit means on power loss: with WAL, COMMIT appends the batch's pages and a
// commit frame to the log and (synchronous=FULL) waits for the disk before it returns; recovery
// replays the log up to the last complete commit frame. So a batch survives whole or not at
// all, and no caller hears of its write before the disk holds it. A batch made only of relaxed
// writes commits without the disk wait (synchronous=NORMAL): a power loss may undo that whole
// batch, never part of it, and the next durable batch, which follows it in the log, makes it
// durable too; the promise of RelaxedDurability.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <soci/soci.h>

#include "database/connection.h"
#include "utils/mutex.h"
#include "utils/result.h"

namespace orvane::database {

class BatchWriter {
 public:
  // Runs one write on the writer's session; returns its own failure (the statement's error,
  // after which the savepoint is rolled back), or nullptr.
  using Write = std::function<const Error*(Stmt&)>;

  // Takes a session opened and set up like the pooled ones, in WAL mode.
  explicit BatchWriter(std::unique_ptr<soci::session> session);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Runs write within the next batch and returns once the batch is committed or has failed.
  // Fails with why a write that succeeded did not stay (the commit failed, or a failure of the
  // engine took the whole transaction back); succeeds when the write is durable as asked or
  // when it failed by itself (its own error is the write's to report). A non-standard exception
  // thrown by write is rethrown.
  Result<void> Run(const Write& write, Durability durability) EXCLUDES(mu_);

  // Writes waiting for the next batch.
  std::size_t Queued() EXCLUDES(mu_);

  // Whether the calling thread is running a batch (a write there would wait for itself).
  static bool OnWriterThread();

 private:
  struct Item {
    const Write* write = nullptr;
    Durability durability = Durability::kFull;
    bool failed_alone = false;   // the write's own failure, rolled back to its savepoint
    std::optional<Error> lost;   // a write that ran but did not stay, or never ran
    std::exception_ptr foreign;  // a non-standard exception, handed back to the caller
    bool done = false;           // guarded by mu_ once queued
  };

  void Loop() EXCLUDES(mu_);
  void RunBatch(const std::vector<Item*>& batch);
  void SetSynchronous(int level);
  bool InTransaction();

  // Used by whoever set busy_: the writer thread, or a caller running its write at once.
  std::unique_ptr<soci::session> sql_;
  int synchronous_ = -1;  // the session's level as last set; -1: unknown
  Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;  // a batch is running on sql_
  CondVar queued_{&mu_};
  CondVar finished_{&mu_};
  std::vector<Item*> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace orvane::database
