// The conversation with a solver, played by test threads: what each kind of solver behaviour
// leaves in the job record, the job directory and the streamed reply.
#include <gmock/gmock.h>

#include "taskman/testing/support.h"

namespace orvane::taskman {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Messages;
using testing::Must;
using testing::ScriptedLauncher;
using testing::SolverSide;
using testing::StringSink;

// The scripted solvers do not solve this text. It matters only for the upload, where it must
// arrive byte for byte after the header lines of "data".
constexpr char kProblem[] = "Maximize\n obj: x\nBounds\n x <= 1\nEnd\n";
// A script that returns without touching exit stands for a process that ended with status 0. Even
// that fails the job when no final answer came before it: failureOf gives the process up to a
// second to be reaped and then names its exit status.
constexpr char kExited0[] = "The solver process exited with status 0 before its final answer";

// What a finished job's record must hold. Completed does not mean solved: a "fail" from the solver
// also completes the job, and Failed is kept for runs whose solver or server broke down. The run
// time is only compared with zero, since its value depends on the machine.
struct Outcome {
  models::JobState state;
  const char* response;
  const char* termination;
  const char* message;
  bool runtime_positive;
};

// Each test scripts the solver's side, runs jobs through a real TaskManager and then reads the job
// record and directory. The launcher is shared with the manager, so a test can change the script
// between jobs and look afterwards at what was started.
class ConversationTest : public testing::TaskmanTest {
 protected:
  void SetUp() override {
    TaskmanTest::SetUp();
    launcher_ = std::make_shared<ScriptedLauncher>();
  }

  // Starts serving at once, so a test that needs other limits sets config_ before calling this. A
  // test that replaces the file closer builds its manager by hand instead, because the closer has
  // to be in place before StartServing.
  std::unique_ptr<TaskManager> Manager() {
    auto tm = std::make_unique<TaskManager>(conn(), config_, launcher_);
    EXPECT_TRUE(tm->StartServing().has_value());
    return tm;
  }

  // A failed job also leaves its reason in the log.
  void ExpectOutcome(const models::Job& job, const Outcome& want, const std::string& label,
                     const testing::LogCapture& log) {
    EXPECT_EQ(job.State, want.state) << label;
    EXPECT_EQ(job.Response, want.response) << label;
    EXPECT_EQ(job.TerminationCode, want.termination) << label;
    EXPECT_EQ(job.Message, want.message) << label;
    // Both directions count: a refused problem must have no run time, just as a solved one must
    // have some.
    EXPECT_EQ(job.RuntimeNS > 0, want.runtime_positive) << label << ": " << job.RuntimeNS;
    if (want.state == models::JobStateFailed) {
      EXPECT_THAT(log.Text(), HasSubstr("Job " + std::to_string(job.ID) + " failed (" +
                                        want.response + "): " + want.message))
          << label;
    }
  }

