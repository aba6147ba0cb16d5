// SQLite's writer: concurrent writes share commits, each caller sees its own write committed
// when its call returns, and a failing write in a batch fails alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "database/models/job_model.h"
#include "database/models/migration.h"
#include "database/models/models.h"

namespace orvane::models {
namespace {

using database::Connection;
using database::Durability;
using database::Stmt;

// The value and its bit in AttrBits go together: the bit marks ID as the attribute to look up by.
JobQueryAttributes ByJobID(std::uint64_t id) {
  JobQueryAttributes a;
  a.ID = id;
  a.AttrBits = JobQueryAttrID;
  return a;
}

// Turns a failed Result into an exception, so it also works in helpers that return a value, where
// ASSERT macros cannot be used. Call it on the test's own thread only: an exception leaving a
// std::thread body ends the process, which is why the thread bodies below check their results
// instead.
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Each test works on its own migrated SQLite file holding one user, whose ID the jobs need as
// their owner.
class WriteBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("orvane_batch_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                .string();
    // A run that died earlier may have left files under the same process id and test name;
    // starting from them would upset the row counts.
    Remove();
    database::DatabaseSettings settings;
    settings.Driver = "sqlite";
    settings.Sqlite.Path = path_;
    conn_ = Must(database::Open(settings, database::SqlLogMode::kErrors));
    ASSERT_TRUE(MigrateModels(*conn_).has_value());
    User owner;
    owner.Username = "owner";
    owner.Email = "owner@example.org";
    owner_ = Must(owner.Create(*conn_));
  }
  void TearDown() override {
    // The connection must close before its files are deleted, or SQLite would still have them
    // open.
    conn_.reset();
    Remove();
  }
  // Removing a file that does not exist is no error, so this also works before the first open and
  // when there are no side files.
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  }

  // Returns the record that Create hands back, not the local one, so callers can use its ID and
  // Code.
  Job NewJob(const std::string& name) {
    Job j;
    j.Name = name;
    j.FileName = "problem.lp";
    j.ContentType = "application/x-lp";
    j.UserID = owner_.ID;
    return Must(j.Create(*conn_));
  }

  // Writes queued behind a write that holds the writer until all of them are waiting, so that
  // they make up the next batch together; returns each one's result.
  std::vector<Result<void>> InOneBatch(
      const std::vector<std::function<Result<void>(Connection&)>>& writes) {
    // Set from inside the holder's write, so once it reads true the writer is occupied and
    // whatever is queued next has to wait.
    std::atomic<bool> holding{false};
    // The statement text starts with UPDATE, which makes this a write, but the body runs no SQL.
    // It only occupies the writer until the queue holds writes.size() entries; with five writes it
    // spins until five are waiting, then returns and lets them go together.
    std::thread holder([&] {
      auto held = conn_->Exec("UPDATE users SET updated_at = updated_at", [&](Stmt&) {
        holding = true;
        while (database::testing::QueuedWrites(*conn_) < writes.size()) std::this_thread::yield();
        return Result<void>();
      });
      EXPECT_TRUE(held.has_value());
    });
    while (!holding) std::this_thread::yield();
    // Sized before the threads start and never resized, so each thread can store into its own slot
    // without a lock.
    std::vector<Result<void>> results(writes.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads are starting.
      threads.emplace_back([&, i] { results[i] = writes[i](*conn_); });
    }
    // Both joins must come before the return: the threads hold references to locals of this
    // function, and the results are complete only when they have ended.
    for (auto& t : threads) t.join();
    holder.join();
    return results;
  }

  Result<std::int64_t> Count(const std::string& sql) {
    // soci runs the statement at the end of the full expression, so n is filled before the next
    // line returns it.
    return conn_->Exec(sql, [&](Stmt& s) -> Result<std::int64_t> {
      long long n = 0;
      s.sql << sql, soci::into(n);
      return n;
    });
  }

  std::string path_;
  std::unique_ptr<Connection> conn_;
  User owner_;
};

