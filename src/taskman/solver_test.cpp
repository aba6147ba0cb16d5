// Whole runs through the manager with the bundled solver programs.
#include <gmock/gmock.h>

#include <random>
#include <sstream>

#include "taskman/testing/support.h"

namespace orvane::taskman {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Messages;
using testing::Must;
using testing::RecordingLauncher;
using ::testing::StartsWith;
using testing::StringSink;

// Asks the bundled solver itself for its version, so the tests follow whichever build is in the
// directory. The output is used whole, without trimming, and a failed run gives an empty string,
// which SetUp turns into a test failure.
std::string SolverVersion() {
  process::Options o;
  o.program = std::string(TASKMAN_TEST_BIN_DIR) + "/zelvikpipe";
  o.args = {"--version"};
  o.stdin_mode = process::Stdio::kNull;
  auto out = process::Run(std::move(o));
  return out ? out->out : "";
}

// A market-split feasibility problem: few equality rows over binaries with random
// coefficients, which branch and bound takes very long to settle.
std::string LongMip() {
  // The seed is fixed so that repeated runs with the same standard library build the same problem.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> coef(0, 99);
  const int rows = 4, cols = 36;
  std::ostringstream lp;
  lp << "Minimize\n obj:";
  // Each row gets two continuous variables, p and n, that absorb its deviation in either
  // direction, and the objective adds them up. Any choice of the binaries can therefore be
  // completed to a feasible point, which gives the solver a solution to keep when it is stopped
  // early. The objective is zero only if every row meets its target exactly.
  for (int i = 0; i < rows; ++i) lp << " + p" << i << " + n" << i;
  lp << "\nSubject To\n";
  for (int i = 0; i < rows; ++i) {
    int sum = 0;
    lp << " r" << i << ":";
    for (int j = 0; j < cols; ++j) {
      int a = coef(gen);
      sum += a;
      lp << " + " << a << " x" << j;
    }
    // The target is half the row's coefficient sum, rounded down: a sum of 1783 gives 891.
    lp << " + p" << i << " - n" << i << " = " << sum / 2 << "\n";
  }
  lp << "Binary\n";
  for (int j = 0; j < cols; ++j) lp << " x" << j << "\n";
  lp << "End\n";
  return lp.str();
}

// Installs the bundled programs under the version they report and launches them through a
// RecordingLauncher. The tests can then check both the results and the exact command lines, in the
// order they were started.
class SolverTest : public testing::TaskmanTest {
 protected:
  void SetUp() override {
    TaskmanTest::SetUp();
    version_ = SolverVersion();
    ASSERT_FALSE(version_.empty());
    InstallSolver(version_, TASKMAN_TEST_BIN_DIR);
    launcher_ = std::make_shared<RecordingLauncher>();
  }
  std::string Problem(const std::string& name) {
    return ReadFile(std::string(TASKMAN_TEST_DATA_DIR) + "/" + name);
  }
  // Drains the reader and closes it. A read error ends the loop just like the end of the data, so
  // callers have to check the content to notice a short result.
  static std::string ReadAll(ReadCloser& r) {
    std::string s;
    char buf[4096];
    while (true) {
      auto n = r.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      s.append(buf, *n);
    }
    EXPECT_TRUE(r.Close().has_value());
    return s;
  }