  std::shared_ptr<ScriptedLauncher> launcher_;
};

TEST_P(ConversationTest, PlainSolveOutcomes) {
  struct Case {
    const char* name;
    testing::Script script;
    Outcome want;
    std::optional<std::string> solution;  // nullopt: no solution file
    // An empty string and nullptr differ here. runTask creates solver.log only once the solver's
    // greeting was read, so a run that fails earlier leaves no file, while a later one leaves at
    // least an empty file.
    const char* log;
  } cases[] = {
      {"final ok with codes",
       [](SolverSide& s) {
         // Accept plays the solver up to the "start" message: greeting, taking the problem,
         // answering "ok". Scripts that break off or refuse earlier spell these steps out with
         // Greet and Next.
         s.Accept();
         s.Send("log\n\nline 1\n");
         // Stats between two log messages must leave no trace in the log file, which holds just
         // the two texts joined.
         s.Send("stats\nmemusekb:2048\ncpuloadpct:90\n\n");
         s.Send("log\n\nline 2\n");
         // The s suffix keeps the zero byte inside the literal; without it the text would end at
         // "SOLUTION". The solution file must hold the bytes unchanged, zero byte included.
         s.Send("ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_TRM_STOPPED\n\nSOLUTION\0BYTES"s);
       },
       {models::JobStateCompleted, "ZVX_RES_OK", "ZVX_RES_TRM_STOPPED", "", true},
       "SOLUTION\0BYTES"s,
       "line 1\nline 2\n"},
      {"final ok without codes, CRLF header lines",
       [](SolverSide& s) {
         s.Accept();
         // Header lines may end in CRLF, and the empty CRLF line still separates them from the
         // solution "S". With neither res nor trm given, finish records ZVX_RES_OK for both; the
         // unknown header "extra" is ignored.
         s.Send("ok\r\nextra:1\r\n\r\nS");
       },
       {models::JobStateCompleted, "ZVX_RES_OK", "ZVX_RES_OK", "", true},
       "S",
       ""},
      {"final fail without res, text ending in a zero byte",
       [](SolverSide& s) {
         s.Accept();
         // The zero byte that ends the text is dropped by StripZero before the message is
         // recorded. A missing res becomes the unknown-error code, and the termination code stays
         // empty for every "fail".
         s.Send("fail\n\nout of luck\0"s);
       },
       {models::JobStateCompleted, "ZVX_RES_ERR_UNKNOWN", "", "out of luck", true},
       std::nullopt,
       ""},
      {"final fail with res",
       [](SolverSide& s) {
         s.Accept();
         s.Send("fail\nres:ZVX_RES_ERR_SOLVER\n\nbroken");
       },
       {models::JobStateCompleted, "ZVX_RES_ERR_SOLVER", "", "broken", true},
       std::nullopt,
       ""},
      {"unknown titles and relayed-only messages are skipped",
       [](SolverSide& s) {
         s.Accept();
         s.Send("surprise\nkey:value\n\npayload");
         // Without a streaming client relay_callbacks is off, so "cb-info" and "msg" take the same
         // way through skip as the unknown title above. Their payloads must be read to the end, or
         // the next title would not be found.
         s.Send("cb-info\ntime:1\n\n");
         s.Send("msg\n\nhello");
         s.Send("ok\n\nS");
       },
       {models::JobStateCompleted, "ZVX_RES_OK", "ZVX_RES_OK", "", true},
       "S",
       ""},
      {"load failure",
       [](SolverSide& s) {
         s.Greet();
         s.Next();
         // Refusing the problem is a final answer as well: the job completes with the solver's own
         // code and text. awaitLoad records a run time of 0, as solving never began.
         s.Send("fail\nres:ZVX_RES_ERR_READ\n\nline 3: bad\0"s);
         // No "start" may follow: the next thing is the end of the input.
         if (s.Next()) s.Send("ok\n\nunexpected");
       },
       {models::JobStateCompleted, "ZVX_RES_ERR_READ", "", "line 3: bad", false},
       std::nullopt,
       ""},
      {"load failure without res",
       [](SolverSide& s) {
         s.Greet();
         s.Next();
         s.Send("fail\n\n");
       },
       {models::JobStateCompleted, "ZVX_RES_ERR_UNKNOWN", "", "", false},
       std::nullopt,
       ""},
      {"reply to data is neither ok nor fail",
       [](SolverSide& s) {
         s.Greet();
         s.Next();
         s.Send("log\n\nloading");
         // Keeps the process alive so that the message is predictable. An unexpected message is
         // not SolverGone, so failureOf looks at the process without waiting; a script that
         // returned here might or might not have been reaped by then.
         s.Hang();
       },
       {models::JobStateFailed, kResSolverProcess, "",
        "Unexpected message from zelvikpipe; the server ended the solver process", false},
       std::nullopt,
       ""},
      {"output ends before the final message",
       [](SolverSide& s) {
         s.Accept();
         // Log text goes to the file as it arrives, so what the solver said before it crashed is
         // still there for the user.
         s.Send("log\n\nabout to crash\n");
       },
       {models::JobStateFailed, kResSolverProcess, "", kExited0, false},
       std::nullopt,
       "about to crash\n"},
      {"output ends in the middle of a message",
       [](SolverSide& s) {
         s.Accept();
         s.Raw("\x00\x10ok\n");  // a frame promising 16 bytes, then nothing
       },
       {models::JobStateFailed, kResSolverProcess, "", kExited0, false},
       std::nullopt,
       ""},
      {"crash by a signal",
       [](SolverSide& s) {
         s.Accept();
         s.exit.signal = SIGSEGV;
       },
       {models::JobStateFailed, kResSolverProcess, "",
        "The solver process was killed by signal 11 (SIGSEGV) before its final answer", false},
       std::nullopt,
       ""},
      {"killed from outside",
       [](SolverSide& s) {
         s.Accept();
         s.Send("log\n\nworking\n");
         s.exit.signal = SIGKILL;
       },
       {models::JobStateFailed, kResSolverProcess, "",
        "The solver process was killed by signal 9 (SIGKILL) before its final answer", false},
       std::nullopt,
       "working\n"},
      {"exit status",
       [](SolverSide& s) {
         s.Greet();
         s.Next();
         // The process ends while the server waits for the reply to the problem. awaitLoad sees
         // the end of the output, and the message carries the exit status 3 instead of a plain
         // read error.
         s.exit.code = 3;
       },
       {models::JobStateFailed, kResSolverProcess, "",
        "The solver process exited with status 3 before its final answer", false},
       std::nullopt,
       ""},
      {"no greeting",
       [](SolverSide&) {},
       {models::JobStateFailed, kResSolverProcess, "", kExited0, false},
       std::nullopt,
       nullptr},
      {"short greeting",
       [](SolverSide& s) { s.Raw("rea"); },
       {models::JobStateFailed, kResSolverProcess, "", kExited0, false},
       std::nullopt,
       nullptr},
      {"greeting, then nothing while it still runs",
       [](SolverSide& s) {
         s.Raw("rea");
         // Here failureOf waits out its settle time in vain, as the process does not exit. The
         // message then keeps the error's own text and adds that the server ended the process,
         // where the two cases above report an exit status.
         s.Hang();
       },
       {models::JobStateFailed, kResSolverProcess, "",
        "The solver did not send its greeting; the server ended the solver process", false},
       std::nullopt,
       nullptr},
  };
  testing::LogCapture log;
  auto tm = Manager();
  // One manager runs all cases in turn, so a failed run that left something behind would upset the
  // cases after it. Each job has ended before the next script is set.
  for (Case& c : cases) {
    launcher_->SetScript(c.script);
    std::uint64_t id = SubmitText(*tm, kProblem).tid;
    // The call succeeds for failing jobs too; how the run went is told by the job record alone.
    ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value()) << c.name;
    models::Job job = Reload(id);
    ExpectOutcome(job, c.want, c.name, log);
    const std::string dir = JobDir(job);
    EXPECT_EQ(std::filesystem::exists(dir + "/solution.b.zst"), c.solution.has_value()) << c.name;
    if (c.solution) {
      EXPECT_EQ(ReadFile(dir + "/solution.b.zst"), *c.solution) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(dir + "/solver.log"), c.log != nullptr) << c.name;
    if (c.log) {
      EXPECT_EQ(ReadFile(dir + "/solver.log"), c.log) << c.name;
    }
  }
  // The first case reported a CPU load of 90. With no job running any more, nothing of it may
  // remain in the server's figures.
  EXPECT_EQ(tm->GetStats().cpuloadpct, 0);
}

