// The queue, the workers, stopping, deleting, load figures, logs and housekeeping, with solvers
// played by test threads that hold a job at a chosen point until the test lets it go.
#include <gmock/gmock.h>

#include <future>

#include "taskman/testing/support.h"

namespace orvane::taskman {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Must;
using testing::ScriptedLauncher;
using testing::SolverSide;
using testing::StringSink;
using ::testing::UnorderedElementsAreArray;

// Lets scripts report that they reached a point and wait until the test releases them.
class Gate {
 public:
  void Reached() {
    std::lock_guard lock(mu_);
    ++reached_;
    cv_.notify_all();
  }
  void AwaitReached(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_ >= n; });
  }
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reached_ = 0;
  bool open_ = false;
};

class ManagerTest : public testing::TaskmanTest {
 protected:
  void SetUp() override {
    TaskmanTest::SetUp();
    launcher_ = std::make_shared<ScriptedLauncher>();
  }
  std::unique_ptr<TaskManager> Manager(std::function<void(std::uint64_t)> taken_hook = nullptr,
                                       std::shared_ptr<ProcessLauncher> launcher = nullptr) {
    auto tm = std::make_unique<TaskManager>(conn(), config_, launcher ? launcher : launcher_);
    if (taken_hook) tm->SetTakenHook(std::move(taken_hook));
    EXPECT_TRUE(tm->StartServing().has_value());
    return tm;
  }
  // The outcome of a job that was stopped before its solver ran.
  void ExpectStoppedBeforeStart(std::uint64_t id) {
    models::Job job = Reload(id);
    EXPECT_EQ(job.State, models::JobStateCompleted);
    EXPECT_EQ(job.Response, kResUnknown);
    EXPECT_EQ(job.TerminationCode, "ZVX_RES_TRM_STOPPED");
    EXPECT_EQ(job.Message, "The job was stopped before it started");
    EXPECT_EQ(job.RuntimeNS, 0);
    EXPECT_FALSE(std::filesystem::exists(JobDir(job) + "/solution.b.zst"));
  }
  // A solver that accepts the job, reports reaching the gate, waits there, and answers "ok".
  void HoldingScript(Gate& gate, std::string before_hold = "") {
    launcher_->SetScript([&gate, before_hold](SolverSide& s) {
      s.Accept();
      if (!before_hold.empty()) s.Send(before_hold);
      gate.Reached();
      gate.Hold();
      s.Send("ok\n\nS");
    });
  }
  // A solver that accepts the job, reports reaching the gate and then only waits to be killed.
  void HangingScript(Gate& gate) {
    launcher_->SetScript([&gate](SolverSide& s) {
      s.Accept();
      gate.Reached();
      s.Hang();
    });
  }
  void Exec(const std::string& sql) {
    auto r = conn().Exec(sql, [&](database::Stmt& s) -> Result<void> {
      s.sql << sql;
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  std::shared_ptr<ScriptedLauncher> launcher_;
};

TEST_P(ManagerTest, FullQueueRefusesAtOnceAndResetsTheJob) {
  config_.Tasks.NumWorkers = 1;
  config_.Tasks.QueueCapacity = 1;
  Gate gate;
  HoldingScript(gate);
  auto tm = Manager();
  std::uint64_t a = SubmitText(*tm, "a").tid, b = SubmitText(*tm, "b").tid,
                c = SubmitText(*tm, "c").tid;
  auto running = Must(tm->SolveBackground(a, "10.1.0"));
  gate.AwaitReached(1);
  auto queued = Must(tm->SolveBackground(b, "10.1.0"));
  auto refused = tm->SolveBackground(c, "10.1.0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(JobQueueFull));
  EXPECT_EQ(refused.error().text(), "Job queue is full");
  EXPECT_EQ(Reload(b).State, models::JobStateEnqueued);
  EXPECT_EQ(Reload(c).State, models::JobStateInitial);

  gate.Open();
  running->WaitDone();
  queued->WaitDone();
  EXPECT_EQ(Reload(a).State, models::JobStateCompleted);
  EXPECT_EQ(Reload(b).State, models::JobStateCompleted);
  // The refused job can be queued again later.
  ASSERT_TRUE(tm->SolveAndWait(c, 0s, "10.1.0").has_value());
  EXPECT_EQ(Reload(c).State, models::JobStateCompleted);
}

// A state change that the database refuses fails the job with the reason, instead of leaving it
// queued for ever.
TEST_P(ManagerTest, AStartTheDatabaseRefusesFailsTheJob) {
  TaskManager tm(conn(), config_, launcher_);
  std::uint64_t id = SubmitText(tm, "p").tid;
  auto item = Must(tm.SolveBackground(id, "10.1.0"));  // queued; no worker takes it yet
  {
    database::testing::FailStatements refuse(conn(), "UPDATE jobs SET state", 1, "disk I/O error");
    ASSERT_TRUE(tm.StartServing().has_value());
    item->WaitDone();
  }
  models::Job job = Reload(id);
  EXPECT_EQ(job.State, models::JobStateFailed);
  EXPECT_EQ(job.Response, kResServerIo);
  EXPECT_EQ(job.Message, "Failed to record the job's start: disk I/O error");
  EXPECT_TRUE(launcher_->programs.empty());
  tm.Shutdown();
}

// Queueing whose records the database does not read or write answers JobRecordFailure and
// leaves no job queued with nobody to run it: the job stays unsolved, or, when it cannot even
// be taken back from the queue, it is failed with the reason.
TEST_P(ManagerTest, QueueingTheDatabaseRefusesLeavesNoJobQueued) {
  config_.Tasks.QueueCapacity = 0;  // no workers either: every job that gets queued is refused
  struct Case {
    const char* name;
    const char* failing;    // statements that fail while the job is queued
    bool refuse_take_back;  // the database refuses to move the job from enqueued to initial
    models::JobState state;
    const char* message;
  };
  const Case cases[] = {
      {"job read", "FROM jobs WHERE", false, models::JobStateInitial, ""},
      {"queueing", "UPDATE jobs SET state", false, models::JobStateInitial, ""},
      {"taking back", nullptr, true, models::JobStateFailed,
       "Job queue is full, and the job could not be taken back from the queue: "},
  };
  TaskManager tm(conn(), config_, launcher_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t id = SubmitText(tm, "p").tid;
    // A trigger stands for a database that takes one move but not the next.
    if (c.refuse_take_back) {
      Exec(
          "CREATE TRIGGER refuse_take_back BEFORE UPDATE OF state ON jobs "
          "WHEN OLD.state = 2 AND NEW.state = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    std::optional<database::testing::FailStatements> fail;
    if (c.failing != nullptr) fail.emplace(conn(), c.failing, -1, "disk I/O error");
    auto queued = tm.SolveBackground(id, "10.1.0");
    fail.reset();
    if (c.refuse_take_back) Exec("DROP TRIGGER refuse_take_back");

    ASSERT_FALSE(queued.has_value());
    EXPECT_TRUE(queued.error().Is(JobRecordFailure)) << queued.error().text();
    models::Job job = Reload(id);
    EXPECT_EQ(job.State, c.state);
    EXPECT_THAT(job.Message, ::testing::HasSubstr(c.message));
    if (c.state == models::JobStateFailed) {
      EXPECT_EQ(job.Response, kResServerIo);
    }
  }
  EXPECT_EQ(tm.GetStats().queued, 0);
  EXPECT_EQ(tm.PendingFailures(), 0u);
}

// A failure that the database does not take is logged and kept; once the database takes
// writes again, housekeeping (or the stop of the server) records it, so that the job does not
// stay running for ever.
TEST_P(ManagerTest, AFailureTheDatabaseDoesNotTakeIsRecordedOnceItIsBack) {
  config_.Tasks.KeepJobNumLimit = 0;  // housekeeping removes nothing, but still records
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.exit = process::ExitStatus{.code = 3};  // gone before its final answer
  });
  struct Case {
    const char* name;
    std::function<void(TaskManager&)> record;
  };
  const Case cases[] = {
      {"housekeeping pass", [](TaskManager& tm) { tm.HousekeepingPass(); }},
      {"housekeeping thread",
       [](TaskManager& tm) {
         tm.StartHouseKeeping();
         while (tm.PendingFailures() > 0) std::this_thread::yield();
       }},
      {"shutdown", [](TaskManager& tm) { tm.Shutdown(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tm = Manager();
    std::uint64_t id = SubmitText(*tm, "p").tid;
    testing::LogCapture log;
    {
      database::testing::FailStatements refuse(conn(), "SET state = :failed", -1, "disk I/O error");
      auto item = Must(tm->SolveBackground(id, "10.1.0"));
      item->WaitDone();
      EXPECT_EQ(Reload(id).State, models::JobStateRunning);
      tm->HousekeepingPass();  // still refused: the failure stays kept
      EXPECT_EQ(tm->PendingFailures(), 1u);
      EXPECT_GE(refuse.failed(), 2);
    }
    c.record(*tm);
    models::Job job = Reload(id);
    EXPECT_EQ(job.State, models::JobStateFailed);
    EXPECT_EQ(job.Response, kResSolverProcess);
    EXPECT_EQ(job.Message, "The solver process exited with status 3 before its final answer");
    EXPECT_EQ(tm->PendingFailures(), 0u);
    EXPECT_THAT(log.Text(), ::testing::HasSubstr(logging::Sprintf(
                                "Job %d failed (%s): %s; the database did not take it: disk "
                                "I/O error",
                                id, kResSolverProcess, job.Message)));
    tm->Shutdown();
  }
}

TEST_P(ManagerTest, AJobRunsOnlyOnce) {
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.Send("ok\n\nS");
  });
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, "p").tid;
  ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value());
  auto again = tm->SolveAndWait(id, 0s, "10.1.0");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(StatusUpdateFailure));
  EXPECT_EQ(again.error().text(), "Failed to update job status");
  auto missing = tm->SolveBackground(id + 100, "10.1.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(StatusUpdateFailure));
  EXPECT_EQ(launcher_->programs.size(), 1u);
}

TEST_P(ManagerTest, StatsSumTheRunningJobs) {
  config_.Tasks.NumWorkers = 2;
  config_.Tasks.SolverThreadLimit = 4;
  Gate gate;
  HoldingScript(gate);
  auto tm = Manager();
  EXPECT_EQ(tm->GetStats().cpuloadpct, 0);
  auto a = Must(tm->SolveBackground(SubmitText(*tm, "a").tid, "10.1.0"));
  auto b = Must(tm->SolveBackground(SubmitText(*tm, "b").tid, "10.1.0"));
  gate.AwaitReached(2);
  Stats before = tm->GetStats();
  EXPECT_EQ(before.cpuloadpct, 800);
  EXPECT_EQ(before.memloadkb, 0);
  gate.Open();
  a->WaitDone();
  b->WaitDone();
  Stats after = tm->GetStats();
  EXPECT_EQ(after.cpuloadpct, 0);
  EXPECT_EQ(after.memloadkb, 0);
}

TEST_P(ManagerTest, StatsMessagesUpdateTheFigures) {
  config_.Tasks.SolverThreadLimit = 1;
  struct Case {
    const char* stats;
    std::int64_t cpu, mem;
  } cases[] = {
      {"stats\nmemusekb:2048\ncpuloadpct:75\n\n", 75, 2048},
      {"stats\nmemusekb:512\ncpuloadpct:abc\n\n", 100, 512},
      {"stats\nmemusekb:x\ncpuloadpct:99999999999\nother:5\n\n", 100, 0},
      {"stats\nmemusekb: 7\ncpuloadpct:-3\n\n", -3, 0},
  };
  auto tm = Manager();
  for (const Case& c : cases) {
    Gate gate;
    launcher_->SetScript([&gate, &c](SolverSide& s) {
      s.Accept();
      s.Send(c.stats);
      // A "log" after the statistics: once it is in the file, the statistics were read.
      s.Send("log\n\nmark");
      gate.Reached();
      gate.Hold();
      s.Send("ok\n\nS");
    });
    std::uint64_t id = SubmitText(*tm, "p").tid;
    auto item = Must(tm->SolveBackground(id, "10.1.0"));
    gate.AwaitReached(1);
    while (true) {
      StringSink log;
      (void)tm->LogFrom(id, 0, log, [](std::int64_t) {});
      if (log.data() == "mark") break;
      std::this_thread::yield();
    }
    Stats s = tm->GetStats();
    EXPECT_EQ(s.cpuloadpct, c.cpu) << c.stats;
    EXPECT_EQ(s.memloadkb, c.mem) << c.stats;
    gate.Open();
    item->WaitDone();
  }
}

TEST_P(ManagerTest, StopSendsStopToARunningSolver) {
  Gate gate;
  launcher_->SetScript([&gate](SolverSide& s) {
    s.Accept();
    gate.Reached();
    std::optional<std::string> m = s.Next();
    s.Send("ok\nres:ZVX_RES_OK\ntrm:" + std::string(m == "stop\n\n" ? "STOPPED" : "OTHER") +
           "\n\nS");
  });
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, "p").tid;
  auto item = Must(tm->SolveBackground(id, "10.1.0"));
  gate.AwaitReached(1);
  ASSERT_TRUE(tm->Stop(id).has_value());
  item->WaitDone();
  EXPECT_EQ(Reload(id).TerminationCode, "STOPPED");
}

TEST_P(ManagerTest, DeleteRemovesRecordAndDirectoryAlsoOfARunningJob) {
  Gate gate;
  auto tm = Manager();
  std::uint64_t done = SubmitText(*tm, "p").tid;
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.Send("log\n\nx");
    s.Send("ok\n\nS");
  });
  ASSERT_TRUE(tm->SolveAndWait(done, 0s, "10.1.0").has_value());
  HangingScript(gate);
  std::uint64_t running = SubmitText(*tm, "q").tid;
  auto item = Must(tm->SolveBackground(running, "10.1.0"));
  gate.AwaitReached(1);

