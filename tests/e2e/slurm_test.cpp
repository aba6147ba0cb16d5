// The server with the Slurm launcher against the real single-machine cluster of
// scripts/start-test-slurm (ORVANE_TEST_SLURM_CONF, ORVANE_TEST_SRUN, ORVANE_TEST_SCANCEL):
// solves run as job steps, and every way a step can end early (a break, the hard time limit, a
// refused, waiting or cancelled step) ends its job with a clear outcome, never left active.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "database/models/job_model.h"
#include "http_client.h"
#include "problems.h"
#include "run.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Polls until pred holds; false after a generous bound (a fault must fail, not hang).
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

models::Job JobByToken(const ServerProcess& server, const std::string& token) {
  ServerDatabase db(server.db_path());
  models::JobQueryAttributes q;
  auto code = database::UUID::Parse(token);
  if (!code) throw std::runtime_error("bad token " + token);
  q.Code = *code;
  q.AttrBits = models::JobQueryAttrCode;
  auto job = models::FindJob(db.conn(), q);
  if (!job) throw std::runtime_error(job.error().text());
  return *job;
}

// The steps of a partition that the controller still knows.
std::string StepsIn(const std::string& partition) {
  RunResult out = RunProgram({Env("ORVANE_TEST_SQUEUE"), "-h", "-p", partition, "-o", "%j %T"});
  return out.out + out.err;
}

class Slurm : public testing::Test {
 protected:
  void SetUp() override {
    if (Env("ORVANE_TEST_SLURM_CONF").empty()) {
      GTEST_SKIP()
          << "ORVANE_TEST_SLURM_CONF is not set: no test cluster (scripts/start-test-slurm)";
    }
    // srun, scancel and squeue find the cluster through it; the server inherits it.
    ::setenv("SLURM_CONF", Env("ORVANE_TEST_SLURM_CONF").c_str(), 1);
  }

  static std::unique_ptr<ServerProcess> Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--unsafe",
                                     "--enable-user-api",
                                     "--enable-anonymous-submit",
                                     "Tasks.Launcher=slurm",
                                     "Tasks.NumWorkers=2",
                                     "Slurm.Srun=" + Env("ORVANE_TEST_SRUN"),
                                     "Slurm.Scancel=" + Env("ORVANE_TEST_SCANCEL")};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServerProcess>(args);
  }

  static std::string Submit(const ServerProcess& server, const std::string& body,
                            const std::string& type) {
    HttpResponse r = server.Send({"POST", "/api/v1/submit", {{"Content-Type", type}}, body});
    EXPECT_EQ(r.status, 200) << server.Output();
    return r.body;
  }

  // Waits for the job's outcome through the solution route (204 while it runs).
  static HttpResponse Outcome(const ServerProcess& server, const std::string& token) {
    HttpResponse sol;
    Eventually([&] {
      sol = server.Send({"GET", "/api/v1/solution?token=" + token, {{"Accept", "text/plain"}}, ""});
      return sol.status != 204;
    });
    return sol;
  }

  static void ExpectNotActive(const ServerProcess& server, const std::string& token) {
    models::Job job = JobByToken(server, token);
    EXPECT_TRUE(job.State == models::JobStateCompleted || job.State == models::JobStateFailed)
        << "state " << static_cast<int>(job.State);
  }
};

TEST_F(Slurm, SolvesAsAStepWithSolutionLogAndTheClustersVersion) {
  auto server = Start({});
  HttpResponse version =
      server->Send({"GET", "/api/v1/version", {{"Accept", "application/json"}}, ""});
  EXPECT_THAT(version.body, HasSubstr(ZELVIK_VERSION));

  // An LP and a MIP with known optima; the MIP's log runs to many messages.
  const struct {
    const char* file;
    const char* type;
    const char* objective;
  } cases[] = {
      {"netlib/afiro.mps", "application/x-zelvik-mps", "Objective:   -464.7531429"},
      {"miplib/p0033.mps", "application/x-zelvik-mps", "Objective:   3089"},
  };
  for (const auto& c : cases) {
    const std::string token = Submit(*server, TestData(c.file), c.type);
    HttpResponse sol =
        server->Send({"GET", "/api/v1/solve?token=" + token, {{"Accept", "text/plain"}}, ""});
    ASSERT_EQ(sol.status, 200) << c.file << "\n" << sol.body << server->Output();
    EXPECT_EQ(sol.Header("X-Zelvik-Res-Code"), "ZVX_RES_OK") << c.file;
    EXPECT_THAT(sol.body, HasSubstr(c.objective)) << c.file;
    HttpResponse log = server->Send({"GET", "/api/v1/log?token=" + token, {}, ""});
    EXPECT_EQ(log.status, 200);
    EXPECT_FALSE(log.body.empty()) << c.file;
    ExpectNotActive(*server, token);
  }
}