// The check header of the final "ok" is kept beside the solution and read back whole; what
// could not go into a response header is not read back.
TEST_P(ConversationTest, KeepsTheSolversCheckBesideTheSolution) {
  const std::string line = "objective=3 bound=0 row=0 integrality=0.5 objective-mismatch=yes";
  const struct {
    const char* name;
    std::string headers;
    std::optional<std::string> file;  // nullopt: no check file
    // Empty both when no check was kept and when the kept one is unfit for a response header,
    // which is why the file is compared separately.
    std::string read_back;
  } cases[] = {
      {"with a check", "res:ZVX_RES_OK\ncheck:" + line + "\n", line + "\n", line},
      {"without a check", "res:ZVX_RES_OK\n", std::nullopt, ""},
      {"with a control character", "check:objective=3\x01\n", "objective=3\x01\n", ""},
  };
  auto tm = Manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The headers already end in a newline, so the one added here makes the empty line before the
    // solution: "ok\nres:ZVX_RES_OK\n\nS" in the case without a check.
    const std::string final_message = "ok\n" + c.headers + "\nS";
    // The script refers to a string of this iteration, so the job has to end before the iteration
    // does; SolveAndWait sees to that.
    launcher_->SetScript([&final_message](SolverSide& s) {
      s.Accept();
      s.Send(final_message);
    });
    std::uint64_t id = SubmitText(*tm, kProblem).tid;
    ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value());
    models::Job job = Reload(id);
    EXPECT_EQ(job.State, models::JobStateCompleted);
    const std::string path = JobDir(job) + "/" + kSolutionCheckFile;
    EXPECT_EQ(std::filesystem::exists(path), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(ReadFile(path), *c.file);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(tm->SolutionCheck(job.Code), c.read_back);
  }
}