  for (std::uint64_t id : {done, running}) {
    std::string dir = JobDir(Reload(id));
    ASSERT_TRUE(std::filesystem::exists(dir + "/solver.log"));
    ASSERT_TRUE(tm->Delete(id).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir)) << id;
    auto gone = models::FindJob(conn(), JobWithID(id));
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().Is(database::ErrRecordNotFound));
  }
  EXPECT_TRUE(item->Done());
  EXPECT_FALSE(tm->Delete(running).has_value());
}

TEST_P(ManagerTest, LogFromOffsets) {
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.Send("log\n\n0123456789");
    s.Send("ok\n\nS");
  });
  auto tm = Manager();
  std::uint64_t never = SubmitText(*tm, "p").tid;
  std::uint64_t id = SubmitText(*tm, "p").tid;
  ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value());
  struct Case {
    std::int64_t offset;
    const char* want;
    std::int64_t info;
  } cases[] = {{0, "0123456789", 0}, {4, "456789", 4}, {10, "", 10}, {25, "", 25}};
  for (const Case& c : cases) {
    StringSink out;
    std::optional<std::int64_t> info;
    auto n = tm->LogFrom(id, c.offset, out, [&](std::int64_t pos) { info = pos; });
    ASSERT_TRUE(n.has_value()) << c.offset;
    EXPECT_EQ(*n, static_cast<std::int64_t>(std::strlen(c.want)));
    EXPECT_EQ(out.data(), c.want);
    EXPECT_EQ(info, c.info);
  }

  StringSink out;
  bool called = false;
  auto info = [&](std::int64_t) { called = true; };
  auto negative = tm->LogFrom(id, -1, out, info);
  EXPECT_FALSE(negative.has_value());
  auto unsolved = tm->LogFrom(never, 0, out, info);
  ASSERT_TRUE(unsolved.has_value());
  EXPECT_EQ(*unsolved, 0);
  auto missing = tm->LogFrom(id + 100, 0, out, info);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(NoSuchTask));
  EXPECT_FALSE(called);
  EXPECT_EQ(out.data(), "");
}