TEST_F(Slurm, BreakEndsAHardMipWithItsBestSolution) {
  auto server = Start({"Tasks.SolveTimeout=0s"});
  const std::string token = Submit(*server, MarketSplit(6, 50, 7), "application/x-zelvik-lp");
  ASSERT_EQ(server->Send({"GET", "/api/v1/solve-background?token=" + token, {}, ""}).status, 204);
  ASSERT_TRUE(Eventually([&] {
    return !server->Send({"GET", "/api/v1/log?token=" + token, {}, ""}).body.empty();
  })) << server->Output();
  EXPECT_EQ(server->Send({"GET", "/api/v1/break?token=" + token, {}, ""}).status, 204);
  HttpResponse sol = Outcome(*server, token);
  ASSERT_EQ(sol.status, 200) << sol.body;
  EXPECT_EQ(sol.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");
  ExpectNotActive(*server, token);
}

// A solver that ignores "stop" (the fake's "hang") is ended with its step when the hard limit's
// grace is over.
TEST_F(Slurm, HardTimeoutEndsTheStep) {
  auto server = Start({"-M", FAKE_ZELVIK_BIN_DIR, "Tasks.SolveTimeout=1s",
                       "Tasks.HardTimeoutGrace=1s", "Slurm.Partition=orvlimit"});
  HttpRequest r{"POST",
                "/api/v1/submit+solve",
                {{"Content-Type", "application/x-zelvik-lp"},
                 {"X-Zelvik-Request-Ver", FAKE_ZELVIK_VERSION},
                 {"Accept", "text/plain"}},
                "send ok\nawait start\nsend log -- started\nhang\n"};
  const auto began = Clock::now();
  HttpResponse sol = server->Send(r);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(sol.status, 500) << sol.body << server->Output();
  EXPECT_THAT(sol.body, HasSubstr("Hard solver server timeout was reached"));
  EXPECT_TRUE(Eventually([] { return StepsIn("orvlimit").empty(); })) << StepsIn("orvlimit");
}

// Steps that never run their solver: the job fails with the cluster's reason.
TEST_F(Slurm, StepsThatDoNotStartFailTheirJob) {
  const struct {
    const char* name;
    std::vector<std::string> settings;
    const char* message;
  } cases[] = {
      {"refused", {"Slurm.Partition=nosuch"}, "invalid partition"},
      {"waits past the start timeout",
       {"Slurm.Partition=orvdown", "Slurm.StartTimeout=2s"},
       "did not start within 2s"},
  };
  for (const auto& c : cases) {
    auto server = Start(c.settings);
    const std::string token =
        Submit(*server, TestData("netlib/afiro.mps"), "application/x-zelvik-mps");
    HttpResponse sol =
        server->Send({"GET", "/api/v1/solve?token=" + token, {{"Accept", "text/plain"}}, ""});
    EXPECT_EQ(sol.status, 500) << c.name << ": " << sol.body;
    EXPECT_THAT(sol.body, HasSubstr(c.message)) << c.name;
    models::Job job = JobByToken(*server, token);
    EXPECT_EQ(job.State, models::JobStateFailed) << c.name;
    EXPECT_THAT(job.Message, HasSubstr(c.message)) << c.name;
  }
  EXPECT_TRUE(Eventually([] { return StepsIn("orvdown").empty(); })) << StepsIn("orvdown");
}

// A break while the step waits for its resources ends the job at once as one that was stopped
// before it ran, and the waiting allocation with it.
TEST_F(Slurm, BreakWhileTheStepWaitsEndsTheJob) {
  auto server = Start({"Slurm.Partition=orvdown", "Slurm.StartTimeout=5m"});
  const std::string token =
      Submit(*server, TestData("netlib/afiro.mps"), "application/x-zelvik-mps");
  ASSERT_EQ(server->Send({"GET", "/api/v1/solve-background?token=" + token, {}, ""}).status, 204);
  // Running: its step has been started and waits (the worker holds the job while it starts it).
  ASSERT_TRUE(
      Eventually([&] { return JobByToken(*server, token).State == models::JobStateRunning; }));
  const auto began = Clock::now();
  EXPECT_EQ(server->Send({"GET", "/api/v1/break?token=" + token, {}, ""}).status, 204);
  HttpResponse sol = Outcome(*server, token);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(sol.status, 200);
  EXPECT_EQ(sol.body, "The job was stopped before it started");
  EXPECT_EQ(sol.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");
  EXPECT_EQ(JobByToken(*server, token).State, models::JobStateCompleted);
  EXPECT_TRUE(Eventually([] { return StepsIn("orvdown").empty(); })) << StepsIn("orvdown");
}

// A step that Slurm cancels under a running solve (as when its node is lost) fails the job
// with srun's account of it.
TEST_F(Slurm, CancelledStepFailsTheJob) {
  auto server = Start({"Tasks.SolveTimeout=0s", "Slurm.Partition=orvaux"});
  const std::string token = Submit(*server, MarketSplit(6, 50, 7), "application/x-zelvik-lp");
  ASSERT_EQ(server->Send({"GET", "/api/v1/solve-background?token=" + token, {}, ""}).status, 204);
  ASSERT_TRUE(Eventually([&] {
    return !server->Send({"GET", "/api/v1/log?token=" + token, {}, ""}).body.empty();
  })) << server->Output();
  RunResult cancelled = RunProgram({Env("ORVANE_TEST_SCANCEL"), "-p", "orvaux"});
  ASSERT_EQ(cancelled.status, 0) << cancelled.err;
  HttpResponse sol = Outcome(*server, token);
  EXPECT_EQ(sol.status, 500) << sol.body;
  EXPECT_THAT(sol.body, HasSubstr("The solver process"));
  // srun's own words vary with the moment the cancel reaches it ("… CANCELLED …", or "Job step
  // aborted … Terminated" when its task is signalled first): what counts is that they are there.
  EXPECT_THAT(sol.body, HasSubstr("srun: "));
  ExpectNotActive(*server, token);
}

}  // namespace
}  // namespace orvane::e2e
