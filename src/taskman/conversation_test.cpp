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
using testing::Messages;
using testing::Must;
using testing::ScriptedLauncher;
using testing::SolverSide;
using testing::StringSink;

constexpr char kProblem[] = "Maximize\n obj: x\nBounds\n x <= 1\nEnd\n";

struct Outcome {
  models::JobState state;
  const char* response;
  const char* termination;
  const char* message;
  bool runtime_positive;
};

class ConversationTest : public testing::TaskmanTest {
 protected:
  void SetUp() override {
    TaskmanTest::SetUp();
    launcher_ = std::make_shared<ScriptedLauncher>();
  }

  std::unique_ptr<TaskManager> Manager() {
    auto tm = std::make_unique<TaskManager>(config_, launcher_);
    EXPECT_TRUE(tm->StartServing().has_value());
    return tm;
  }

  void ExpectOutcome(const models::Job& job, const Outcome& want, const std::string& label) {
    EXPECT_EQ(job.State, want.state) << label;
    EXPECT_EQ(job.Response, want.response) << label;
    EXPECT_EQ(job.TerminationCode, want.termination) << label;
    EXPECT_EQ(job.Message, want.message) << label;
    EXPECT_EQ(job.RuntimeNS > 0, want.runtime_positive) << label << ": " << job.RuntimeNS;
  }

  std::shared_ptr<ScriptedLauncher> launcher_;
};

TEST_P(ConversationTest, PlainSolveOutcomes) {
  struct Case {
    const char* name;
    testing::Script script;
    Outcome want;
    std::optional<std::string> solution;  // nullopt: no solution file
    const char* log;
  } cases[] = {
      {"final ok with codes",
       [](SolverSide& s) {
         s.Accept();
         s.Send("log\n\nline 1\n");
         s.Send("stats\nmemusekb:2048\ncpuloadpct:90\n\n");
         s.Send("log\n\nline 2\n");
         s.Send("ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_TRM_STOPPED\n\nSOLUTION\0BYTES"s);
       },
       {models::JobStateCompleted, "ZVX_RES_OK", "ZVX_RES_TRM_STOPPED", "", true},
       "SOLUTION\0BYTES"s,
       "line 1\nline 2\n"},
      {"final ok without codes, CRLF header lines",
       [](SolverSide& s) {
         s.Accept();
         s.Send("ok\r\nextra:1\r\n\r\nS");
       },
       {models::JobStateCompleted, "ZVX_RES_OK", "ZVX_RES_OK", "", true},
       "S",
       ""},
      {"final fail without res, text ending in a zero byte",
       [](SolverSide& s) {
         s.Accept();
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
       },
       {models::JobStateFailed, "", "", "", false},
       std::nullopt,
       ""},
      {"output ends before the final message",
       [](SolverSide& s) {
         s.Accept();
         s.Send("log\n\nabout to crash\n");
       },
       {models::JobStateFailed, "", "", "", false},
       std::nullopt,
       "about to crash\n"},
      {"output ends in the middle of a message",
       [](SolverSide& s) {
         s.Accept();
         s.Raw("\x00\x10ok\n");  // a frame promising 16 bytes, then nothing
       },
       {models::JobStateFailed, "", "", "", false},
       std::nullopt,
       ""},
      {"no greeting",
       [](SolverSide&) {},
       {models::JobStateFailed, "", "", "", false},
       std::nullopt,
       nullptr},
      {"short greeting",
       [](SolverSide& s) { s.Raw("rea"); },
       {models::JobStateFailed, "", "", "", false},
       std::nullopt,
       nullptr},
  };
  auto tm = Manager();
  for (Case& c : cases) {
    launcher_->SetScript(c.script);
    std::uint64_t id = SubmitText(*tm, kProblem).tid;
    ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value()) << c.name;
    models::Job job = Reload(id);
    ExpectOutcome(job, c.want, c.name);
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
  EXPECT_EQ(tm->GetStats().cpuloadpct, 0);
}

TEST_P(ConversationTest, UploadAndStartMessages) {
  config_.Tasks.SolverThreadLimit = 4;
  config_.Tasks.ItemLimit = 7;
  std::string data, start;
  launcher_->SetScript([&](SolverSide& s) {
    start = s.Accept();
    data = s.data;
    s.Send("ok\n\nS");
  });
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, kProblem, "application/x-zelvik-lp+gzip").tid;
  ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value());
  EXPECT_EQ(data, "data\ncontent-type:application/x-zelvik-lp+gzip\n\n"s + kProblem);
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
         s.Send("fail\nwhy:unknown\n\ngave up\0"s);
       },
       {"fail\nwhy:unknown\ngave up"},
       {models::JobStateCompleted, "", "", "gave up", false},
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
  };
  auto tm = Manager();
  for (Case& c : cases) {
    launcher_->SetScript(c.script);
    std::uint64_t id = SubmitText(*tm, kProblem).tid;
    StringSink client;
    ASSERT_TRUE(tm->SolveWithCallbacks(id, client, c.flags, "10.1.0").has_value()) << c.name;
    EXPECT_THAT(Messages(client.data()), ElementsAreArray(c.stream)) << c.name;
    models::Job job = Reload(id);
    ExpectOutcome(job, c.want, c.name);
    EXPECT_EQ(ReadFile(JobDir(job) + "/solver.log"), c.log) << c.name;
  }
}

TEST_P(ConversationTest, ClientThatGoesAwayFailsTheJob) {
  launcher_->SetScript([](SolverSide& s) {
    s.Accept();
    s.Send("log\n\nfirst\n");
    s.Send("log\n\nsecond\n");
    s.Send("ok\n\nSOL");
  });
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, kProblem).tid;
  StringSink client;
  client.FailFrom(1);
  ASSERT_TRUE(tm->SolveWithCallbacks(id, client, CBFlag_LOG_STREAM, "10.1.0").has_value());
  EXPECT_EQ(Reload(id).State, models::JobStateFailed);
}

TEST_P(ConversationTest, HardTimeoutKillsTheSolver) {
  config_.Tasks.SolveTimeout = 1s;
  struct Case {
    const char* name;
    testing::Script script;
    Outcome want;
  } cases[] = {
      {"silent after start",
       [](SolverSide& s) {
         s.Accept();
         s.Hang();
       },
       {models::JobStateCompleted, "ZVX_RES_ERR_SERVER_HARD_TIMEOUT", "",
        "Hard solver server timeout was reached", true}},
      {"no greeting", [](SolverSide& s) { s.Hang(); }, {models::JobStateFailed, "", "", "", false}},
  };
  auto tm = Manager();
  for (Case& c : cases) {
    launcher_->SetScript(c.script);
    std::uint64_t id = SubmitText(*tm, kProblem).tid;
    ASSERT_TRUE(tm->SolveAndWait(id, 0s, "10.1.0").has_value()) << c.name;
    models::Job job = Reload(id);
    ExpectOutcome(job, c.want, c.name);
    if (c.want.runtime_positive) {
      EXPECT_EQ(job.RuntimeNS, 1'000'000'000) << c.name;
    }
  }
}

TEST_P(ConversationTest, MissingSolverVersionFailsTheJob) {
  auto tm = Manager();
  std::uint64_t id = SubmitText(*tm, kProblem).tid;
  ASSERT_TRUE(tm->SolveAndWait(id, 0s, "9.9.9").has_value());
  EXPECT_EQ(Reload(id).State, models::JobStateFailed);
  EXPECT_TRUE(launcher_->programs.empty());
}

ORVANE_TASKMAN_TEST_SUITE(ConversationTest);

}  // namespace
}  // namespace orvane::taskman