TEST_P(ManagerTest, WaitingWithATimeLimitKillsTheSolverThroughTheHardLimit) {
  config_.Tasks.SolveTimeout = 1h;      // armed, but the waiter's limit comes first
  config_.Tasks.SolverThreadLimit = 1;  // a running job counts 100 % until it is over
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.Hang();
  });
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, "p").tid;
  auto waited = tm->SolveAndWait(id, 200ms, "10.1.0");
  // The run may need longer than the grace tenth to wind up after the kill.
  if (!waited) {
    EXPECT_TRUE(waited.error().Is(JobTimeoutError));
  }
  while (tm->GetStats().cpuloadpct != 0) std::this_thread::yield();
  models::Job job = Reload(id);
  EXPECT_EQ(job.State, models::JobStateFailed);
  EXPECT_EQ(job.Response, "ZVX_RES_ERR_SERVER_HARD_TIMEOUT");
}

// A waiter that gives up ends the run only through the hard time limit of a running job: without
// that limit, or while the job still waits in the queue, the job runs on to its answer.
TEST_P(ManagerTest, WaiterThatGivesUpLeavesAJobWithoutArmedHardLimitRunning) {
  struct Case {
    const char* name;
    Duration hard_limit;
    bool queued_behind_another;
  } cases[] = {
      {"running, no hard limit", 0s, false},
      {"queued, hard limit not yet armed", 1h, true},
  };
  for (const Case& c : cases) {
    config_.Tasks.NumWorkers = 1;
    config_.Tasks.SolveTimeout = c.hard_limit;
    Gate gate;
    HoldingScript(gate);
    auto tm = Manager();
    if (c.queued_behind_another) {
      (void)Must(tm->SolveBackground(SubmitText(*tm, "a").tid, "10.1.0"));
      gate.AwaitReached(1);
    }
    std::uint64_t id = SubmitText(*tm, "p").tid;
    auto waited = tm->SolveAndWait(id, 100ms, "10.1.0");
    ASSERT_FALSE(waited.has_value()) << c.name;
    EXPECT_TRUE(waited.error().Is(JobTimeoutError)) << c.name;
    gate.Open();
    for (Stats st = tm->GetStats(); st.queued + st.running > 0; st = tm->GetStats()) {
      std::this_thread::yield();
    }
    models::Job job = Reload(id);
    EXPECT_EQ(job.State, models::JobStateCompleted) << c.name << ": " << job.Message;
  }
}

