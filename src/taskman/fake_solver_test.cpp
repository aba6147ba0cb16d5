// Runs against the scriptable fake solver program: real child processes that misbehave in the
// ways a solver can, each of which must end the job with its reason and leave no process behind.
#include <gmock/gmock.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "taskman/testing/support.h"

namespace orvane::taskman {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Installs the fake program as a solver version and steers it by text: an optional start-up script
// lies in the solver's directory, and the rest is submitted as the problem, which the program runs
// as commands.
class FakeSolverTest : public testing::TaskmanTest {
 protected:
  // A solver directory holding the fake program, with an optional start-up script.
  std::string SolverDir(const std::string& name, const std::string& pre = "") {
    std::filesystem::path dir = root_ / name;
    std::filesystem::create_directories(dir);
    // The link lets several directories share one program, each with its own start-up script
    // beside it. Creating a link that exists throws, so a test must not use the same name twice.
    std::filesystem::create_symlink(FAKE_ZELVIK_PROGRAM, dir / "zelvikpipe");
    // Without this file the program sends its plain greeting. The temporary stream is closed at
    // the end of the statement, so the script is complete before a solver can start.
    if (!pre.empty()) std::ofstream(dir / "fakezelvik.pre") << pre;
    return dir.string();
  }
  // Whether the process whose id the script wrote to `pidfile` is gone (reaped, not a zombie).
  static bool Gone(const std::string& pidfile) {
    std::string text = ReadFile(pidfile);
    // No recorded id counts as gone; std::stoi would throw on an empty text.
    if (text.empty()) return true;
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still does, so
    // the call succeeds for it. ESRCH is checked because another error, such as EPERM, would mean
    // that the process is there.
    return ::kill(std::stoi(text), 0) != 0 && errno == ESRCH;
  }
};

// Each way a run can end without the solver's final answer gives the job a response code and a
// message that says what happened, and a line in the log.
TEST_P(FakeSolverTest, MisbehavingSolversEndTheirJobs) {
  constexpr char kGone[] = "The solver process exited with status 0 before its final answer";
  // The rows cover the stages in turn: before the greeting, in answer to the data, after the
  // start, at the time limit and while the server writes its files.
  struct Case {
    const char* name;
    const char* pre;     // start-up script; empty: the plain greeting
    std::string script;  // the problem file, run after "data"
    models::JobState state;
    const char* response;
    const char* message;
    // Values other than -1 must match exactly: 0 for runs without a recorded time, 1'000'000'000
    // for jobs ended by the limit of one second.
    std::int64_t runtime;  // -1: any positive run time
    // At the limit the solver is first sent "stop" and may still answer. Two rows differ only in
    // that: the one that answers completes with ZVX_RES_OK, the one that hangs fails with the
    // timeout.
    bool timeout;          // Tasks.SolveTimeout of one second
    const char* full;      // a job file that is written to a full disk (/dev/full)
  } cases[] = {
      {"no greeting", "pidfile PID\nexit 0\n", "", models::JobStateFailed, kResSolverProcess, kGone,
       0, false, nullptr},
      {"short greeting", "pidfile PID\ngreeting rea\nhang\n", "", models::JobStateFailed,
       kResSolverProcess,
       "The solver did not send its greeting; the server ended the solver process", 0, false,
       nullptr},
      {"reply to data is neither ok nor fail", "", "pidfile PID\nsend log -- loading\nhang\n",
       models::JobStateFailed, kResSolverProcess,
       "Unexpected message from zelvikpipe; the server ended the solver process", 0, false,
       nullptr},
      {"crash before the final message", "",
       "pidfile PID\nsend ok\nawait start\nsend log -- \"partial\\n\"\ncrash\n",
       models::JobStateFailed, kResSolverProcess,
       "The solver process was killed by signal 11 (SIGSEGV) before its final answer", 0, false,
       nullptr},
      {"killed", "", "pidfile PID\nsend ok\nawait start\nkill 9\n", models::JobStateFailed,
       kResSolverProcess,
       "The solver process was killed by signal 9 (SIGKILL) before its final answer", 0, false,
       nullptr},
      {"exit status", "", "pidfile PID\nsend ok\nawait start\nexit 3\n", models::JobStateFailed,
       kResSolverProcess, "The solver process exited with status 3 before its final answer", 0,
       false, nullptr},
      {"output closed", "", "pidfile PID\nsend ok\nawait start\nclose-stdout\nhang\n",
       models::JobStateFailed, kResSolverProcess,
       "The solver's output ended before its final answer; the server ended the solver process", 0,
       false, nullptr},
      {"load failure", "", "pidfile PID\nsend fail res:ZVX_RES_ERR_READ -- \"bad line\\0\"\n",
       models::JobStateCompleted, "ZVX_RES_ERR_READ", "bad line", 0, false, nullptr},
      {"flooded log, then ok", "",
       "pidfile PID\nsend ok\nawait start\nrepeat 20000 send log -- \"line\\n\"\n"
       "send ok res:ZVX_RES_OK -- S\n",
       models::JobStateCompleted, "ZVX_RES_OK", "", -1, false, nullptr},
      {"ignores stop at the hard time limit", "",
       "pidfile PID\nsend ok\nawait start\nawait stop\nhang\n", models::JobStateFailed,
       kResHardTimeout, "Hard solver server timeout was reached", 1'000'000'000, true, nullptr},
      {"answers stop at the hard time limit", "",
       "pidfile PID\nsend ok\nawait start\nawait stop\n"
       "send ok res:ZVX_RES_OK trm:ZVX_RES_TRM_MAX_TIME -- S\n",
       models::JobStateCompleted, "ZVX_RES_OK", "", -1, true, nullptr},
      {"no greeting, hard time limit", "pidfile PID\nhang\n", "", models::JobStateFailed,
       kResHardTimeout, "Hard solver server timeout was reached", 1'000'000'000, true, nullptr},
      {"log on a full disk", "", "pidfile PID\nsend ok\nawait start\nsend log -- x\nhang\n",
       models::JobStateFailed, kResServerIo,
       "Failed to write the solver log: write: No space left on device", 0, false, "solver.log"},
      {"solution on a full disk", "", "pidfile PID\nsend ok\nawait start\nsend ok -- S\nhang\n",
       models::JobStateFailed, kResServerIo,
       "Failed to store the solution: write: No space left on device", 0, false, "solution.b.zst"},
  };
  testing::LogCapture log;
  // Numbers the directories solver0, solver1 and so on, since a second link under the same name
  // could not be created.
  int n = 0;
  for (const Case& c : cases) {
    // Made without a start-up script, because the script needs the path of the pid file, which
    // depends on this directory. The script is written further down.
    std::string dir = SolverDir("solver" + std::to_string(n++));
    std::string pidfile = dir + "/PID";
    std::string pre = c.pre, script = c.script;
    for (std::string* s : {&pre, &script}) {
      for (size_t p; (p = s->find("pidfile PID")) != std::string::npos;) {
        // 11 is the length of "pidfile PID". The search starts over from the beginning, and it
        // ends because the inserted path stands right after "pidfile ", where the bare PID was.
        s->replace(p, 11, "pidfile " + pidfile);
      }
    }
    if (!pre.empty()) std::ofstream(dir + "/fakezelvik.pre") << pre;
    InstallSolver("9.9.1", dir);
    // Assigned in both cases, as config_ lives through the whole table and a limit left from one
    // row would end the hanging solvers of later ones.
    config_.Tasks.SolveTimeout = c.timeout ? 1s : 0s;
    // Each process started on the spot: one started ahead for a next job would write its own
    // id into the same file.
    TaskManager tm(conn(), config_, DefaultLauncher());
    // New counters for each row, so that the totals below can be compared with exactly 1.
    metrics::ServerMetrics counts(
        {kResSolverProcess, kResHardTimeout, kResServerIo, "ZVX_RES_OK", "ZVX_RES_ERR_READ"},
        {"ZVX_RES_OK", "ZVX_RES_TRM_MAX_TIME"});
    // Attached before the job is submitted, or the submission would be missing from the counts.
    tm.SetMetrics(&counts);
    ASSERT_TRUE(tm.StartServing().has_value());
    std::uint64_t id = SubmitText(tm, script).tid;
    // The link has to be made between submitting, which creates the job directory, and solving,
    // which writes the file. Writes that follow it to /dev/full fail with "No space left on
    // device".
    if (c.full != nullptr) {
      std::filesystem::create_symlink("/dev/full", JobDir(Reload(id)) + "/" + c.full);
    }
    ASSERT_TRUE(tm.SolveAndWait(id, 0s, "9.9.1").has_value()) << c.name;

    models::Job job = Reload(id);
    EXPECT_EQ(job.State, c.state) << c.name;
    EXPECT_EQ(job.Response, c.response) << c.name;
    EXPECT_EQ(job.Message, c.message) << c.name;
    if (c.runtime < 0) {
      EXPECT_GT(job.RuntimeNS, 0) << c.name;
    } else {
      EXPECT_EQ(job.RuntimeNS, c.runtime) << c.name;
    }
    if (c.state == models::JobStateFailed) {
      // The closing newline makes sure that the message ends the log line and nothing is added
      // after it.
      EXPECT_THAT(log.Text(), ::testing::HasSubstr("Job " + std::to_string(id) + " failed (" +
                                                   c.response + "): " + c.message + "\n"))
          << c.name;
      // exists() follows links, and /dev/full exists. For the row with the solution on a full disk
      // this therefore demands that the server removed the link after the failed write.
      EXPECT_FALSE(std::filesystem::exists(JobDir(job) + "/solution.b.zst")) << c.name;
    }
    // Asked as soon as SolveAndWait has returned: by then the process must have been ended and
    // reaped, even where its script hangs.
    EXPECT_TRUE(Gone(pidfile)) << c.name;

    // Each job counts once, as what it ended as.
    const std::string scrape = counts.Scrape({});
    // An empty termination code is counted under the label "none". The load failure, for example,
    // gives response="ZVX_RES_ERR_READ",termination="none".
    const std::string outcome =
        c.state == models::JobStateFailed
            ? "orvane_jobs_failed_total{response=\""s + c.response + "\"} 1\n"
            : "orvane_jobs_completed_total{response=\""s + c.response + "\",termination=\"" +
                  (job.TerminationCode.empty() ? "none" : job.TerminationCode) + "\"} 1\n";
    // The newline after each 1 keeps a count such as 10 from matching. Queue wait and solve
    // duration are expected once for failed jobs too, even those whose solver never greeted.
    for (const std::string& line :
         {"orvane_jobs_submitted_total 1\n"s, outcome, "orvane_job_queue_wait_seconds_count 1\n"s,
          "orvane_job_solve_duration_seconds_count 1\n"s}) {
      EXPECT_THAT(scrape, ::testing::HasSubstr("\n" + line)) << c.name;
    }
    // The opening brace restricts the search to samples; the name alone could also stand in a
    // descriptive line of the scrape.
    const char* other_outcome = c.state == models::JobStateFailed ? "orvane_jobs_completed_total{"
                                                                  : "orvane_jobs_failed_total{";
    EXPECT_THAT(scrape, ::testing::Not(::testing::HasSubstr(other_outcome))) << c.name;
  }
}

// The script sends 50000 log messages of 10 bytes and one final "ok", so the file must hold 500000
// bytes and the client must get 50001 messages. One lost or merged message changes a number.
TEST_P(FakeSolverTest, FloodedLogArrivesWhole) {
  InstallSolver("9.9.1", SolverDir("solver"));
  TaskManager tm(conn(), config_);
  ASSERT_TRUE(tm.StartServing().has_value());
  std::uint64_t id = SubmitText(tm,
                                "send ok\nawait start\nrepeat 50000 send log -- \"0123456789\"\n"
                                "send ok -- S\n")
                         .tid;
  testing::StringSink client;
  ASSERT_TRUE(tm.SolveWithCallbacks(id, client, CBFlag_LOG_STREAM, "9.9.1").has_value());
  EXPECT_EQ(std::filesystem::file_size(JobDir(Reload(id)) + "/solver.log"), 500000u);
  EXPECT_EQ(testing::Messages(client.data()).size(), 50001u);
}

TEST_P(FakeSolverTest, ProgramThatCannotStartFailsTheJob) {
  // The version is installed, but its directory holds no zelvikpipe. The job thus gets past the
  // version lookup and fails only at the launch.
  std::filesystem::create_directories(root_ / "empty");
  InstallSolver("9.9.1", (root_ / "empty").string());
  TaskManager tm(conn(), config_);
  ASSERT_TRUE(tm.StartServing().has_value());
  std::uint64_t id = SubmitText(tm, "").tid;
  ASSERT_TRUE(tm.SolveAndWait(id, 0s, "9.9.1").has_value());
  models::Job job = Reload(id);
  EXPECT_EQ(job.State, models::JobStateFailed);
  EXPECT_EQ(job.Response, kResSolverProcess);
  // Only the beginning is fixed, as the rest gives the reason for the failed start.
  EXPECT_THAT(job.Message, ::testing::StartsWith("Failed to start the solver: "));
}

TEST_P(FakeSolverTest, SolverArgumentsCarryTheLimits) {
  InstallSolver("9.9.1", SolverDir("solver"));
  // 1 << 30 is 1073741824, the same number as the size limit in the expected text, so only the
  // argument names tell the two apart.
  config_.Tasks.MemoryLimit = 1 << 30;
  config_.Tasks.TimeLimit = 90s;
  TaskManager tm(conn(), config_);
  ASSERT_TRUE(tm.StartServing().has_value());
  // "args ok" makes the program send its own arguments, one per line, as the body of its final
  // "ok". They end up in the solution file, where the test reads them.
  std::uint64_t id = SubmitText(tm, "send ok\nawait start\nargs ok\n").tid;
  ASSERT_TRUE(tm.SolveAndWait(id, 0s, "9.9.1").has_value());
  EXPECT_EQ(ReadFile(JobDir(Reload(id)) + "/solution.b.zst"),
            "--limit-size\n1073741824\n--limit-mem\n1073741824\n--limit-time\n90\n");
}

// Registers the suite for the parameterized runs; without it none of the tests above would be
// executed.
ORVANE_TASKMAN_TEST_SUITE(FakeSolverTest);

}  // namespace
}  // namespace orvane::taskman