// A close that fails fails that job alone, with the file and the reason in its message; the
// worker goes on with the next job. No solution is left that looks stored.
TEST_P(ConversationTest, AFailedCloseFailsThatJobOnly) {
  const struct {
    const char* name;
    const char* file;  // whose close fails
    bool streaming;
    // The prefix that the run puts before the closer's own text. A failed close of the problem
    // file has none, because upload passes the error's text on as it is.
    const char* what;  // what the message says failed
  } cases[] = {
      {"the problem, after the upload", "problem.lp", false, ""},
      {"the solution", "solution.b.zst", false, "Failed to store the solution: "},
      {"the solver log", "solver.log", false, "Failed to store the solver log: "},
      {"the solution, streaming", "solution.b.zst", true, "Failed to store the solution: "},
      {"the solver log, streaming", "solver.log", true, "Failed to store the solver log: "},
  };
  config_.Tasks.NumWorkers = 1;  // the next job runs on the same worker
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.Send("log\n\nline\n");
    s.Send("ok\n\nS");
  });
  auto closer = std::make_shared<testing::FailingCloser>();
  auto tm = std::make_unique<TaskManager>(conn(), config_, launcher_);
  tm->SetFileCloser(closer);
  ASSERT_TRUE(tm->StartServing().has_value());
  testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t id = SubmitText(*tm, kProblem).tid;
    // Set only after the submission, so that for "problem.lp" the close that fails is the one that
    // follows the upload during the run.
    closer->FailFor(c.file);
    StringSink client;
    if (c.streaming) {
      ASSERT_TRUE(tm->SolveWithCallbacks(id, client, CBFlags_None, "10.1.0").has_value());
    } else {
      ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value());
    }
    closer->FailFor("");
    const models::Job job = Reload(id);
    const std::string path = JobDir(job) + "/" + c.file;
    // The parentheses make the right side a std::string first; c.what is a plain C string and
    // could not be added to another literal.
    const std::string message = c.what + ("Failed to close " + path + ": Input/output error");
    EXPECT_EQ(job.State, models::JobStateFailed);
    EXPECT_EQ(job.Response, kResServerIo);
    EXPECT_EQ(job.Message, message);
    EXPECT_THAT(log.Text(), HasSubstr("Job " + std::to_string(id) + " failed"));
    // storeSolution removes the file when its close fails. In the other cases it was never
    // created: upload fails before the solver answers, and finish closes the log before it opens
    // the solution.
    EXPECT_FALSE(std::filesystem::exists(JobDir(job) + "/solution.b.zst"));
    if (c.streaming) {
      std::vector<std::string> stream = Messages(client.data());
      ASSERT_FALSE(stream.empty());
      // Only the last message is compared, since what precedes it differs. When the solution's
      // close fails, the client already has the "ok" with the whole solution, and the failure
      // follows it. When the log's close fails, finish returns before any of the "ok" is relayed.
      EXPECT_EQ(stream.back(), "fail\nres:"s + kResServerIo + "\n\n" + message);
    }

    // The next job writes files of the same names on the same single worker, now with no close
    // failing, and must complete as usual.
    const std::uint64_t next = SubmitText(*tm, kProblem).tid;
    ASSERT_TRUE(tm->SolveAndWait(next, 0s, "10.1.0").has_value());
    EXPECT_EQ(Reload(next).State, models::JobStateCompleted);
    EXPECT_EQ(Reload(next).Response, "ZVX_RES_OK");
  }
}