TEST_P(ManagerTest, StopBeforeTheSolveStartsReachesTheSolverRightAfterStart) {
  Gate gate;
  launcher_->SetScript([&gate](SolverSide& s) {
    s.Greet();
    s.Next();  // "data"
    gate.Reached();
    gate.Hold();
    s.Send("ok\n\n");
    s.Next();  // "start"
    std::optional<std::string> m = s.Next();
    s.Send("ok\nres:ZVX_RES_OK\ntrm:" + std::string(m == "stop\n\n" ? "STOPPED" : "OTHER") +
           "\n\nS");
  });
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, "p").tid;
  auto item = Must(tm->SolveBackground(id, "10.1.0"));
  gate.AwaitReached(1);
  ASSERT_TRUE(tm->Stop(id).has_value());  // still loading: a "stop" now would break the protocol
  gate.Open();
  item->WaitDone();
  EXPECT_EQ(Reload(id).TerminationCode, "STOPPED");
}

// How a request waits for a job it queues: in the background (polling later), in a waiting
// solve, or in a streaming solve whose reply goes to `stream`. The future ends with the wait.
enum class WaitKind { kBackground, kSolveAndWait, kStreaming };

std::future<Result<void>> QueueAndWait(TaskManager& tm, std::uint64_t id, WaitKind kind,
                                       StringSink& stream) {
  switch (kind) {
    case WaitKind::kBackground: {
      auto item = tm.SolveBackground(id, "10.1.0");
      return std::async(std::launch::async, [item]() -> Result<void> {
        if (!item) return Fail(item.error());
        (*item)->WaitDone();
        return {};
      });
    }
    case WaitKind::kSolveAndWait:
      return std::async(std::launch::async,
                        [&tm, id] { return tm.SolveAndWait(id, 0s, "10.1.0"); });
    case WaitKind::kStreaming:
      return std::async(std::launch::async, [&tm, id, &stream] {
        return tm.SolveWithCallbacks(id, stream, CBFlag_LOG_STREAM, "10.1.0");
      });
  }
  throw std::logic_error("unknown wait kind");
}