  std::string version_;
  std::shared_ptr<RecordingLauncher> launcher_;
};

// Follows one job from submission through the queue to its stored files, then fetches the solution
// in each kind of format. The later parts reuse that completed job, and the last part removes its
// check file, so the order of the sections matters.
TEST_P(SolverTest, PlainSolveEndToEnd) {
  config_.Tasks.NumWorkers = 1;
  TaskManager tm(conn(), config_, launcher_);
  std::uint64_t id = SubmitText(tm, Problem("own/own_lp.lp")).tid;
  EXPECT_EQ(Reload(id).State, models::JobStateInitial);
  // No worker yet: the job waits in the queue.
  auto item = Must(tm.SolveBackground(id, version_));
  // This state can be observed reliably only because StartServing has not been called yet; with a
  // worker running, the job could already have moved on.
  EXPECT_EQ(Reload(id).State, models::JobStateEnqueued);
  ASSERT_TRUE(tm.StartServing().has_value());
  item->WaitDone();

  models::Job job = Reload(id);
  EXPECT_EQ(job.State, models::JobStateCompleted);
  EXPECT_EQ(job.Response, "ZVX_RES_OK");
  EXPECT_EQ(job.TerminationCode, "ZVX_RES_OK");
  EXPECT_EQ(job.Message, "");
  EXPECT_GT(job.RuntimeNS, 0);
  const std::string dir = JobDir(job);
  // Kept as the reference for the stored format, which has to be delivered byte for byte.
  const std::string stored = ReadFile(dir + "/solution.b.zst");
  ASSERT_FALSE(stored.empty());
  EXPECT_FALSE(ReadFile(dir + "/solver.log").empty());
  // Exactly one start is expected here, the solver's own. Converters are started later, when
  // SolutionReader is asked for another format.
  EXPECT_THAT(launcher_->Starts(),
              ElementsAre(::testing::Pair(std::string(TASKMAN_TEST_BIN_DIR) + "/zelvikpipe",
                                          ElementsAre("--limit-size", "1073741824"))));

  // Pairs a requested format with the output name that the converter receives as its second
  // argument. Different formats may share a name: text/plain and text/plain+gzip both ask for
  // "-.txt".
  struct Case {
    const char* fmt;
    const char* output_name;  // nullptr: no converter
    std::string prefix;       // what the delivered bytes start with
  } cases[] = {
      {"application/x-zelvik-b+zstd", nullptr, stored.substr(0, 16)},
      {"text/plain", "-.txt", ""},
      {"text/plain+gzip", "-.txt", ""},
      {"application/x-zelvik-task+gzip", "-.task.gz", "\x1f\x8b"},
      {"application/x-zelvik-b", "-.b", ""},
      {"application/json+zstd", "-.jtask.zst", "\x28\xb5\x2f\xfd"},
      {"application/x-zelvik-lp", "-.task", ""},
  };
  for (const Case& c : cases) {
    // The launcher's list keeps growing over the loop, so each case compares against the count
    // taken just before its own request.
    size_t starts = launcher_->Starts().size();
    auto r = tm.SolutionReader(id, c.fmt);
    ASSERT_TRUE(r.has_value()) << c.fmt << ": " << r.error().text();
    std::string got = ReadAll(**r);
    EXPECT_FALSE(got.empty()) << c.fmt;
    EXPECT_THAT(got, StartsWith(c.prefix)) << c.fmt;
    auto all = launcher_->Starts();
    // A converted format costs exactly one resform start, with the stored file, the output name
    // and the check file as arguments in that order. The stored format must start nothing, since
    // SolutionReader opens the file directly.
    if (c.output_name) {
      ASSERT_EQ(all.size(), starts + 1) << c.fmt;
      EXPECT_EQ(all.back().first, std::string(TASKMAN_TEST_BIN_DIR) + "/resform");
      EXPECT_THAT(all.back().second,
                  ElementsAre(dir + "/solution.b.zst", c.output_name, dir + "/solution.check"));
    } else {
      EXPECT_EQ(all.size(), starts) << c.fmt;
      EXPECT_EQ(got, stored);
    }
  }
  // The type and the compression suffix can each cause a refusal: the first is no solution format,
  // the second adds an unsupported suffix to a known one. SolutionReader resolves the output name
  // before it launches anything, so the error comes back without a converter.
  for (const char* refused : {"image/png", "application/x-zelvik-task+bz2"}) {
    auto r = tm.SolutionReader(id, refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error().text(), "Invalid solution format requested");
  }

  // The solver's check is kept beside the solution, one line, and handed to the converter.
  EXPECT_THAT(ReadFile(dir + "/solution.check"), ::testing::EndsWith(" objective-mismatch=no\n"));
  EXPECT_THAT(tm.SolutionCheck(job.Code), StartsWith("objective="));
  auto text = tm.SolutionReader(id, "text/plain");
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(ReadAll(**text), HasSubstr("\nCheck:       objective "));
  // A solution stored by an earlier release has no check: delivered without one.
  std::filesystem::remove(dir + "/solution.check");
  EXPECT_EQ(tm.SolutionCheck(job.Code), "");
  text = tm.SolutionReader(id, "text/plain");
  ASSERT_TRUE(text.has_value());
  const std::string unchecked = ReadAll(**text);
  EXPECT_THAT(unchecked, HasSubstr("Objective:"));
  EXPECT_THAT(unchecked, ::testing::Not(HasSubstr("Check:")));
  // SolutionReader adds the third argument only when the check file exists, so after the removal
  // just two are left.
  EXPECT_THAT(launcher_->Starts().back().second, ElementsAre(dir + "/solution.b.zst", "-.txt"));
}

// SolutionReader looks the job up by id and completed state together. A job that exists but is
// still running is therefore reported as not found, not as unfinished.
TEST_P(SolverTest, SolutionReaderNeedsACompletedJob) {
  TaskManager tm(conn(), config_, launcher_);
  std::uint64_t id = SubmitText(tm, Problem("own/own_lp.lp")).tid;
  // The job is walked to running by hand, one transition at a time, so no solver has to be started
  // or caught in the middle of a run.
  ASSERT_TRUE(
      Must(models::MoveJobState(conn(), id, models::JobStateInitial, models::JobStateEnqueued)));
  ASSERT_TRUE(
      Must(models::MoveJobState(conn(), id, models::JobStateEnqueued, models::JobStateStarted)));
  ASSERT_TRUE(
      Must(models::MoveJobState(conn(), id, models::JobStateStarted, models::JobStateRunning)));
  auto r = tm.SolutionReader(id, "text/plain");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "record not found");
}

