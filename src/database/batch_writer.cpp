#include "database/batch_writer.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include <string>
#include <utility>

namespace orvane::database {
namespace {

thread_local bool t_on_writer = false;

// SQLite's levels of PRAGMA synchronous.
constexpr int kSynchronousNormal = 1;
constexpr int kSynchronousFull = 2;

}  // namespace

BatchWriter::BatchWriter(std::unique_ptr<soci::session> session) : sql_(std::move(session)) {
  thread_ = std::thread([this] { Loop(); });
}

BatchWriter::~BatchWriter() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  queued_.SignalAll();
  thread_.join();
}

bool BatchWriter::OnWriterThread() { return t_on_writer; }

std::size_t BatchWriter::Queued() {
  MutexLock lock(&mu_);
  return queue_.size();
}

Result<void> BatchWriter::Run(const Write& write, Durability durability) {
  if (t_on_writer) logging::Panicf("a database write from within a write would wait for itself");
  Item item;
  item.write = &write;
  item.durability = durability;
  bool inline_run = false;
  {
    MutexLock lock(&mu_);
    if (!busy_ && queue_.empty()) {
      // Nobody writes or waits: a batch of this write alone, run here without a hand-off.
      busy_ = inline_run = true;
    } else {
      queue_.push_back(&item);
      queued_.Signal();
      while (!item.done) finished_.Wait();
    }
  }
  if (inline_run) {
    t_on_writer = true;
    RunBatch({&item});
    t_on_writer = false;
    MutexLock lock(&mu_);
    busy_ = false;
    // Writes that came meanwhile are the writer thread's.
    if (!queue_.empty()) queued_.Signal();
  }
  if (item.foreign) std::rethrow_exception(item.foreign);
  if (item.lost && !item.failed_alone) return Fail(std::move(*item.lost));
  return {};
}

void BatchWriter::Loop() {
  t_on_writer = true;
  std::vector<Item*> batch;
  for (;;) {
    {
      MutexLock lock(&mu_);
      while ((queue_.empty() || busy_) && !stopping_) queued_.Wait();
      if (queue_.empty() || busy_) return;  // stopping, nothing left
      busy_ = true;
      batch.swap(queue_);
    }
    RunBatch(batch);
    {
      MutexLock lock(&mu_);
      busy_ = false;
      for (Item* item : batch) item->done = true;
    }
    finished_.SignalAll();
    batch.clear();
  }
}

bool BatchWriter::InTransaction() {
  auto* backend = static_cast<soci::sqlite3_session_backend*>(sql_->get_backend());
  return sqlite_api::sqlite3_get_autocommit(backend->conn_) == 0;
}

void BatchWriter::SetSynchronous(int level) {
  if (level == synchronous_) return;
  // The level cannot change inside a transaction; it is set before BEGIN.
  synchronous_ = -1;
  *sql_ << "PRAGMA synchronous = " + std::to_string(level);
  synchronous_ = level;
}

void BatchWriter::RunBatch(const std::vector<Item*>& batch) {
  // Writes that ran without error in the open transaction, until it commits.
  std::vector<Item*> pending;
  try {
    bool all_relaxed = true;
    for (const Item* item : batch) all_relaxed &= item->durability == Durability::kRelaxed;
    SetSynchronous(all_relaxed ? kSynchronousNormal : kSynchronousFull);
    // IMMEDIATE takes the write lock now: another process writing the file makes the busy
    // handler wait here, never in the middle of the batch.
    *sql_ << "BEGIN IMMEDIATE";
    for (Item* item : batch) {
      *sql_ << "SAVEPOINT orvane_write";
      Stmt stmt{*sql_};
      stmt.batched = true;
      const Error* failed = nullptr;
      try {
        failed = (*item->write)(stmt);
      } catch (...) {
        item->foreign = std::current_exception();
      }
      if (failed == nullptr && !item->foreign) {
        *sql_ << "RELEASE orvane_write";
        pending.push_back(item);
        continue;
      }
      item->failed_alone = true;
      if (InTransaction()) {
        *sql_ << "ROLLBACK TO orvane_write";
        *sql_ << "RELEASE orvane_write";
        continue;
      }
      // Some failures (a full disk, an I/O error) make SQLite roll back the whole transaction:
      // the writes before this one went with it.
      Error why = failed != nullptr ? *failed : Error("write transaction rolled back");
      for (Item* p : pending) p->lost = why;
      pending.clear();
      *sql_ << "BEGIN IMMEDIATE";
    }
    *sql_ << "COMMIT";
  } catch (const std::exception& e) {
    const auto* soci_error = dynamic_cast<const soci::soci_error*>(&e);
    Error why = soci_error != nullptr ? StatementError(*soci_error) : Error(e.what());
    if (InTransaction()) {
      try {
        *sql_ << "ROLLBACK";
      } catch (const std::exception& rollback) {
        logging::Errorf("Could not roll back a failed write batch: %s", rollback.what());
      }
    }
    for (Item* item : batch) {
      if (!item->failed_alone && !item->lost) item->lost = why;
    }
  }
}

}  // namespace orvane::database