// With the only worker busy, a stop of a queued job ends it at once without running it: its
// waiter, of whichever kind, is answered, its place in the full queue is free, and the running
// job goes on until its own stop, which it answers with its best solution.
TEST_P(ManagerTest, StopEndsAQueuedJobAtOnceAndARunningOneWithItsBestSolution) {
  config_.Tasks.NumWorkers = 1;
  config_.Tasks.QueueCapacity = 1;
  const struct {
    const char* name;
    WaitKind kind;
  } cases[] = {
      {"background", WaitKind::kBackground},
      {"waiting solve", WaitKind::kSolveAndWait},
      {"streaming solve", WaitKind::kStreaming},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    // Runs until it is stopped.
    launcher_->SetScript([&gate](SolverSide& s) {
      s.Accept();
      gate.Reached();
      if (s.Next() == "stop\n\n") s.Send("ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_TRM_STOPPED\n\nBEST");
    });
    auto tm = Manager();
    const std::uint64_t a = SubmitText(*tm, "a").tid, q = SubmitText(*tm, "q").tid,
                        later = SubmitText(*tm, "later").tid;
    StringSink a_stream, q_stream;
    auto running = QueueAndWait(*tm, a, c.kind, a_stream);
    gate.AwaitReached(1);
    auto queued = QueueAndWait(*tm, q, c.kind, q_stream);
    while (tm->GetStats().queued < 1) std::this_thread::yield();

    ASSERT_TRUE(tm->Stop(q).has_value());
    ASSERT_TRUE(queued.get().has_value());
    ExpectStoppedBeforeStart(q);
    if (c.kind == WaitKind::kStreaming) {
      EXPECT_THAT(testing::Messages(q_stream.data()),
                  ::testing::ElementsAre("fail\nres:ZVX_RES_ERR_UNKNOWN\ntrm:ZVX_RES_TRM_STOPPED"
                                         "\n\nThe job was stopped before it started"));
    }
    Stats st = tm->GetStats();
    EXPECT_EQ(st.queued, 0);
    EXPECT_EQ(st.running, 1);
    auto next = tm->SolveBackground(later, "10.1.0");
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(Reload(a).State, models::JobStateRunning);
    // Stopping the finished job again changes nothing.
    ASSERT_TRUE(tm->Stop(q).has_value());
    ExpectStoppedBeforeStart(q);

    ASSERT_TRUE(tm->Stop(a).has_value());
    ASSERT_TRUE(running.get().has_value());
    models::Job job = Reload(a);
    EXPECT_EQ(job.State, models::JobStateCompleted);
    EXPECT_EQ(job.Response, "ZVX_RES_OK");
    EXPECT_EQ(job.TerminationCode, "ZVX_RES_TRM_STOPPED");
    EXPECT_EQ(ReadFile(JobDir(job) + "/solution.b.zst"), "BEST");
    if (c.kind == WaitKind::kStreaming) {
      std::vector<std::string> messages = testing::Messages(a_stream.data());
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(), "ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_TRM_STOPPED\n\nBEST");
    }
    // The job that took the freed place runs next; the stopped one never ran.
    gate.AwaitReached(2);
    ASSERT_TRUE(tm->Stop(later).has_value());
    (*next)->WaitDone();
    EXPECT_EQ(Reload(later).TerminationCode, "ZVX_RES_TRM_STOPPED");
    tm->Shutdown();
  }
  EXPECT_EQ(launcher_->programs.size(), 2u * std::size(cases));
}