TEST_P(SolverTest, StreamingSolveRelaysLogCallbacksAndSolution) {
  TaskManager tm(conn(), config_, launcher_);
  ASSERT_TRUE(tm.StartServing().has_value());
  std::uint64_t id = SubmitText(tm, Problem("own/own_mip.lp")).tid;
  StringSink client;
  // The two flags ask for log text and plain callback codes, which is what the title checks below
  // look for. The call returns after the run, so the final state can be read straight away.
  ASSERT_TRUE(tm.SolveWithCallbacks(id, client, CBFlag_LOG_STREAM | CBFlag_CB_SIMPLE, version_)
                  .has_value());
  std::vector<std::string> messages = Messages(client.data());
  ASSERT_FALSE(messages.empty());
  std::vector<std::string> titles;
  // A message's title is everything before its first newline.
  for (const auto& m : messages) titles.push_back(m.substr(0, m.find('\n')));
  EXPECT_THAT(titles, Contains("log"));
  EXPECT_THAT(titles, Contains("cb-code"));
  EXPECT_THAT(titles, ::testing::Not(Contains("cb-info")));  // values were not asked for
  EXPECT_EQ(titles.back(), "ok");

  models::Job job = Reload(id);
  EXPECT_EQ(job.State, models::JobStateCompleted);
  const std::string& last = messages.back();
  // The first empty line ends the headers. Cutting at body + 1 keeps the newline of the last
  // header line, so the "\nres:...\n" pattern matches even if that header comes last; body + 2
  // skips both newlines and leaves the payload.
  size_t body = last.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_THAT(last.substr(0, body + 1), HasSubstr("\nres:ZVX_RES_OK\n"));
  EXPECT_EQ(last.substr(body + 2), ReadFile(JobDir(job) + "/solution.b.zst"));
  std::string relayed_log;
  for (const auto& m : messages) {
    // The prefix "log\n\n" is five characters long, a title followed directly by the empty line,
    // so substr(5) is the log text alone. Joined in order, the pieces must equal the log file,
    // which shows that nothing was lost, repeated or reordered.
    if (m.rfind("log\n\n", 0) == 0) relayed_log += m.substr(5);
  }
  EXPECT_EQ(relayed_log, ReadFile(JobDir(job) + "/solver.log"));
}

TEST_P(SolverTest, StopEndsALongMipWithItsBestSolution) {
  TaskManager tm(conn(), config_, launcher_);
  ASSERT_TRUE(tm.StartServing().has_value());
  std::uint64_t id = SubmitText(tm, LongMip()).tid;
  auto item = Must(tm.SolveBackground(id, version_));
  // Stop once the solver has started to log, i.e. it is solving.
  while (true) {
    // Each round reads the log from the start into a fresh sink. Before the log file exists
    // LogFrom succeeds and writes nothing, so the early rounds simply come back empty.
    StringSink log;
    ASSERT_TRUE(tm.LogFrom(id, 0, log, [](std::int64_t) {}).has_value());
    if (!log.data().empty()) break;
    // Without this check a solve that ended without logging would keep the loop going forever.
    ASSERT_FALSE(item->Done()) << "the solve ended before it could be stopped";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(tm.Stop(id).has_value());
  item->WaitDone();
  models::Job job = Reload(id);
  EXPECT_EQ(job.State, models::JobStateCompleted);
  // A stopped job still counts as completed; only the termination code tells it apart from one
  // that ran to its natural end.
  EXPECT_EQ(job.TerminationCode, "ZVX_RES_TRM_STOPPED");
}

// The hard time limit asks the solver to stop before it kills it: the job keeps the best
// solution so far, and its termination code says the time limit ended it.
TEST_P(SolverTest, HardTimeLimitEndsALongMipWithItsBestSolution) {
  // Both limits are set before the manager is constructed, as it receives the configuration there.
  config_.Tasks.SolveTimeout = 1s;
  config_.Tasks.HardTimeoutGrace = 60s;  // a bound only: the solver answers "stop" at once
  TaskManager tm(conn(), config_, launcher_);
  ASSERT_TRUE(tm.StartServing().has_value());
  std::uint64_t id = SubmitText(tm, LongMip()).tid;
  ASSERT_TRUE(tm.SolveAndWait(id, 0s, version_).has_value());
  models::Job job = Reload(id);
  EXPECT_EQ(job.State, models::JobStateCompleted) << job.Message;
  // The response reports success even though the limit was hit; the reason for ending is kept
  // separately in the termination code.
  EXPECT_EQ(job.Response, "ZVX_RES_OK");
  EXPECT_EQ(job.TerminationCode, "ZVX_RES_TRM_MAX_TIME");
  // The bound is half a second against a limit of one second. It shows that the solver really ran
  // for a while without depending on exact timing.
  EXPECT_GE(job.RuntimeNS, 500'000'000);
  EXPECT_FALSE(ReadFile(JobDir(job) + "/solution.b.zst").empty());
}

ORVANE_TASKMAN_TEST_SUITE(SolverTest);

}  // namespace
}  // namespace orvane::taskman