// The table covers letter case, a leading space, and whole-word matching: UPDATED is not UPDATE. A
// keyword later in the text, such as inside a string literal, does not make a SELECT a write.
TEST(IsWriteTest, FirstWordDecides) {
  struct Case {
    const char* what;
    bool write;
  };
  for (const Case& c :
       {Case{"INSERT INTO jobs", true}, Case{"update jobs SET", true},
        Case{" DELETE FROM sessions", true}, Case{"replace views", true},
        Case{"CREATE TABLE t", true}, Case{"DROP VIEW v", true}, Case{"ALTER TABLE t", true},
        Case{"SELECT 1", false}, Case{"settings", false}, Case{"", false}, Case{"UPDATED", false},
        Case{"SELECT * FROM t WHERE x = 'UPDATE'", false}}) {
    EXPECT_EQ(Connection::IsWrite(c.what), c.write) << c.what;
  }
}

// Sixteen threads each take 25 jobs from creation to completion on one shared connection object.
// Every job goes through six changing calls: create, file size, three state moves and result.
// Reads in between check that a returned write is already visible.
TEST_F(WriteBatchTest, ConcurrentLifeCyclesAllCommitAndAreSeenOnReturn) {
  constexpr int kThreads = 16;
  constexpr int kJobsEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  auto life_cycle = [&](int t) {
    // Keeps only the first message of each thread. The callers return right after it, which ends
    // that thread's remaining jobs, so the final count would fall short as well.
    auto fail = [&](const std::string& what) {
      if (errors[t].empty()) errors[t] = what;
      failures.fetch_add(1);
    };
    for (int i = 0; i < kJobsEach; ++i) {
      auto job = [&]() -> Result<Job> {
        Job j;
        j.Name = "t" + std::to_string(t) + "-" + std::to_string(i);
        j.FileName = "problem.lp";
        j.ContentType = "application/x-lp";
        j.UserID = owner_.ID;
        return j.Create(*conn_);
      }();
      if (!job) return fail(job.error().text());
      // The size differs from job to job within a thread, so the read-back checks for this
      // particular update.
      job->FileSize = 100 + i;
      if (auto r = job->UpdateFilesize(*conn_); !r) return fail(r.error().text());
      // Read back on a pooled session: the write is committed by the time its call returned.
      auto seen = FindJob(*conn_, ByJobID(job->ID));
      if (!seen || seen->FileSize != job->FileSize) return fail("file size not seen");
      // Each move names the state it expects to leave, so the pairs must follow one another
      // without a gap.
      for (auto [from, to] : {std::pair{JobStateInitial, JobStateEnqueued},
                              {JobStateEnqueued, JobStateStarted},
                              {JobStateStarted, JobStateRunning}}) {
        auto moved = MoveJobState(*conn_, job->ID, from, to);
        // Two outcomes count as failure: an error from the call, and a successful call that
        // reports it moved nothing.
        if (!moved || !*moved) return fail(moved ? "not moved" : moved.error().text());
      }
      job->Response = "done";
      if (auto r = job->UpdateResult(*conn_); !r) return fail(r.error().text());
      seen = FindJob(*conn_, ByJobID(job->ID));
      // No separate move to the completed state is made: UpdateResult is expected to store the
      // response and complete the job in one call.
      if (!seen || seen->State != JobStateCompleted) return fail("result not seen");
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(life_cycle, t);
  for (auto& t : threads) t.join();
  // Comparing the messages first puts the cause in the output before the bare totals. The last
  // check expects 16 * 25 = 400 completed jobs.
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(
      Must(Count("SELECT COUNT(*) FROM jobs WHERE state = " + std::to_string(JobStateCompleted))),
      kThreads * kJobsEach);
}

// Puts two good inserts in one batch with a duplicate code, a write that returns an error and a
// write that throws. The good ones must survive and the others must leave nothing behind.
TEST_F(WriteBatchTest, AFailingWriteFailsAloneInItsBatch) {
  Job taken = NewJob("taken");
  const std::string insert =
      "INSERT INTO jobs (created_at, updated_at, code, name, description, remote_address, "
      "content_type, file_name, file_size, state, user_id) "
      "VALUES ('t', 't', :code, 'n', 'd', 'r', 'c', 'f', 0, 0, :user)";
  auto insert_code = [&](const std::string& code) {
    // The code is copied into the returned function because the argument may be a temporary that
    // is gone by the time a thread runs it.
    return [&, code](Connection& c) {
      return c.Exec(insert, [&](Stmt& s) -> Result<void> {
        // soci::use binds by reference, so the converted ID needs a named variable that lives
        // until the statement has run.
        long long user = static_cast<long long>(owner_.ID);
        s.sql << insert, soci::use(code, "code"), soci::use(user, "user");
        return {};
      });
    };
  };
  // Writes, then fails: what it wrote must go with it.
  auto write_then_fail = [&](Connection& c) {
    // The first argument is only a label starting with UPDATE; the body holds the real statement.
    // That has no WHERE clause, so if it were not undone, at least the job named "taken" would
    // show the change.
    return c.Exec("UPDATE jobs SET name", [&](Stmt& s) -> Result<void> {
      s.sql << "UPDATE jobs SET name = 'changed'";
      return Fail("refused after writing");
    });
  };
  // Same as above, but leaving by exception: the caller must get the message as an ordinary error,
  // and the writer must go on serving.
  auto write_then_throw = [&](Connection& c) {
    return c.Exec("UPDATE jobs SET description", [&](Stmt& s) -> Result<void> {
      s.sql << "UPDATE jobs SET description = 'changed'";
      throw std::runtime_error("thrown after writing");
    });
  };
  // Results keep the order of this list, whatever order the threads reached the queue in.
  auto results = InOneBatch({insert_code("code-a"), insert_code(taken.Code.String()),
                             write_then_fail, insert_code("code-b"), write_then_throw});
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0].has_value());
  ASSERT_FALSE(results[1].has_value());
  // The second insert reuses the code of an existing job, so the database itself refuses it.
  EXPECT_TRUE(results[1].error().Is(database::ErrConstraintViolation)) << results[1].error().text();
  ASSERT_FALSE(results[2].has_value());
  EXPECT_EQ(results[2].error().text(), "refused after writing");
  EXPECT_TRUE(results[3].has_value());
  ASSERT_FALSE(results[4].has_value());
  EXPECT_EQ(results[4].error().text(), "thrown after writing");
  EXPECT_EQ(Must(Count("SELECT COUNT(*) FROM jobs WHERE code IN ('code-a', 'code-b')")), 2);
  EXPECT_EQ(Must(Count("SELECT COUNT(*) FROM jobs WHERE name = 'changed' OR description = "
                       "'changed'")),
            0);
}