// A cluster step that waits for its resources: AwaitStart waits until it is killed.
class WaitingStep : public testing::ScriptedProcess {
 public:
  WaitingStep(testing::Script script, Gate& waiting)
      : ScriptedProcess(std::move(script)), waiting_(waiting) {}
  bool StartPending() const override { return true; }
  Result<void> AwaitStart() override {
    waiting_.Reached();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return killed_; });
    return Fail("The solver step was stopped before it started");
  }
  void Kill() override {
    {
      std::lock_guard lock(mu_);
      killed_ = true;
    }
    cv_.notify_all();
    ScriptedProcess::Kill();
  }

 private:
  Gate& waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool killed_ = false;
};

class WaitingStepLauncher : public ProcessLauncher {
 public:
  WaitingStepLauncher(testing::Script script, Gate& waiting) : script_(script), waiting_(waiting) {}
  Result<std::unique_ptr<SolverProcess>> Start(const std::string&, const std::vector<std::string>&,
                                               bool) override {
    return std::unique_ptr<SolverProcess>(std::make_unique<WaitingStep>(script_, waiting_));
  }

 private:
  testing::Script script_;
  Gate& waiting_;
};

// Wherever a stop finds a job whose solver has not run yet (in the queue, just taken off it by a
// worker, or a cluster step waiting for its resources), the job ends the same way at once, and
// no solver gets its problem: it never runs, and it is never left waiting either.
TEST_P(ManagerTest, StopBeforeTheSolverRunsEndsTheJobTheSameWayAtEveryStage) {
  config_.Tasks.NumWorkers = 1;
  enum Stage { kQueued, kTaken, kStepWaiting };
  const struct {
    const char* name;
    Stage stage;
  } cases[] = {
      {"in the queue", kQueued},
      {"taken by a worker", kTaken},
      {"step waiting for its resources", kStepWaiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> problems{0};  // "data" messages that reached a solver
    const testing::Script solver = [&problems](SolverSide& s) {
      s.Greet();
      if (!s.Next()) return;
      ++problems;
      s.Send("ok\n\n");
      s.Next();
      s.Send("ok\n\nS");
    };
    launcher_->SetScript(solver);
    Gate held, step;
    std::uint64_t hold_id = 0;  // the job at which the worker waits once it took it
    auto tm = Manager(
        [&](std::uint64_t id) {
          if (id != hold_id) return;
          held.Reached();
          held.Hold();
        },
        c.stage == kStepWaiting ? std::make_shared<WaitingStepLauncher>(solver, step) : nullptr);
    const std::uint64_t first = SubmitText(*tm, "first").tid, id = SubmitText(*tm, "p").tid;
    std::shared_ptr<TaskItem> before;
    if (c.stage == kQueued) {
      hold_id = first;
      before = Must(tm->SolveBackground(first, "10.1.0"));
      held.AwaitReached(1);
    } else if (c.stage == kTaken) {
      hold_id = id;
    }
    auto item = Must(tm->SolveBackground(id, "10.1.0"));
    if (c.stage == kQueued) {
      while (tm->GetStats().queued < 1) std::this_thread::yield();
    } else if (c.stage == kTaken) {
      held.AwaitReached(1);
    } else {
      step.AwaitReached(1);
    }

    ASSERT_TRUE(tm->Stop(id).has_value());
    held.Open();
    item->WaitDone();
    ExpectStoppedBeforeStart(id);
    if (before) {
      before->WaitDone();
      EXPECT_EQ(Reload(first).State, models::JobStateCompleted);
      EXPECT_EQ(Reload(first).Response, "ZVX_RES_OK");
    }
    tm->Shutdown();
    EXPECT_EQ(problems.load(), before ? 1 : 0);
  }
}

// Two requests at once on a queued job: two stops end it once, a stop and a delete leave it
// deleted; either way its waiter is answered and it never runs.
TEST_P(ManagerTest, ConcurrentStopsAndDeleteOfAQueuedJob) {
  config_.Tasks.NumWorkers = 1;
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.Send("ok\n\nS");
  });
  const struct {
    const char* name;
    bool second_deletes;
  } cases[] = {
      {"two stops", false},
      {"a stop and a delete", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate held;
    std::uint64_t first = 0;
    auto tm = Manager([&](std::uint64_t id) {
      if (id != first) return;
      held.Reached();
      held.Hold();
    });
    first = SubmitText(*tm, "first").tid;
    const std::uint64_t id = SubmitText(*tm, "p").tid;
    auto running = Must(tm->SolveBackground(first, "10.1.0"));
    held.AwaitReached(1);
    StringSink unused;
    auto waiter = QueueAndWait(*tm, id, WaitKind::kSolveAndWait, unused);
    while (tm->GetStats().queued < 1) std::this_thread::yield();
    const std::string dir = JobDir(Reload(id));

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto one = std::async(std::launch::async, [&] {
      start.wait();
      return tm->Stop(id);
    });
    auto two = std::async(std::launch::async, [&] {
      start.wait();
      return c.second_deletes ? tm->Delete(id) : tm->Stop(id);
    });
    go.set_value();
    EXPECT_TRUE(one.get().has_value());
    EXPECT_TRUE(two.get().has_value());
    ASSERT_TRUE(waiter.get().has_value());
    if (c.second_deletes) {
      auto gone = models::FindJob(conn(), JobWithID(id));
      ASSERT_FALSE(gone.has_value());
      EXPECT_TRUE(gone.error().Is(database::ErrRecordNotFound));
      EXPECT_FALSE(std::filesystem::exists(dir));
    } else {
      ExpectStoppedBeforeStart(id);
    }
    EXPECT_EQ(tm->GetStats().queued, 0);
    held.Open();
    running->WaitDone();
    tm->Shutdown();
  }
  EXPECT_EQ(launcher_->programs.size(), std::size(cases));
}

