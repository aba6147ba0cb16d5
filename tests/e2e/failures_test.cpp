// Jobs that end without the solver's answer, a full queue and stopping the server, against the
// server binary over real sockets: failed jobs carry a reason on every route, a refused solve
// keeps nothing half-done, and a stop is prompt and loses no solution that was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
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
using testing::StartsWith;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kFake[] = FAKE_ZELVIK_VERSION;

// The server's job records, read from its SQLite file while it runs.
class Jobs {
 public:
  explicit Jobs(const std::string& db_path) : db_(db_path) {}

  models::Job ByToken(const std::string& token) {
    models::JobQueryAttributes q;
    auto code = database::UUID::Parse(token);
    if (!code) throw std::runtime_error("bad token " + token);
    q.Code = *code;
    q.AttrBits = models::JobQueryAttrCode;
    auto job = models::FindJob(db_.conn(), q);
    if (!job) throw std::runtime_error(job.error().text());
    return *job;
  }

 private:
  ServerDatabase db_;
};

HttpRequest Upload(const std::string& target, const std::string& body, const std::string& version,
                   std::vector<std::pair<std::string, std::string>> more = {}) {
  HttpRequest r{"POST", target, {{"Content-Type", "application/x-zelvik-lp"}}, body};
  r.headers.emplace_back("X-Zelvik-Request-Ver", version);
  r.headers.insert(r.headers.end(), more.begin(), more.end());
  return r;
}

// Polls until pred holds; false after a generous bound (a fault must fail, not hang).
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

bool LogStarted(const ServerProcess& server, const std::string& token) {
  std::error_code ec;
  return fs::file_size(server.dir() / "tasks" / token / "solver.log", ec) > 0 && !ec;
}

// The solver processes the server started (the one of a job and the one kept ready).
std::vector<pid_t> SolverChildren(pid_t server) {
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (ppid == server && comm == "(zelvikpipe)") pids.push_back(std::stoi(pid));
  }
  return pids;
}

// Whether a process has ended: a zombie waiting to be reaped, or reaped.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  if (!(stat >> id >> comm >> state)) return true;
  return state == "Z" || state == "X";
}