// Writes that share a commit share its durability, so one full write raises the whole batch:
// relaxed with full must read 2 in both, while two relaxed writes read 1.
TEST_F(WriteBatchTest, BatchCommitsAsDurablyAsItsStrictestWrite) {
  // Inside a batched write the session reports the level its commit runs at.
  auto level = [&](Durability d, int* out) {
    return [d, out](Connection& c) {
      return c.Exec(d, "UPDATE users SET updated_at = updated_at", [&](Stmt& s) -> Result<void> {
        s.sql << "UPDATE users SET updated_at = updated_at";
        s.sql << "PRAGMA synchronous", soci::into(*out);
        return {};
      });
    };
  };
  struct Case {
    std::vector<Durability> writes;
    int expected;  // 1: NORMAL, no disk wait; 2: FULL
  };
  for (const Case& c : {Case{{Durability::kRelaxed}, 1}, Case{{Durability::kFull}, 2},
                        Case{{Durability::kRelaxed, Durability::kRelaxed}, 1},
                        Case{{Durability::kRelaxed, Durability::kFull}, 2}}) {
    std::vector<int> seen(c.writes.size(), -1);
    std::vector<std::function<Result<void>(Connection&)>> writes;
    for (std::size_t i = 0; i < c.writes.size(); ++i)
      writes.push_back(level(c.writes[i], &seen[i]));
    for (const auto& r : InOneBatch(writes)) EXPECT_TRUE(r.has_value());
    for (int s : seen) EXPECT_EQ(s, c.expected) << c.writes.size() << " writes";
  }

  // An injected failure hits its statement before it reaches the writer; the next one runs.
  Job job = NewJob("job");
  // The last argument limits this to one failure, so the same update can be repeated below while
  // the object is still alive.
  database::testing::FailStatements refuse(*conn_, "SET file_size", 1);
  job.FileSize = 7;
  auto refused = job.UpdateFilesize(*conn_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "injected statement failure");
  EXPECT_TRUE(job.UpdateFilesize(*conn_).has_value());
  // The refused call left the size in the job object, so the repeat stores the same 7.
  EXPECT_EQ(Must(FindJob(*conn_, ByJobID(job.ID))).FileSize, 7);
}

}  // namespace
}  // namespace orvane::models
