/*
 * Runs the job operations on the fixture's connection and reads the rows back with separate
 * queries, so that what counts is the stored state and not the record in memory. The tests share
 * one path: create an owner, insert jobs for it in the initial state, and step them with
 * MoveJobState through enqueued and started to running before a result or a failure is recorded.
 * That order matters because the updates are conditional on the state. Set-up errors become
 * exceptions, while calls under test keep their Result where a refusal has to be inspected. Within
 * a table-driven test the cases share one database, so later cases run beside the rows of earlier
 * ones.
 */
#include "database/models/job_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "database/models/testing/engines.h"

namespace orvane::models {
namespace {

using ::testing::ElementsAre;

// Unwraps a result the test cannot continue without; gtest reports the exception.
template <class T>
T Must(Result<T> r) {
  // A fatal gtest assertion can only stand in a function that returns void, so a helper that
  // returns a value has to throw to stop the test.
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// The tests compare absolute row counts and ask for the lowest ID, so they need a `jobs` table
// that holds nothing from an earlier test.
class JobModelTest : public testing::EngineTest {
 protected:
  // Keeps the order in which FindInactiveJobs returns the jobs, so ElementsAre on the result
  // checks the sorting as well as the selection.
  std::vector<std::uint64_t> InactiveIDs(std::int64_t n) {
    std::vector<std::uint64_t> ids;
    for (const InactiveJob& j : Must(FindInactiveJobs(conn(), n))) ids.push_back(j.ID);
    return ids;
  }
  // The e-mail address is derived from the name, so users with different names also differ in
  // their address.
  User NewUser(const std::string& name) {
    User u;
    u.Username = name;
    u.Email = name + "@example.org";
    return Must(u.Create(conn()));
  }

  // Returns the stored record, with its ID and Code, and not the local one it was made from.
  // FileSize is left at 0, as for a job whose upload has not been recorded yet.
  Job NewJob(const User& owner, const std::string& name = "job") {
    Job j;
    j.Name = name;
    j.Description = "a problem";
    j.RemoteAddress = "127.0.0.1";
    j.ContentType = "application/x-mps";
    j.FileName = "problem.mps";
    j.ZelvikVer = "11.0.1";
    j.UserID = owner.ID;
    return Must(j.Create(conn()));
  }

  // Moves a job along the worker's path to running.
  void Run(const Job& j) {
    // Each move names the state the one before it left, so the three cannot be reordered. A failed
    // ASSERT_TRUE leaves only this helper: the calling test is marked as failed but goes on.
    ASSERT_TRUE(Must(MoveJobState(conn(), j.ID, JobStateInitial, JobStateEnqueued)));
    ASSERT_TRUE(Must(MoveJobState(conn(), j.ID, JobStateEnqueued, JobStateStarted)));
    ASSERT_TRUE(Must(MoveJobState(conn(), j.ID, JobStateStarted, JobStateRunning)));
  }

  // Goes around the model to write columns whose value a test must choose itself, such as
  // created_at and updated_at. The statement is complete text with nothing bound to it.
  void Exec(const std::string& sql) {
    auto r = conn().Exec(sql, [&](database::Stmt& s) -> Result<void> {
      s.sql << sql;
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // Rows of `jobs` including soft-deleted ones.
  long long RawJobRows() {
    // Reads the table and not JobCount, so a test can tell a row that was never inserted from one
    // that is merely hidden.
    return Must(conn().Exec("count", [&](database::Stmt& s) -> Result<long long> {
      long long n = 0;
      // The comma binds n as the output of the query; n holds the count once this full expression
      // has ended.
      s.sql << "SELECT COUNT(*) FROM jobs", soci::into(n);
      return n;
    }));
  }

  // Uses only the ID of j, so changes made to j in memory cannot slip into a comparison. FindJob
  // sees live jobs only, hence Must throws for a deleted one.
  Job Reload(const Job& j) {
    JobQueryAttributes q;
    q.ID = j.ID;
    q.AttrBits = JobQueryAttrID;
    return Must(FindJob(conn(), q));
  }
};

TEST_P(JobModelTest, CreateAssignsCodeAndInitialStateAndLeavesCallerRecordAlone) {
  User owner = NewUser("alice");
  Job request;
  request.Name = "n";
  request.FileName = "model.lp";
  request.ContentType = "text/plain";
  request.UserID = owner.ID;
  // State and Code are set to values that Create must not take over. With the default state, which
  // is already initial, a Create that simply passed the state on would go unnoticed.
  request.State = JobStateRunning;
  request.Code = Must(database::UUID::NewRandom());
  const database::UUID callers_code = request.Code;

  Job stored = Must(request.Create(conn()));

  EXPECT_NE(stored.ID, 0u);
  EXPECT_EQ(stored.State, JobStateInitial);
  EXPECT_NE(stored.Code, callers_code);
  EXPECT_FALSE(stored.Code.IsNil());
  EXPECT_EQ(request.State, JobStateRunning);
  EXPECT_EQ(request.Code, callers_code);
  EXPECT_EQ(request.ID, 0u);

  Job read = Reload(stored);
  EXPECT_EQ(read.Code, stored.Code);
  EXPECT_EQ(read.State, JobStateInitial);
  EXPECT_EQ(read.FileName, "model.lp");
  EXPECT_EQ(read.UserID, owner.ID);
  // Holds only if Create returns the time with the precision the column keeps; a finer clock value
  // in the returned record would differ from the one read back.
  EXPECT_EQ(read.CreatedAt, stored.CreatedAt);
  EXPECT_NE(NewJob(owner).Code, stored.Code);
}

TEST_P(JobModelTest, CreateRepairsOrRefusesInvalidUTF8) {
  User owner = NewUser("alice");
  struct Case {
    const char* what;
    // A pointer to member lets one loop body set and read back whichever string field the case is
    // about.
    std::string Job::*field;
    bool refused;
    std::string stored;  // the field as stored when not refused
  };
  const Case cases[] = {
      {"Name", &Job::Name, false, "a.b"},
      {"Description", &Job::Description, false, "a.b"},
      {"RemoteAddress", &Job::RemoteAddress, false, "a.b"},
      {"FileName", &Job::FileName, true, ""},
      {"ContentType", &Job::ContentType, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Job j;
    // The required fields get valid values first and the field of the case is overwritten
    // afterwards, so a refusal can come from that field alone.
    j.Name = "name";
    j.FileName = "problem.mps";
    j.ContentType = "application/x-mps";
    j.UserID = owner.ID;
    // The literal is in two pieces because a hex escape takes every hex digit that follows: in one
    // piece, \xffb would be read as a single value. The bytes are a, 0xFF and b. 0xFF occurs
    // nowhere in valid UTF-8, and the repair puts one dot in its place, giving a.b.
    j.*c.field =
        "a\xff"
        "b";
    // Counted anew for each case because accepted cases leave their row behind: when FileName is
    // tried, the three repaired jobs are already stored, so the count must stay at 3 and not at 0.
    long long before = RawJobRows();
    auto r = j.Create(conn());
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrJobCreateInvalidUTF8));
      EXPECT_EQ(r.error().text(), "A string field has invalid UTF8 in Job");
      EXPECT_EQ(RawJobRows(), before);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(Reload(*r).*c.field, c.stored);
    }
  }
}

TEST_P(JobModelTest, CreateForUnknownOwnerFails) {
  Job j;
  j.FileName = "p.mps";
  j.ContentType = "application/x-mps";
  // The test creates no user, so this ID has no owner row. Both checked strings are valid UTF-8,
  // so the refusal cannot come from the text check.
  j.UserID = 999999;
  EXPECT_FALSE(j.Create(conn()).has_value());
  EXPECT_EQ(RawJobRows(), 0);
}

TEST_P(JobModelTest, MoveJobStateIsCompareAndSet) {
  User owner = NewUser("alice");
  Job j = NewJob(owner);
  EXPECT_TRUE(Must(MoveJobState(conn(), j.ID, JobStateInitial, JobStateEnqueued)));
  // The same call a second time finds the job in enqueued, so its `from` no longer matches: the
  // answer is false, not an error.
  EXPECT_FALSE(Must(MoveJobState(conn(), j.ID, JobStateInitial, JobStateEnqueued)));
  EXPECT_EQ(Reload(j).State, JobStateEnqueued);
  // Back to initial when the queue refuses the job, then on again.
  EXPECT_TRUE(Must(MoveJobState(conn(), j.ID, JobStateEnqueued, JobStateInitial)));
  EXPECT_TRUE(Must(MoveJobState(conn(), j.ID, JobStateInitial, JobStateEnqueued)));

  EXPECT_FALSE(Must(MoveJobState(conn(), j.ID + 1000, JobStateInitial, JobStateEnqueued)));

  // The deleted job is still in the initial state, which matches `from`; only the condition that
  // the job is live can make the move fail.
  Job gone = NewJob(owner);
  ASSERT_TRUE(gone.Delete(conn()).has_value());
  EXPECT_FALSE(Must(MoveJobState(conn(), gone.ID, JobStateInitial, JobStateEnqueued)));

  // A failed statement is an error, never a lost race, and moves nothing.
  {
    // The injector lives only in this block, so the Reload after it runs when the injector is
    // gone.
    database::testing::FailStatements fail(conn(), "UPDATE jobs SET state");
    auto failed = MoveJobState(conn(), j.ID, JobStateEnqueued, JobStateStarted);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "injected statement failure");
    EXPECT_EQ(fail.failed(), 1);
  }
  EXPECT_EQ(Reload(j).State, JobStateEnqueued);
}

TEST_P(JobModelTest, FailedWritesAreErrorsAndChangeNothing) {
  User owner = NewUser("alice");
  Job j = NewJob(owner);
  // With the job enqueued, UpdateFailure and the move to started both name its actual state and
  // would take effect if their statement ran. That gives the comparison of the state before and
  // after its meaning.
  ASSERT_TRUE(Must(MoveJobState(conn(), j.ID, JobStateInitial, JobStateEnqueued)));
  struct Case {
    const char* name;
    std::function<bool()> failed;
  };
  // Generic because the calls return Result<Job>, Result<bool> and Result<void>. Only has_value
  // counts: a Result<bool> that holds false means a lost race, not a failed write.
  auto failed = [](const auto& r) { return !r.has_value(); };
  Job result = j;
  result.Message = "done";
  Job sized = j;
  sized.FileSize = 123;
  const Case cases[] = {
      {"Create", [&] { return failed(j.Create(conn())); }},
      {"UpdateResult", [&] { return failed(result.UpdateResult(conn())); }},
      {"UpdateFailure", [&] { return failed(result.UpdateFailure(conn(), JobStateEnqueued)); }},
      {"UpdateFilesize", [&] { return failed(sized.UpdateFilesize(conn())); }},
      {"Delete", [&] { return failed(j.Delete(conn())); }},
      {"MoveJobState",
       [&] { return failed(MoveJobState(conn(), j.ID, JobStateEnqueued, JobStateStarted)); }},
  };
  // Taken before the first injector exists; the second reading follows the loop, when the injector
  // of each turn has been destroyed.
  const Job before = Reload(j);
  const std::int64_t rows = RawJobRows();
  for (const Case& c : cases) {
    database::testing::FailStatements fail(conn(), "");
    EXPECT_TRUE(c.failed()) << c.name;
    // Shows that the call got as far as a statement. Without this check, an early refusal, such as
    // Delete gives for ID 0, would also pass as a failed write.
    EXPECT_GE(fail.failed(), 1) << c.name;
  }
  EXPECT_EQ(RawJobRows(), rows);
  const Job after = Reload(j);
  EXPECT_EQ(after.State, before.State);
  EXPECT_EQ(after.FileSize, before.FileSize);
  EXPECT_EQ(after.Message, before.Message);
  EXPECT_FALSE(after.DeletedAt.has_value());
}

// For each job and step, eight threads ask for the same move; one must get true and the other
// seven must not. With 10 jobs and 4 steps that makes 320 calls and 40 winners.
TEST_P(JobModelTest, ConcurrentStateChangesHaveExactlyOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kJobs = 10;
  User owner = NewUser("alice");
  std::vector<Job> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(NewJob(owner));

  // Each step starts in the state the previous one ends in, so a step without a winner makes the
  // following ones fail too.
  const std::pair<JobState, JobState> steps[] = {{JobStateInitial, JobStateEnqueued},
                                                 {JobStateEnqueued, JobStateStarted},
                                                 {JobStateStarted, JobStateRunning},
                                                 {JobStateRunning, JobStateFailed}};
  for (const Job& j : jobs) {
    for (auto [from, to] : steps) {
      std::atomic<int> winners{0};
      // Holds the threads back until all of them exist. Without it, the first could finish its
      // move before the last was created, and there would be no race to test.
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // C++17 does not allow structured bindings to be captured directly, so `from` and `to` are
        // copied through init-captures. The other captures are references to locals, which is
        // valid because the threads are joined before those go out of scope.
        threads.emplace_back([&, from = from, to = to] {
          while (!go.load()) std::this_thread::yield();
          // A database error counts as no win. If the only call that could have won fails, the
          // total is 0 and the check after the join reports it.
          if (MoveJobState(conn(), j.ID, from, to).value_or(false)) winners.fetch_add(1);
        });
      }
      go.store(true);
      for (auto& t : threads) t.join();
      EXPECT_EQ(winners.load(), 1) << "job " << j.ID << " " << from << "->" << to;
      EXPECT_EQ(Reload(j).State, to);
    }
  }
}

TEST_P(JobModelTest, UpdateResultCompletesOnlyRunningJobs) {
  User owner = NewUser("alice");
  struct Case {
    std::vector<std::pair<JobState, JobState>> path;  // to reach the starting state
    JobState start;
    bool recorded;
  };
  // Each short name stands for one move, and a path strings them together: {e, s, r} takes a new
  // job from initial to running.
  const std::pair<JobState, JobState> e{JobStateInitial, JobStateEnqueued},
      s{JobStateEnqueued, JobStateStarted}, r{JobStateStarted, JobStateRunning},
      c{JobStateRunning, JobStateCompleted}, f{JobStateRunning, JobStateFailed};
  const Case cases[] = {
      {{}, JobStateInitial, false},
      {{e}, JobStateEnqueued, false},
      {{e, s}, JobStateStarted, false},
      {{e, s, r}, JobStateRunning, true},
      {{e, s, r, c}, JobStateCompleted, false},
      // A failed job keeps the reason it failed with.
      {{e, s, r, f}, JobStateFailed, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "start state " << tc.start);
    Job j = NewJob(owner);
    for (auto [from, to] : tc.path) ASSERT_TRUE(Must(MoveJobState(conn(), j.ID, from, to)));

    Job result = j;
    result.RuntimeNS = 1234567890123LL;  // beyond 32 bits
    result.Response = "ZVX_RES_OK";
    result.TerminationCode = "ZVX_TRM_OPTIMAL";
    result.Message = "done \xff";
    // Success is expected in every case, since a job in the wrong state is not reported as an
    // error. Only the row read back shows whether the result was recorded.
    ASSERT_TRUE(result.UpdateResult(conn()).has_value());

    Job read = Reload(j);
    if (tc.recorded) {
      EXPECT_EQ(read.State, JobStateCompleted);
      EXPECT_EQ(read.RuntimeNS, 1234567890123LL);
      EXPECT_EQ(read.Response, "ZVX_RES_OK");
      EXPECT_EQ(read.TerminationCode, "ZVX_TRM_OPTIMAL");
      EXPECT_EQ(read.Message, "done .");
    } else {
      // The completed and failed jobs among these cases got there through MoveJobState, which
      // records no result. Their empty response and zero runtime are therefore untouched values,
      // just as for the jobs that never ran.
      EXPECT_EQ(read.State, tc.start);
      EXPECT_EQ(read.Response, "");
      EXPECT_EQ(read.RuntimeNS, 0);
    }
  }
}

TEST_P(JobModelTest, UpdateFailureFailsTheJobWithItsReasonOnlyFromTheGivenState) {
  User owner = NewUser("alice");
  const std::pair<JobState, JobState> e{JobStateInitial, JobStateEnqueued},
      s{JobStateEnqueued, JobStateStarted}, r{JobStateStarted, JobStateRunning},
      c{JobStateRunning, JobStateCompleted};
  struct Case {
    std::vector<std::pair<JobState, JobState>> path;  // to reach the job's state
    JobState from;                                    // the state the caller expects
    bool owned;
  };
  // In the first four rows the caller expects the state the job is in. The last two expect running
  // too early, while the job is still enqueued, and too late, when it has already completed.
  const Case cases[] = {
      {{}, JobStateInitial, true},     {{e}, JobStateEnqueued, true},
      {{e, s}, JobStateStarted, true}, {{e, s, r}, JobStateRunning, true},
      {{e}, JobStateRunning, false},   {{e, s, r, c}, JobStateRunning, false},
  };
  for (const auto& tc : cases) {
    // Running is the expected state in three rows, so `from` alone would not identify the case;
    // the path lengths 3, 1 and 4 tell them apart.
    SCOPED_TRACE(::testing::Message() << "from " << tc.from << " after " << tc.path.size());
    Job j = NewJob(owner);
    for (auto [from, to] : tc.path) ASSERT_TRUE(Must(MoveJobState(conn(), j.ID, from, to)));
    const Job before = Reload(j);

    Job failure = j;
    failure.RuntimeNS = 1234567890123LL;
    failure.Response = "ZVX_RES_ERR_SERVER_IO";
    failure.Message = "disk full \xff";
    // Must throws if the database fails, so the comparison only decides between owning the failure
    // and having lost it.
    EXPECT_EQ(Must(failure.UpdateFailure(conn(), tc.from)), tc.owned);

    Job read = Reload(j);
    if (tc.owned) {
      EXPECT_EQ(read.State, JobStateFailed);
      EXPECT_EQ(read.RuntimeNS, 1234567890123LL);
      EXPECT_EQ(read.Response, "ZVX_RES_ERR_SERVER_IO");
      // The failure record never sets a termination code, so the empty string is what
      // UpdateFailure writes.
      EXPECT_EQ(read.TerminationCode, "");
      EXPECT_EQ(read.Message, "disk full .");
    } else {
      EXPECT_EQ(read.State, before.State);
      EXPECT_EQ(read.Response, before.Response);
      EXPECT_EQ(read.Message, before.Message);
    }
  }
  // A job that is gone is no one's to fail.
  Job gone = NewJob(owner);
  // As `gone` was still initial when it was deleted, the expected state matches and the deletion
  // alone must keep the update from applying.
  ASSERT_TRUE(gone.Delete(conn()).has_value());
  EXPECT_FALSE(Must(gone.UpdateFailure(conn(), JobStateInitial)));
}

TEST_P(JobModelTest, UpdateFilesizeOnlyWhileInitial) {
  User owner = NewUser("alice");
  Job j = NewJob(owner);
  // More than 32 bits can hold: cut to 32 bits, the size would come back as 705,032,704.
  j.FileSize = 5'000'000'000LL;
  ASSERT_TRUE(j.UpdateFilesize(conn()).has_value());
  EXPECT_EQ(Reload(j).FileSize, 5'000'000'000LL);

  ASSERT_TRUE(Must(MoveJobState(conn(), j.ID, JobStateInitial, JobStateEnqueued)));
  j.FileSize = 7;
  // The late call still reports success; that 7 was not stored shows only in the row read back.
  ASSERT_TRUE(j.UpdateFilesize(conn()).has_value());
  EXPECT_EQ(Reload(j).FileSize, 5'000'000'000LL);
}

TEST_P(JobModelTest, DeleteHidesTheJobEverywhere) {
  User owner = NewUser("alice");
  Job zero;
  auto refused = zero.Delete(conn());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Instance must contain the job ID");

  // A second job that stays live makes the expected counts 1 instead of 0, so the test also
  // notices a Delete that hides too much.
  Job kept = NewJob(owner);
  Job j = NewJob(owner);
  // The job is completed before it is deleted so that it would qualify for FindJobResult and for
  // the inactive list. Its absence there is then due to the deletion and not to its state.
  Run(j);
  j.Response = "ZVX_RES_OK";
  ASSERT_TRUE(j.UpdateResult(conn()).has_value());
  ASSERT_TRUE(j.Delete(conn()).has_value());

  JobQueryAttributes by_id;
  by_id.ID = j.ID;
  by_id.AttrBits = JobQueryAttrID;
  auto found = FindJob(conn(), by_id);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().Is(database::ErrRecordNotFound));
  EXPECT_FALSE(FindJobResult(conn(), by_id).has_value());
  EXPECT_EQ(Must(JobCount(conn())), 1);
  EXPECT_EQ(Must(owner.JobCount(conn())), 1);
  EXPECT_EQ(RawJobRows(), 2);  // soft delete keeps the row
  EXPECT_THAT(InactiveIDs(10), ElementsAre(kept.ID));
}

TEST_P(JobModelTest, FindJobCombinesTheSelectedTerms) {
  User alice = NewUser("alice");
  User bob = NewUser("bob");
  // The creation order matters: a1 has to get the lowest ID, because the query without any bits is
  // expected to return it.
  Job a1 = NewJob(alice, "a1");
  Job b1 = NewJob(bob, "b1");
  Job a2 = NewJob(alice, "a2");
  // Makes a2 the only enqueued job, so the case that selects by state has a single possible
  // answer.
  ASSERT_TRUE(Must(MoveJobState(conn(), a2.ID, JobStateInitial, JobStateEnqueued)));

  struct Case {
    const char* what;
    JobQueryAttributes q;
    std::optional<std::uint64_t> want;  // nullopt: record not found
  };
  // Builds a query as one expression, so the cases fit into a const table. The mask is given apart
  // from the fields because it decides which of them FindJob looks at.
  auto attrs = [](JobQueryAttrMask bits, auto&& fill) {
    JobQueryAttributes q;
    q.AttrBits = bits;
    fill(q);
    return q;
  };
  const Case cases[] = {
      {"no bits: lowest id", attrs(0, [](auto&) {}), a1.ID},
      {"id", attrs(JobQueryAttrID, [&](auto& q) { q.ID = b1.ID; }), b1.ID},
      {"code", attrs(JobQueryAttrCode, [&](auto& q) { q.Code = a2.Code; }), a2.ID},
      {"state", attrs(JobQueryAttrState, [&](auto& q) { q.State = JobStateEnqueued; }), a2.ID},
      {"code of own job",
       attrs(JobQueryAttrCode | JobQueryAttrUserID,
             [&](auto& q) {
               q.Code = b1.Code;
               q.UserID = bob.ID;
             }),
       b1.ID},
      {"code of another user's job",
       attrs(JobQueryAttrCode | JobQueryAttrUserID,
             [&](auto& q) {
               // The code exists but belongs to bob. The terms must hold together, so for alice
               // the job is reported exactly like one that does not exist.
               q.Code = b1.Code;
               q.UserID = alice.ID;
             }),
       std::nullopt},
      {"id and wrong state",
       attrs(JobQueryAttrID | JobQueryAttrState,
             [&](auto& q) {
               q.ID = a1.ID;
               q.State = JobStateRunning;
             }),
       std::nullopt},
      {"user name", attrs(JobQueryAttrUsername, [&](auto& q) { q.Username = "bob"; }), b1.ID},
      {"user name wins over user id",
       attrs(JobQueryAttrUsername | JobQueryAttrUserID,
             [&](auto& q) {
               // Name and ID point to different owners on purpose. If both terms applied, nothing
               // would match; if the ID won, the answer would be a1. Getting b1 shows that the
               // name alone decides.
               q.Username = "bob";
               q.UserID = alice.ID;
             }),
       b1.ID},
      {"unknown code",
       attrs(JobQueryAttrCode, [&](auto& q) { q.Code = Must(database::UUID::NewRandom()); }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = FindJob(conn(), c.q);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->ID, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(database::ErrRecordNotFound)) << r.error().text();
    }
  }
}

TEST_P(JobModelTest, FindJobByTokenTakesOnlyAJobCode) {
  User alice = NewUser("alice");
  Job a1 = NewJob(alice, "a1");
  EXPECT_EQ(Must(FindJobByToken(conn(), a1.Code.String())).ID, a1.ID);
  // The list mixes text that is no code with a well-formed code that no job has. Both kinds must
  // end in the same error, so callers need only one branch for an unusable token.
  for (std::string token : {std::string(""), std::string("not a code"),
                            Must(database::UUID::NewRandom()).String()}) {
    SCOPED_TRACE(token);
    auto r = FindJobByToken(conn(), token);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(database::ErrRecordNotFound)) << r.error().text();
  }
}

TEST_P(JobModelTest, FindJobResultReadsOnlyFinishedJobs) {
  User alice = NewUser("alice");
  Job running = NewJob(alice);
  Run(running);
  Job done = NewJob(alice);
  Run(done);
  done.RuntimeNS = 42;
  done.Response = "ZVX_RES_OK";
  done.TerminationCode = "ZVX_TRM_OPTIMAL";
  done.Message = "fine";
  ASSERT_TRUE(done.UpdateResult(conn()).has_value());

  JobQueryAttributes none;
  auto refused = FindJobResult(conn(), none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Function call expected with parameters");

  JobQueryAttributes q;
  q.ID = running.ID;
  q.AttrBits = JobQueryAttrID;
  auto not_yet = FindJobResult(conn(), q);
  ASSERT_FALSE(not_yet.has_value());
  EXPECT_TRUE(not_yet.error().Is(database::ErrRecordNotFound));

  // The code term is used since the id bit is absent; the id field is not consulted.
  q.ID = running.ID;
  q.Code = done.Code;
  q.AttrBits = JobQueryAttrCode;
  CompletedJob r = Must(FindJobResult(conn(), q));
  EXPECT_EQ(r.ID, done.ID);
  EXPECT_EQ(r.Code, done.Code);
  EXPECT_EQ(r.Username, "alice");
  EXPECT_EQ(r.Response, "ZVX_RES_OK");
  EXPECT_EQ(r.TerminationCode, "ZVX_TRM_OPTIMAL");
  EXPECT_EQ(r.Message, "fine");
  EXPECT_EQ(r.RuntimeNS, 42);
  EXPECT_EQ(r.State, JobStateCompleted);

  // This makes it the only failed job, since `done` is completed, so the query by state below has
  // one possible answer. It also shows that a failed job is found without any recorded result.
  ASSERT_TRUE(Must(MoveJobState(conn(), running.ID, JobStateRunning, JobStateFailed)));
  q.AttrBits = JobQueryAttrState;
  q.State = JobStateFailed;
  EXPECT_EQ(Must(FindJobResult(conn(), q)).ID, running.ID);
}

TEST_P(JobModelTest, JobListSelectsPagesAndOrders) {
  User alice = NewUser("alice");
  User bob = NewUser("bob");
  std::vector<Job> mine;
  // Deliberately not in creation order, so sorting by duration and by submission give different
  // lists: ascending, 100, 200, 300, 400 belong to mine[1], mine[2], mine[0], mine[3].
  const long long runtimes[] = {300, 100, 200, 400};
  for (long long rt : runtimes) {
    Job j = NewJob(alice);
    Run(j);
    j.RuntimeNS = rt;
    ASSERT_TRUE(j.UpdateResult(conn()).has_value());
    mine.push_back(j);
  }
  // Must stay out of the lists for alice and is counted only for bob and for the listing of every
  // job.
  Job theirs = NewJob(bob);
  // Distinct submission times, oldest first in creation order, whatever the clock resolution.
  for (size_t i = 0; i < mine.size(); ++i) {
    // The day is i + 1 behind a fixed zero, so mine[0] gets day 1 and mine[3] day 4; this format
    // works for up to nine jobs.
    Exec("UPDATE jobs SET created_at = '2024-01-0" + std::to_string(i + 1) +
         " 10:00:00.000000' WHERE id = " + std::to_string(mine[i].ID));
  }

  auto ids = [](const std::vector<JobInfo>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& i : list) out.push_back(i.ID);
    return out;
  };
  struct Case {
    const char* what;
    JobListQueryAttribute q;
    std::vector<std::uint64_t> want;
    bool ordered;
  };
  // The query fields are Owner, First, Count, OrderBy and OrderAscending. The "page" case sorts
  // the runtimes as 400, 300, 200, 100, skips one and takes two, which leaves 300 and 200: mine[0]
  // and mine[2]. Skipping 10 of 4 rows gives an empty list, not an error.
  const Case cases[] = {
      {"all", {}, {mine[0].ID, mine[1].ID, mine[2].ID, mine[3].ID}, false},
      {"newest first",
       {"", 0, 0, "SubmitTime", false},
       {mine[3].ID, mine[2].ID, mine[1].ID, mine[0].ID},
       true},
      {"oldest first",
       {"", 0, 0, "SubmitTime", true},
       {mine[0].ID, mine[1].ID, mine[2].ID, mine[3].ID},
       true},
      {"shortest first",
       {"", 0, 0, "Duration", true},
       {mine[1].ID, mine[2].ID, mine[0].ID, mine[3].ID},
       true},
      {"page", {"", 1, 2, "Duration", false}, {mine[0].ID, mine[2].ID}, true},
      {"skip past the end", {"", 10, 0, "Duration", false}, {}, true},
      {"count only", {"", 0, 3, "SubmitTime", true}, {mine[0].ID, mine[1].ID, mine[2].ID}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ids(Must(alice.JobList(conn(), c.q)));
    if (c.ordered) {
      EXPECT_EQ(got, c.want);
    } else {
      // Without OrderBy no order is promised, so only the set of IDs is compared.
      EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(c.want));
    }
  }

  std::vector<JobInfo> list = Must(alice.JobList(conn(), {"", 0, 1, "Duration", false}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, mine[3].ID);
  EXPECT_EQ(list[0].UserID, alice.ID);
  EXPECT_EQ(list[0].Code, mine[3].Code);
  EXPECT_EQ(list[0].Username, "alice");
  EXPECT_EQ(list[0].RuntimeNS, 400);
  EXPECT_EQ(list[0].Status, JobStateCompleted);

  // The owner is chosen by id, else by name, else every job is listed.
  User by_name;
  // The record was never stored, so its ID is 0 and the selection falls back to the name.
  by_name.Username = "bob";
  EXPECT_THAT(ids(Must(by_name.JobList(conn(), {}))), ElementsAre(theirs.ID));
  EXPECT_EQ(Must(by_name.JobCount(conn())), 1);
  EXPECT_EQ(Must(alice.JobCount(conn())), 4);
  // Has neither an ID nor a name, so nothing narrows the selection: 4 jobs of alice and 1 of bob
  // make 5.
  User everyone;
  EXPECT_EQ(Must(everyone.JobList(conn(), {})).size(), 5u);
  EXPECT_EQ(Must(everyone.JobCount(conn())), 5);
  EXPECT_EQ(Must(JobCount(conn())), 5);
}

TEST_P(JobModelTest, FindInactiveJobsPicksTheLeastRecentlyUpdated) {
  User alice = NewUser("alice");
  // The first three end up in the three inactive states: a failed, b completed, c initial. The
  // fourth is left running and must never be listed.
  Job a = NewJob(alice), b = NewJob(alice), c = NewJob(alice), active = NewJob(alice);
  Run(a);
  ASSERT_TRUE(Must(MoveJobState(conn(), a.ID, JobStateRunning, JobStateFailed)));
  Run(b);
  ASSERT_TRUE(b.UpdateResult(conn()).has_value());
  Run(active);
  // c stays initial. Updated: b oldest, then c, then a; the active job is older than all.
  const std::pair<const Job*, const char*> stamps[] = {
      {&active, "2024-01-01"}, {&b, "2024-01-02"}, {&c, "2024-01-03"}, {&a, "2024-01-04"}};
  // The stamps are written after the last state change, so whatever those changes did to
  // updated_at is overwritten.
  for (auto [job, day] : stamps) {
    Exec(std::string("UPDATE jobs SET updated_at = '") + day +
         " 00:00:00.000000' WHERE id = " + std::to_string(job->ID));
  }
  // The limit applies after the filter and the sorting: the running job is the oldest but takes
  // none of the two places, and a, the most recently updated, is cut off.
  EXPECT_THAT(InactiveIDs(2), ElementsAre(b.ID, c.ID));
  EXPECT_THAT(InactiveIDs(10), ElementsAre(b.ID, c.ID, a.ID));
  // Here 0 means no rows, unlike Count in JobListQueryAttribute, where 0 means no limit.
  EXPECT_TRUE(InactiveIDs(0).empty());
  EXPECT_EQ(Must(FindInactiveJobs(conn(), 1)).at(0).UpdatedAt,
            database::TimeFromDb("2024-01-02 00:00:00.000000").value());
}

// Tests written with TEST_P run only once their suite is instantiated with parameters, so none of
// the tests above would run without this line.
ORVANE_ENGINE_TEST_SUITE(JobModelTest);

}  // namespace
}  // namespace orvane::models