// Everything a client sees of a failed job: the waiting solve, the solution route (GET and
// HEAD), the log route's state, the command-line client, the stream's last message, and the
// server's log.
class FailureKinds : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess({"-M", FAKE_ZELVIK_BIN_DIR, "Tasks.NumWorkers=2"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static HttpResponse Call(const HttpRequest& r) { return server_->Send(r); }
  static std::string Submit(const std::string& script) {
    HttpResponse r = Call(Upload("/api/v1/submit", script, kFake));
    EXPECT_EQ(r.status, 200) << server_->Output();
    return r.body;
  }
  static ServerProcess* server_;
};
ServerProcess* FailureKinds::server_ = nullptr;

TEST_F(FailureKinds, EveryRouteReportsTheFailure) {
  const struct {
    const char* name;
    const char* script;  // the fake solver's script, uploaded as the problem
    const char* full;    // a job file that is written to a full disk (/dev/full)
    const char* response;
    const char* message;
  } cases[] = {
      {"crash by a signal", "send ok\nawait start\nsend log -- \"partial\\n\"\ncrash\n", nullptr,
       "ZVX_RES_ERR_SOLVER_PROCESS",
       "The solver process was killed by signal 11 (SIGSEGV) before its final answer"},
      {"killed", "send ok\nawait start\nkill 9\n", nullptr, "ZVX_RES_ERR_SOLVER_PROCESS",
       "The solver process was killed by signal 9 (SIGKILL) before its final answer"},
      {"exit status", "send ok\nawait start\nexit 3\n", nullptr, "ZVX_RES_ERR_SOLVER_PROCESS",
       "The solver process exited with status 3 before its final answer"},
      {"log on a full disk", "send ok\nawait start\nsend log -- x\nhang\n", "solver.log",
       "ZVX_RES_ERR_SERVER_IO", "Failed to write the solver log: write: No space left on device"},
      {"solution on a full disk", "send ok\nawait start\nsend ok -- S\nhang\n", "solution.b.zst",
       "ZVX_RES_ERR_SERVER_IO", "Failed to store the solution: write: No space left on device"},
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plant = [&](const std::string& token) {
      if (c.full != nullptr) {
        fs::create_symlink("/dev/full", server_->dir() / "tasks" / token / c.full);
      }
    };
    const std::string token = Submit(c.script);
    ASSERT_EQ(token.size(), 36u);
    plant(token);

    HttpResponse solved = Call({"GET", "/api/v1/solve?token=" + token, {}, ""});
    // /dev/full reads as endless zeros: the log route would never end.
    if (c.full != nullptr) fs::remove(server_->dir() / "tasks" / token / c.full);
    EXPECT_EQ(solved.status, 500);
    EXPECT_EQ(solved.Header("X-Zelvik-Res-Code"), c.response);
    EXPECT_EQ(solved.Header("X-Zelvik-Token"), token);
    EXPECT_THAT(solved.Header("Content-Type"), StartsWith("text/plain"));
    EXPECT_EQ(solved.body, c.message);

    // Pollers see a finished job, never "not yet" (204).
    HttpResponse solution =
        Call({"GET", "/api/v1/solution?token=" + token, {{"Accept", "text/plain"}}, ""});
    EXPECT_EQ(solution.status, 500);
    EXPECT_EQ(solution.Header("X-Zelvik-Res-Code"), c.response);
    EXPECT_EQ(solution.body, c.message);
    HttpResponse head = Call({"HEAD", "/api/v1/solution?token=" + token, {}, ""});
    EXPECT_EQ(head.status, 500);
    EXPECT_EQ(head.Header("X-Zelvik-Res-Code"), c.response);
    EXPECT_EQ(Call({"GET", "/api/v1/log?token=" + token, {}, ""}).Header("X-Zelvik-Job-State"),
              "done");

    RunResult client = RunProgram({CLIENT_BIN, "-s", url, "solution", token});
    EXPECT_EQ(client.status, 1);
    EXPECT_THAT(client.err, HasSubstr(std::string("orvane-client: the job failed (") + c.response +
                                      "): " + c.message));

    EXPECT_TRUE(std::regex_search(
        server_->Output(),
        std::regex(std::string("Job [0-9]+ failed \\(") + c.response +
                   "\\): " + std::regex_replace(c.message, std::regex(R"([()])"), R"(\$&)"))))
        << server_->Output();

    // A streaming solve ends with the failure as its last message.
    const std::string streamed = Submit(c.script);
    plant(streamed);
    HttpResponse stream =
        Call({"GET",
              "/api/v1/solve?token=" + streamed,
              {{"Accept", "application/x-zelvik-multiplex"}, {"X-Zelvik-Stream", "LOG"}},
              ""});
    EXPECT_EQ(stream.status, 200);
    std::vector<std::string> messages = Messages(stream.body);
    ASSERT_FALSE(messages.empty());
    if (c.full != nullptr && std::string(c.full) == "solution.b.zst") {
      // The whole solution reached the client; the server could not keep it.
      ASSERT_GE(messages.size(), 2u);
      EXPECT_THAT(messages[messages.size() - 2], StartsWith("ok\n"));
    }
    EXPECT_EQ(messages.back(), std::string("fail\nres:") + c.response + "\n\n" + c.message);
  }
}

// The bundled solver killed from outside in the middle of a long solve.
TEST_F(FailureKinds, BundledSolverKilled) {
  HttpResponse submitted = Call(Upload("/api/v1/submit", MarketSplit(6, 50, 11), ZELVIK_VERSION));
  ASSERT_EQ(submitted.status, 200);
  const std::string token = submitted.body;
  ASSERT_EQ(Call({"GET", "/api/v1/solve-background?token=" + token, {}, ""}).status, 204);
  ASSERT_TRUE(Eventually([&] { return LogStarted(*server_, token); }));
  std::vector<pid_t> solvers = SolverChildren(server_->pid());
  ASSERT_FALSE(solvers.empty());
  for (pid_t pid : solvers) ::kill(pid, SIGKILL);
  // A kill only starts the end: until the spare process has ended, the server cannot tell that
  // it is gone and may hand it to the next job.
  ASSERT_TRUE(Eventually([&] { return std::all_of(solvers.begin(), solvers.end(), Ended); }));

  HttpResponse solution;
  ASSERT_TRUE(Eventually([&] {
    solution = Call({"GET", "/api/v1/solution?token=" + token, {}, ""});
    return solution.status != 204;
  }));
  EXPECT_EQ(solution.status, 500);
  EXPECT_EQ(solution.Header("X-Zelvik-Res-Code"), "ZVX_RES_ERR_SOLVER_PROCESS");
  EXPECT_EQ(solution.body,
            "The solver process was killed by signal 9 (SIGKILL) before its final answer");
  // The server solves the next problem as usual.
  HttpResponse next = Call(Upload("/api/v1/submit+solve", TestData("own/own_mip.lp"),
                                  ZELVIK_VERSION, {{"Accept", "text/plain"}}));
  EXPECT_EQ(next.status, 200);
  EXPECT_THAT(next.body, HasSubstr("Objective:   -6"));
}

// A full queue refuses with 503 and Retry-After on every solve route; the refused job stays
// unsolved (not active) and its token, given with the refusal, solves it later.
TEST(FullQueue, RefusesWithRetryAfterAndKeepsTheJobUnsolved) {
  ServerProcess server({"-M", FAKE_ZELVIK_BIN_DIR, "Tasks.NumWorkers=1", "Tasks.QueueCapacity=1"});
  const std::string held =
      "send ok\nawait start\nawait stop\nsend ok res:ZVX_RES_OK trm:ZVX_RES_TRM_STOPPED -- S\n";
  auto submit = [&](const std::string& script) {
    HttpResponse r = server.Send(Upload("/api/v1/submit", script, kFake));
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  const std::string running = submit(held), queued = submit(held);
  ASSERT_EQ(server.Send({"GET", "/api/v1/solve-background?token=" + running, {}, ""}).status, 204);
  ASSERT_TRUE(Eventually(
      [&] { return Jobs(server.db_path()).ByToken(running).State == models::JobStateRunning; }));
  ASSERT_EQ(server.Send({"GET", "/api/v1/solve-background?token=" + queued, {}, ""}).status, 204);

  const std::string quick = "send ok\nawait start\nsend ok res:ZVX_RES_OK -- S\n";
  const std::string waiting = submit(quick);
  struct Case {
    const char* name;
    HttpRequest request;
  } cases[] = {
      {"submit+solve", Upload("/api/v1/submit+solve", quick, kFake)},
      {"streaming submit+solve", Upload("/api/v1/submit+solve", quick, kFake,
                                        {{"Accept", "application/x-zelvik-multiplex"}})},
      {"solve", {"GET", "/api/v1/solve?token=" + waiting, {}, ""}},
      {"solve-background", {"GET", "/api/v1/solve-background?token=" + waiting, {}, ""}},
  };
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = server.Send(c.request);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("Retry-After"), "5");
    EXPECT_EQ(r.body, "");
    std::string token = c.request.method == "POST" ? r.Header("X-Zelvik-Token") : waiting;
    ASSERT_EQ(token.size(), 36u);
    kept.push_back(token);
  }
  {
    Jobs jobs(server.db_path());
    for (const std::string& token : kept) {
      EXPECT_EQ(jobs.ByToken(token).State, models::JobStateInitial) << token;
    }
    EXPECT_EQ(jobs.ByToken(running).State, models::JobStateRunning);
    EXPECT_EQ(jobs.ByToken(queued).State, models::JobStateEnqueued);
  }

  // Once the queue has room, a kept job is solved by its token without another upload.
  for (const std::string& token : {running, queued}) {
    // Each is broken once it runs, so that its solver ends it (a queued one would end unrun).
    ASSERT_TRUE(Eventually(
        [&] { return Jobs(server.db_path()).ByToken(token).State == models::JobStateRunning; }));
    EXPECT_EQ(server.Send({"GET", "/api/v1/break?token=" + token, {}, ""}).status, 204);
    ASSERT_TRUE(Eventually(
        [&] { return Jobs(server.db_path()).ByToken(token).State == models::JobStateCompleted; }));
  }
  HttpResponse later = server.Send({"GET", "/api/v1/solve?token=" + kept.front(), {}, ""});
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.Header("X-Zelvik-Res-Code"), "ZVX_RES_OK");
}