// A stop fails the queued jobs at once and releases their waiters (a streaming one with a final
// message); the running solver is asked to stop and keeps its best solution, or is killed when
// the grace period is over. Nothing is queued afterwards.
TEST_P(ManagerTest, ShutdownFailsQueuedJobsAndStopsRunningOnes) {
  struct Case {
    const char* name;
    bool answers_stop;
    models::JobState running_state;
    const char* running_response;
    const char* running_message;
  } cases[] = {
      {"solver answers the stop", true, models::JobStateCompleted, "ZVX_RES_OK", ""},
      {"solver ignores the stop", false, models::JobStateFailed, kResServerStopped,
       "Server stopped: the solver did not stop within the grace period and was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.Tasks.NumWorkers = 1;
    config_.Tasks.QueueCapacity = 5;
    config_.Tasks.StopGracePeriod = 100ms;
    Gate gate;
    launcher_->SetScript([&gate, &c](SolverSide& s) {
      s.Accept();
      gate.Reached();
      if (!c.answers_stop) return s.Hang();
      if (s.Next() == "stop\n\n") s.Send("ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_TRM_STOPPED\n\nBEST");
    });
    testing::LogCapture log;
    auto tm = Manager();
    std::uint64_t a = SubmitText(*tm, "a").tid, b = SubmitText(*tm, "b").tid,
                  d = SubmitText(*tm, "d").tid;
    auto running = Must(tm->SolveBackground(a, "10.1.0"));
    gate.AwaitReached(1);
    std::future<Result<void>> waiting =
        std::async(std::launch::async, [&] { return tm->SolveAndWait(b, 0s, "10.1.0"); });
    StringSink stream;
    std::future<Result<void>> streaming = std::async(std::launch::async, [&] {
      return tm->SolveWithCallbacks(d, stream, CBFlag_LOG_STREAM, "10.1.0");
    });
    while (tm->GetStats().queued < 2) std::this_thread::yield();

    tm->BeginShutdown();
    // The waiters of queued jobs need not wait for the running one.
    ASSERT_TRUE(waiting.get().has_value());
    ASSERT_TRUE(streaming.get().has_value());
    EXPECT_THAT(testing::Messages(stream.data()),
                ::testing::ElementsAre("fail\nres:ZVX_RES_ERR_SERVER_STOPPED\n\nServer stopped"));
    for (std::uint64_t id : {b, d}) {
      models::Job job = Reload(id);
      EXPECT_EQ(job.State, models::JobStateFailed);
      EXPECT_EQ(job.Response, kResServerStopped);
      EXPECT_EQ(job.Message, "Server stopped");
      EXPECT_THAT(log.Text(), ::testing::HasSubstr("Job " + std::to_string(id) +
                                                   " failed (ZVX_RES_ERR_SERVER_STOPPED): "
                                                   "Server stopped\n"));
    }
    std::uint64_t later = SubmitText(*tm, "e").tid;
    auto refused = tm->SolveBackground(later, "10.1.0");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(ServerStopping));
    EXPECT_EQ(Reload(later).State, models::JobStateInitial);

    tm->Shutdown();
    EXPECT_TRUE(running->Done());
    models::Job job = Reload(a);
    EXPECT_EQ(job.State, c.running_state);
    EXPECT_EQ(job.Response, c.running_response);
    EXPECT_EQ(job.Message, c.running_message);
    EXPECT_EQ(std::filesystem::exists(JobDir(job) + "/solution.b.zst"), c.answers_stop);
  }
}