// Reading a run's files back: a failed close reaches the reader that closes, and the log of the
// server when a reader is dropped unclosed.
TEST_P(ConversationTest, ReadingBackReportsAFailedClose) {
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.Send("log\n\nline\n");
    s.Send("ok\n\nS");
  });
  auto closer = std::make_shared<testing::FailingCloser>();
  auto tm = std::make_unique<TaskManager>(conn(), config_, launcher_);
  tm->SetFileCloser(closer);
  ASSERT_TRUE(tm->StartServing().has_value());
  const std::uint64_t id = SubmitText(*tm, kProblem).tid;
  ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value());
  const models::Job job = Reload(id);
  ASSERT_EQ(job.State, models::JobStateCompleted);
  const std::string failed = ": Input/output error";

  // The run is over by now, so only closes made while reading back can fail.
  closer->FailFor("solution.b.zst");
  auto read = Must(tm->SolutionReader(id, "application/x-zelvik-b+zstd"));
  char buf[16];
  ASSERT_EQ(Must(read->Read(buf, sizeof buf)), 1u);
  Result<void> closed = read->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "Failed to close " + JobDir(job) + "/solution.b.zst" + failed);
  // The second Close reports success, not the old error: the descriptor is given up by the first
  // one even when that fails, and closing its number again could hit a file opened since.
  EXPECT_TRUE(read->Close().has_value());  // closed once only
  {
    testing::LogCapture log;
    // Drops the reader without a Close. Nobody is left to take the error then, so the server's log
    // is the only place where it can show.
    Must(tm->SolutionReader(id, "application/x-zelvik-b+zstd")).reset();
    EXPECT_THAT(log.Text(), HasSubstr("Failed to close " + JobDir(job) + "/solution.b.zst"));
  }

  closer->FailFor("solver.log");
  StringSink out;
  // The text is delivered before the close fails, so the caller gets both the full output and an
  // error.
  Result<std::int64_t> n = tm->LogFrom(id, 0, out, [](std::int64_t) {});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "Failed to close " + JobDir(job) + "/solver.log" + failed);
  EXPECT_EQ(out.data(), "line\n");
}

TEST_P(ConversationTest, UploadAndStartMessages) {
  config_.Tasks.SolverThreadLimit = 4;
  config_.Tasks.ItemLimit = 7;
  std::string data, start;
  // The script runs on another thread and fills data and start by reference; they are read only
  // after SolveAndWait has returned.
  launcher_->SetScript([&](SolverSide& s) {
    start = s.Accept();
    data = s.data;
    s.Send("ok\n\nS");
  });
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, kProblem, "application/x-zelvik-lp+gzip").tid;
  ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value());
  // The content type given at submission is passed on as it stands and the bytes are not checked
  // against it: plain text labelled as gzip goes through unchanged.
  EXPECT_EQ(data, "data\ncontent-type:application/x-zelvik-lp+gzip\n\n"s + kProblem);
  // Nobody streams here, yet stats and log are asked for, because the server needs them itself:
  // the log for solver.log, the stats for its own figures. The thread limit of 4 comes from the
  // configuration above.
  EXPECT_EQ(start, "start\nthread-limit:4\ncallback:STATS\nstream:LOG\n\n");
  EXPECT_THAT(launcher_->programs, ElementsAre((root_ / "solver" / "zelvikpipe").string()));
  EXPECT_THAT(launcher_->last_args,
              ElementsAre("--limit-size", "1073741824", "--limit-items", "7"));
}