// With the only worker busy, a break or a stop of a queued job ends it at once without running
// it: the waiting solve, the streaming client and the client that polls are answered, as are the
// status routes, and its place in the full queue is free. The running job goes on until it gets
// one itself, and ends with its best solution.
TEST(BreakAndStop, EndAQueuedJobAtOnceAndARunningOneWithItsBestSolution) {
  // Declared before the server: a server that never answers them is ended first, which ends
  // them, rather than the test waiting for them for ever.
  std::future<HttpResponse> waiting, streaming;
  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{
      "-M", FAKE_ZELVIK_BIN_DIR, "--unsafe", "--enable-user-api", "--enable-anonymous-submit",
      "Tasks.NumWorkers=1", "Tasks.QueueCapacity=3", "Tasks.SolveTimeout=0s"});
  HttpResponse login =
      server->Send({"POST",
                    "/api/v1/login",
                    {},
                    nlohmann::json({{"Username", "admin"}, {"Password", AdminPassword()}}).dump()});
  ASSERT_EQ(login.status, 200) << server->Output();
  const std::string cookie =
      login.Header("Set-Cookie").substr(0, login.Header("Set-Cookie").find(';'));
  auto submit = [&](const std::string& script) {
    HttpResponse r = server->Send(Upload("/api/v1/submit", script, kFake));
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  auto state = [&](const std::string& token) {
    return Jobs(server->db_path()).ByToken(token).State;
  };
  const struct {
    const char* name;
    std::function<HttpResponse(const std::string& token)> end;
  } routes[] = {
      {"break",
       [&](const std::string& token) {
         return server->Send({"GET", "/api/v1/break?token=" + token, {}, ""});
       }},
      {"stop",
       [&](const std::string& token) {
         return server->Send({"POST",
                              "/api/v1/job/stop",
                              {{"Cookie", cookie}},
                              nlohmann::json({{"Token", token}}).dump()});
       }},
  };
  // Runs until it is stopped.
  const std::string held =
      "send ok\nawait start\nawait stop\nsend ok res:ZVX_RES_OK trm:ZVX_RES_TRM_STOPPED -- BEST\n";
  const std::string quick = "send ok\nawait start\nsend ok res:ZVX_RES_OK -- S\n";
  constexpr char kStopped[] = "The job was stopped before it started";
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const std::string running = submit(held);
    ASSERT_EQ(server->Send({"GET", "/api/v1/solve-background?token=" + running, {}, ""}).status,
              204);
    ASSERT_TRUE(Eventually([&] { return state(running) == models::JobStateRunning; }));

    // Three queued jobs fill the queue: one waited for, one streamed, one polled for later.
    const std::string waited = submit(held), streamed = submit(held), polled = submit(held);
    const std::uint16_t port = server->port();
    waiting = std::async(std::launch::async, [port, waited] {
      return Send(port, {"GET", "/api/v1/solve?token=" + waited, {{"Accept", "text/plain"}}, ""});
    });
    streaming = std::async(std::launch::async, [port, streamed] {
      return Send(port, {"GET",
                         "/api/v1/solve?token=" + streamed,
                         {{"Accept", "application/x-zelvik-multiplex"}},
                         ""});
    });
    ASSERT_EQ(server->Send({"GET", "/api/v1/solve-background?token=" + polled, {}, ""}).status,
              204);
    ASSERT_TRUE(Eventually([&] {
      return state(waited) == models::JobStateEnqueued &&
             state(streamed) == models::JobStateEnqueued;
    }));
    const std::string later = submit(quick);
    ASSERT_EQ(server->Send({"GET", "/api/v1/solve-background?token=" + later, {}, ""}).status, 503);

    for (const std::string& token : {waited, streamed, polled}) {
      EXPECT_EQ(route.end(token).status, 204);
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(streaming.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    HttpResponse answer = waiting.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kStopped);
    EXPECT_EQ(answer.Header("X-Zelvik-Res-Code"), "ZVX_RES_ERR_UNKNOWN");
    EXPECT_EQ(answer.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");
    EXPECT_FALSE(answer.HasHeader("X-Zelvik-Process-Time"));
    std::vector<std::string> messages = Messages(streaming.get().body);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(),
              std::string("fail\nres:ZVX_RES_ERR_UNKNOWN\ntrm:ZVX_RES_TRM_STOPPED\n\n") + kStopped);
    for (const std::string& token : {waited, streamed, polled}) {
      SCOPED_TRACE(token);
      HttpResponse sol = server->Send({"GET", "/api/v1/solution?token=" + token, {}, ""});
      EXPECT_EQ(sol.status, 200);
      EXPECT_EQ(sol.body, kStopped);
      EXPECT_EQ(sol.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");
      EXPECT_EQ(
          server->Send({"GET", "/api/v1/log?token=" + token, {}, ""}).Header("X-Zelvik-Job-State"),
          "done");
      HttpResponse info = server->Send({"POST",
                                        "/api/v1/job/info",
                                        {{"Cookie", cookie}},
                                        nlohmann::json({{"Token", token}}).dump()});
      ASSERT_EQ(info.status, 200);
      nlohmann::json fields = nlohmann::json::parse(info.body);
      EXPECT_EQ(fields["Status"], "Completed");
      EXPECT_EQ(fields["ResCode"], "ZVX_RES_ERR_UNKNOWN");
      EXPECT_EQ(fields["TrmCode"], "ZVX_RES_TRM_STOPPED");
      EXPECT_EQ(fields["Duration"], 0);
      // Ending it again changes nothing.
      EXPECT_EQ(route.end(token).status, 204);
      EXPECT_EQ(server->Send({"GET", "/api/v1/solution?token=" + token, {}, ""}).body, kStopped);
    }
    // Their places are free; the running job was not touched.
    EXPECT_EQ(server->Send({"GET", "/api/v1/solve-background?token=" + later, {}, ""}).status, 204);
    EXPECT_EQ(state(running), models::JobStateRunning);

    EXPECT_EQ(route.end(running).status, 204);
    ASSERT_TRUE(Eventually([&] { return state(later) == models::JobStateCompleted; }));
    HttpResponse best = server->Send({"GET",
                                      "/api/v1/solution?token=" + running,
                                      {{"Accept", "application/x-zelvik-b+zstd"}},
                                      ""});
    EXPECT_EQ(best.status, 200);
    EXPECT_EQ(best.body, "BEST");
    EXPECT_EQ(best.Header("X-Zelvik-Res-Code"), "ZVX_RES_OK");
    EXPECT_EQ(best.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");
  }
}

// SIGTERM with solves running and queued: the waiters of queued jobs get "Server stopped" at
// once, a running solve keeps the best solution it found, a solver that does not stop is killed
// when the grace period is over, and the process ends soon after, with status 0.
TEST(Stop, SigtermEndsQueuedAndRunningJobsWithinTheGracePeriod) {
  constexpr int kGraceSeconds = 2;
  ServerProcess server({"-M", FAKE_ZELVIK_BIN_DIR, "Tasks.NumWorkers=2", "Tasks.QueueCapacity=10",
                        "Tasks.SolveTimeout=0s",
                        "Tasks.StopGracePeriod=" + std::to_string(kGraceSeconds) + "s"});
  auto submit = [&](const std::string& body, const std::string& version) {
    HttpResponse r = server.Send(Upload("/api/v1/submit", body, version));
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  // A long solve of the bundled solver, waited for; and a solver that ignores "stop".
  const std::string long_solve = submit(MarketSplit(6, 50, 5), ZELVIK_VERSION);
  const std::string stubborn = submit("send ok\nawait start\nsend log -- started\nhang\n", kFake);
  auto wait_for = [&](const std::string& token, bool stream = false) {
    return std::async(std::launch::async, [&server, token, stream] {
      HttpRequest r{"GET", "/api/v1/solve?token=" + token, {{"Accept", "text/plain"}}, ""};
      if (stream) r.headers = {{"Accept", "application/x-zelvik-multiplex"}};
      return server.Send(r);
    });
  };
  auto long_answer = wait_for(long_solve);
  auto stubborn_answer = wait_for(stubborn);
  ASSERT_TRUE(Eventually([&] {
    return LogStarted(server, long_solve) && LogStarted(server, stubborn);
  })) << server.Output();

  std::vector<std::string> queued;
  std::vector<std::future<HttpResponse>> queued_answers;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(submit("send ok\nawait start\nsend ok -- S\n", kFake));
    queued_answers.push_back(wait_for(queued.back(), /*stream=*/i == 0));
  }
  ASSERT_TRUE(Eventually([&] {
    Jobs jobs(server.db_path());
    for (const std::string& token : queued) {
      if (jobs.ByToken(token).State != models::JobStateEnqueued) return false;
    }
    return true;
  }));

  // A server that failed to stop is killed by WaitExit; its solvers would outlive it.
  struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
      for (pid_t pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string id, comm;
        if (stat >> id >> comm && comm == "(zelvikpipe)") ::kill(pid, SIGKILL);
      }
    }
  } reaper{SolverChildren(server.pid())};

  const auto stop = Clock::now();
  server.RequestStop();
  EXPECT_EQ(server.WaitExit((kGraceSeconds + 30) * 1000), 0) << server.Output();
  // A generous bound: without the grace period the stubborn solver would run forever.
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(kGraceSeconds + 30));

  HttpResponse best = long_answer.get();
  EXPECT_EQ(best.status, 200);
  EXPECT_EQ(best.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");
  EXPECT_THAT(best.body, HasSubstr("Objective:"));

  HttpResponse killed = stubborn_answer.get();
  EXPECT_EQ(killed.status, 500);
  EXPECT_EQ(killed.Header("X-Zelvik-Res-Code"), "ZVX_RES_ERR_SERVER_STOPPED");
  EXPECT_EQ(killed.body,
            "Server stopped: the solver did not stop within the grace period and was killed");

  for (size_t i = 0; i < queued_answers.size(); ++i) {
    HttpResponse r = queued_answers[i].get();
    if (i == 0) {
      std::vector<std::string> messages = Messages(r.body);
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(), "fail\nres:ZVX_RES_ERR_SERVER_STOPPED\n\nServer stopped");
      continue;
    }
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("X-Zelvik-Res-Code"), "ZVX_RES_ERR_SERVER_STOPPED");
    EXPECT_EQ(r.body, "Server stopped");
  }
  Jobs jobs(server.db_path());
  EXPECT_EQ(jobs.ByToken(long_solve).State, models::JobStateCompleted);
  for (const std::string& token : queued) {
    models::Job job = jobs.ByToken(token);
    EXPECT_EQ(job.State, models::JobStateFailed);
    EXPECT_EQ(job.Message, "Server stopped");
  }
}

}  // namespace
}  // namespace orvane::e2e