TEST_P(ManagerTest, HousekeepingKeepsTheNewestInactiveJobs) {
  struct Case {
    std::int64_t limit;
    int inactive;
    int active;
    int kept_inactive;
    configuration::Duration min_age = 0s;
  } cases[] = {
      {0, 5, 0, 5},                                  // switched off
      {6, 5, 1, 5},                                  // not more jobs than the limit
      {3, 5, 2, 3}, {1, 4, 0, 1}, {1, 4, 0, 4, 1h},  // every job finished just now
  };
  for (const Case& c : cases) {
    config_.Tasks.KeepJobNumLimit = c.limit;
    config_.Tasks.KeepJobMinAge = c.min_age;
    TaskManager tm(conn(), config_, launcher_);
    std::vector<std::uint64_t> inactive, active;
    for (int i = 0; i < c.inactive; ++i) inactive.push_back(SubmitText(tm, "p").tid);
    for (int i = 0; i < c.active; ++i) {
      active.push_back(SubmitText(tm, "p").tid);
      ASSERT_TRUE(Must(models::MoveJobState(conn(), active.back(), models::JobStateInitial,
                                            models::JobStateEnqueued)));
    }
    std::vector<std::string> dirs;
    for (auto id : inactive) dirs.push_back(JobDir(Reload(id)));

    tm.HousekeepingPass();
    std::vector<std::uint64_t> want(inactive.end() - c.kept_inactive, inactive.end());
    want.insert(want.end(), active.begin(), active.end());
    std::vector<std::uint64_t> live;
    for (auto id : inactive) {
      if (models::FindJob(conn(), JobWithID(id))) live.push_back(id);
    }
    live.insert(live.end(), active.begin(), active.end());
    EXPECT_THAT(live, UnorderedElementsAreArray(want)) << c.limit;
    for (int i = 0; i < c.inactive; ++i) {
      bool kept = i >= c.inactive - c.kept_inactive;
      EXPECT_EQ(std::filesystem::exists(dirs[i]), kept) << c.limit << " " << i;
    }
    // Clean slate for the next case.
    for (auto id : live) (void)tm.Delete(id);
  }
}

TEST_P(ManagerTest, HousekeepingThreadRunsAPassAtOnceAndStops) {
  config_.Tasks.KeepJobNumLimit = 1;
  config_.Tasks.KeepJobMinAge = 0s;
  TaskManager tm(conn(), config_, launcher_);
  std::uint64_t old = SubmitText(tm, "p").tid;
  std::uint64_t young = SubmitText(tm, "p").tid;
  tm.StartHouseKeeping();
  while (models::FindJob(conn(), JobWithID(old))) {
    std::this_thread::yield();
  }
  tm.Shutdown();
  EXPECT_TRUE(models::FindJob(conn(), JobWithID(young)).has_value());
}

ORVANE_TASKMAN_TEST_SUITE(ManagerTest);

}  // namespace
}  // namespace orvane::taskman