TEST_P(ConversationTest, StreamingSolveRelaysToTheClient) {
  struct Case {
    const char* name;
    CallbackFlags flags;
    testing::Script script;
    // The complete messages that the client must receive, in order. Anything extra fails the case,
    // such as a second final answer.
    std::vector<std::string> stream;
    Outcome want;
    const char* log;
  } cases[] = {
      {"log, relayed streams and final ok",
       CBFlag_LOG_STREAM | CBFlag_CB_VALUES,
       [](SolverSide& s) {
         s.Accept();
         s.Send("log\n\npart 1\n");
         s.Send("cbmap\ncb-info:time\n\n");
         // The server reads stats for itself, so they do not appear in the client's stream. The
         // "mystery" message below is dropped because its title is not one that Relayed lists.
         s.Send("stats\nmemusekb:1\ncpuloadpct:2\n\n");
         s.Send("cb-info\ntime:0.5\n\n");
         s.Send("msg\n\nmessage text");
         s.Send("mystery\n\nskipped");
         s.Send("log\n\npart 2\n");
         s.Send("ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_OK\n\nSOL");
       },
       {"log\n\npart 1\n", "cbmap\ncb-info:time\n\n", "cb-info\ntime:0.5\n\n",
        "msg\n\nmessage text", "log\n\npart 2\n", "ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_OK\n\nSOL"},
       {models::JobStateCompleted, "ZVX_RES_OK", "ZVX_RES_OK", "", true},
       "part 1\npart 2\n"},
      {"log not asked for",
       CBFlags_None,
       [](SolverSide& s) {
         s.Accept();
         // Without CBFlag_LOG_STREAM the log still reaches solver.log; just the copy to the client
         // is left out.
         s.Send("log\n\nonly in the file\n");
         s.Send("ok\n\nSOL");
       },
       {"ok\n\nSOL"},
       {models::JobStateCompleted, "ZVX_RES_OK", "ZVX_RES_OK", "", true},
       "only in the file\n"},
      {"final fail without res",
       CBFlag_LOG_STREAM,
       [](SolverSide& s) {
         s.Accept();
         // The client gets the header line unchanged but the text without its closing zero byte,
         // the same text as is recorded. Unlike in a plain solve, this "fail" is recorded with no
         // run time (fail_without_runtime).
         s.Send("fail\nwhy:unknown\n\ngave up\0"s);
       },
       {"fail\nwhy:unknown\n\ngave up"},
       {models::JobStateCompleted, "ZVX_RES_ERR_UNKNOWN", "", "gave up", false},
       ""},
      {"load failure",
       CBFlag_LOG_STREAM,
       [](SolverSide& s) {
         s.Greet();
         s.Next();
         s.Send("fail\nres:ZVX_RES_ERR_FORMAT\n\nunknown format");
       },
       {"fail\nres:ZVX_RES_ERR_FORMAT\n\nunknown format"},
       {models::JobStateCompleted, "ZVX_RES_ERR_FORMAT", "", "unknown format", false},
       ""},
      {"crash: the stream ends with the failure",
       CBFlag_LOG_STREAM,
       [](SolverSide& s) {
         s.Accept();
         s.Send("log\n\nbefore\n");
         // The solver sent no final answer, so the server writes the closing "fail" itself, with
         // the same code and text as in the job record.
         s.exit.signal = SIGSEGV;
       },
       {"log\n\nbefore\n",
        "fail\nres:ZVX_RES_ERR_SOLVER_PROCESS\n\nThe solver process was killed by signal 11 "
        "(SIGSEGV) before its final answer"},
       {models::JobStateFailed, kResSolverProcess, "",
        "The solver process was killed by signal 11 (SIGSEGV) before its final answer", false},
       "before\n"},
  };
  testing::LogCapture log;
  auto tm = Manager();
  for (Case& c : cases) {
    launcher_->SetScript(c.script);
    std::uint64_t id = SubmitText(*tm, kProblem).tid;
    StringSink client;
    ASSERT_TRUE(tm->SolveWithCallbacks(id, client, c.flags, "10.1.0").has_value()) << c.name;
    EXPECT_THAT(Messages(client.data()), ElementsAreArray(c.stream)) << c.name;
    models::Job job = Reload(id);
    ExpectOutcome(job, c.want, c.name, log);
    EXPECT_EQ(ReadFile(JobDir(job) + "/solver.log"), c.log) << c.name;
  }
}

// The relayed message that the solver's end cut off is ended, so that the failure arrives as a
// message of its own.
TEST_P(ConversationTest, OutputEndingInsideARelayedMessage) {
  // The first two bytes give the frame's length: 0x7fff is 32767, which is 5 bytes of "log\n\n"
  // plus 32762 of text. The server has therefore begun to relay the message when the output ends
  // inside the second frame.
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    // A full first frame of a log message, then the header of a second that never comes.
    s.Raw("\x7f\xff"s + "log\n\n" + std::string(32762, 'x') + "\x00\x10"s);
  });
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, kProblem).tid;
  StringSink client;
  ASSERT_TRUE(tm->SolveWithCallbacks(id, client, CBFlag_LOG_STREAM, "10.1.0").has_value());
  std::vector<std::string> messages = Messages(client.data());
  // Were the cut-off message left open, the failure would run on as more log text and the client
  // would see one message instead of two.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("log\n\nxxxx"));
  EXPECT_EQ(messages[1], "fail\nres:ZVX_RES_ERR_SOLVER_PROCESS\n\n"s + kExited0);
}

TEST_P(ConversationTest, ClientThatGoesAwayFailsTheJob) {
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.Send("log\n\nfirst\n");
    s.Send("log\n\nsecond\n");
    // The solver does its part to the end, but a failed write to the client is an error of the
    // server's side and ends the run.
    s.Send("ok\n\nSOL");
  });
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, kProblem).tid;
  StringSink client;
  client.FailFrom(1);
  ASSERT_TRUE(tm->SolveWithCallbacks(id, client, CBFlag_LOG_STREAM, "10.1.0").has_value());
  models::Job job = Reload(id);
  EXPECT_EQ(job.State, models::JobStateFailed);
  EXPECT_EQ(job.Response, kResServerIo);
  // failureOf returns errors of the server's side before it looks at the process, so the message
  // says nothing of how the solver ended.
  EXPECT_EQ(job.Message, "The streaming client went away: broken pipe");
}

TEST_P(ConversationTest, HardTimeoutKillsTheSolver) {
  // The limit applies to every job of the manager and must be set before Manager() builds it.
  config_.Tasks.SolveTimeout = 1s;
  struct Case {
    const char* name;
    testing::Script script;
    Outcome want;
  } cases[] = {
      {"silent after start",
       [](SolverSide& s) {
         s.Accept();
         // The solver neither answers nor exits, so the run ends only by being killed. failureOf
         // checks for the time limit first, so the closed output that follows the kill is not
         // reported as a crash.
         s.Hang();
       },
       {models::JobStateFailed, kResHardTimeout, "", "Hard solver server timeout was reached",
        true}},
      {"no greeting",
       [](SolverSide& s) { s.Hang(); },
       {models::JobStateFailed, kResHardTimeout, "", "Hard solver server timeout was reached",
        true}},
  };
  testing::LogCapture log;
  auto tm = Manager();
  for (Case& c : cases) {
    launcher_->SetScript(c.script);
    std::uint64_t id = SubmitText(*tm, kProblem).tid;
    ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value()) << c.name;
    models::Job job = Reload(id);
    ExpectOutcome(job, c.want, c.name, log);
    // The recorded time is the limit itself, 1 s in nanoseconds, not the measured time, which
    // would include the grace period before the kill.
    EXPECT_EQ(job.RuntimeNS, 1'000'000'000) << c.name;
  }
}

TEST_P(ConversationTest, MissingSolverVersionFailsTheJob) {
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, kProblem).tid;
  ASSERT_TRUE(tm->SolveAndWait(id, 0s, "9.9.9").has_value());
  models::Job job = Reload(id);
  EXPECT_EQ(job.State, models::JobStateFailed);
  EXPECT_EQ(job.Response, kResSolverProcess);
  EXPECT_EQ(job.Message, "Solver version 9.9.9 is not installed on the server");
  // The version is looked up before anything is launched, so the job fails without a process
  // having been started.
  EXPECT_TRUE(launcher_->programs.empty());
}

// Tests written with TEST_P run only for a suite that is instantiated, so a new fixture in this
// style needs such a line of its own.
ORVANE_TASKMAN_TEST_SUITE(ConversationTest);

}  // namespace
}  // namespace orvane::taskman
