// Jobs per second through the task manager (Submit + SolveAndWait of a trivial LP, 8 workers,
// 8 submitting threads) against the ceiling of the same solver program spawned and driven over
// a pipe directly, in the same run; and the peak memory that a large upload adds.
//
//   build/<dir>/bench/taskman_bench          (configure with -DORVANE_BENCH=ON, Release)
//
// After the usual table the two sides take turns in rounds of jobs, so that a change in the
// machine's load hits both alike; it prints the manager's throughput as a ratio of the direct
// one (target at least 0.8) and the growth of the peak resident set during a 1 GiB Submit (target:
// a few MiB). The manager's jobs go through a SQLite database and the job directories in a scratch
// directory under the working directory, as the server's would.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "database/models/job_model.h"
#include "database/models/migration.h"
#include "msgio/basicstream.h"
#include "process/process.h"
#include "taskman/taskman.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

constexpr char kLp[] =
    "Maximize\n obj: 3 x + 2 y\nSubject To\n c1: x + y <= 4\n c2: x + 3 y <= 6\n"
    "Bounds\n 0 <= x <= 3\nEnd\n";
constexpr char kVersion[] = TASKMAN_BENCH_VERSION;
constexpr int kThreads = 8;

struct Setup {
  std::filesystem::path dir;
  configuration::Configuration config;
  std::unique_ptr<database::Connection> db;
  models::User user;
  std::unique_ptr<taskman::TaskManager> tm;
};
Setup g;

[[noreturn]] void Fatal(const std::string& what);

class TextBody : public taskman::BodyReader {
 public:
  explicit TextBody(std::string_view s) : s_(s) {}
  Result<size_t> Read(void* buf, size_t n) override {
    size_t take = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// `size` bytes of problem text, generated as they are read.
class GeneratedBody : public taskman::BodyReader {
 public:
  explicit GeneratedBody(std::int64_t size) : left_(size) {}
  Result<size_t> Read(void* buf, size_t n) override {
    size_t take = static_cast<size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(n)));
    std::memset(buf, 'x', take);
    left_ -= static_cast<std::int64_t>(take);
    return take;
  }

 private:
  std::int64_t left_;
};

// One job through the manager; the error text on failure.
std::optional<std::string> ManagerJob() {
  TextBody body(kLp);
  Result<taskman::Submission> s =
      g.tm->Submit(g.user, "application/x-zelvik-lp", "", "", "", "127.0.0.1", body);
  if (!s) return s.error().text();
  if (auto r = g.tm->SolveAndWait(s->tid, 0s, s->gotVer); !r) return r.error().text();
  return std::nullopt;
}

// The same run without the manager: spawn, upload, start, read to the final answer, reap.
std::optional<std::string> DirectJob() {
  static const std::string program = std::string(TASKMAN_BENCH_BIN_DIR) + "/zelvikpipe";
  static const std::string data =
      std::string("data\ncontent-type:application/x-zelvik-lp\n\n") + kLp;
  static const std::string start = taskman::StartMessage(0, taskman::CBFlags_None);
  process::Options o;
  o.program = program;
  auto p = process::Process::Start(std::move(o));
  if (!p) return p.error().text();
  auto io = msgio::NewBasicMessageIO((*p)->stdout_fd(), (*p)->stdin_fd());
  bool ok = io.has_value();
  auto send = [&](const std::string& m) {
    ok = ok && (*io)->NewMessage() && (*io)->Write(m).has_value() && (*io)->EndMessage();
  };
  send(data);
  if (ok) {
    auto reply = (*io)->MsgChan().Receive();
    ok = reply && reply->ReadAll().value_or("").rfind("ok\n", 0) == 0;
  }
  send(start);
  while (ok) {
    auto m = (*io)->MsgChan().Receive();
    if (!m) {
      ok = false;
      break;
    }
    std::string body = m->ReadAll().value_or("");
    if (body.rfind("ok\n", 0) == 0 || body.rfind("fail\n", 0) == 0) break;
  }
  (*p)->Kill();
  (*p)->Wait();
  if (io) io->reset();
  if (!ok) return std::string("the solver conversation failed");
  return std::nullopt;
}

void BM_ManagerSolve(benchmark::State& state) {
  for (auto _ : state) {
    if (auto e = ManagerJob()) {
      state.SkipWithError(e->c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectSolve(benchmark::State& state) {
  for (auto _ : state) {
    if (auto e = DirectJob()) {
      state.SkipWithError(e->c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Seconds for `jobs` jobs spread over kThreads threads.
double TimeJobs(std::optional<std::string> (*job)(), int jobs) {
  std::atomic<int> left{jobs};
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (left.fetch_sub(1) > 0) {
          if (auto e = job()) Fatal(*e);
        }
      });
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The two sides take turns, so that a change in the machine's load hits both alike.
void TakeTurns() {
  constexpr int kRounds = 5, kJobs = 80;
  double manager = 0, direct = 0;
  for (int i = 0; i < kRounds; ++i) {
    manager += TimeJobs(&ManagerJob, kJobs);
    direct += TimeJobs(&DirectJob, kJobs);
  }
  const double jobs = kRounds * kJobs;
  std::printf(
      "taking turns: manager %.1f jobs/s, direct %.1f jobs/s: ratio %.2f "
      "(target >= 0.8)\n",
      jobs / manager, jobs / direct, direct / manager);
}

BENCHMARK(BM_ManagerSolve)->Threads(kThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectSolve)->Threads(kThreads)->UseRealTime()->MinTime(3.0);

// Keeps the items/s of each benchmark for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median when there are repetitions (aggregates come after the single runs).
    for (const Run& r : runs) {
      bool single = r.run_type == Run::RT_Iteration;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      auto it = r.counters.find("items_per_second");
      if ((single || median) && it != r.counters.end()) {
        rates[r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// The peak resident set in KiB since the last reset.
long PeakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void ResetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "taskman_bench: %s\n", what.c_str());
  std::exit(1);
}

void SetUp() {
  process::IgnoreSigpipe();
  g.dir = std::filesystem::absolute("taskman_bench.tmp");
  std::filesystem::remove_all(g.dir);
  std::filesystem::create_directories(g.dir / "tasks");
  database::DatabaseSettings db;
  db.Driver = "sqlite";
  db.Sqlite.Path = (g.dir / "orvane.db").string();
  auto conn = database::Open(db, database::SqlLogMode::kErrors);
  if (!conn) Fatal(conn.error().text());
  g.db = std::move(*conn);
  if (auto m = models::MigrateModels(*g.db); !m) Fatal(m.error().text());
  models::User u;
  u.Username = "bench";
  auto user = u.Create(*g.db);
  if (!user) Fatal(user.error().text());
  g.user = *user;

  auto& c = g.config;
  c.Paths.TaskBaseDir = (g.dir / "tasks").string();
  configuration::Ver3 v = configuration::Ver3FromString(kVersion, 0);
  c.Paths.ZelvikDfltVer = v;
  c.Paths.ZelvikVers = {v};
  c.Paths.ZelvikDict = {{v, TASKMAN_BENCH_BIN_DIR}};
  c.Paths.ZelvikDict2 = {{v.Short(), v}};
  c.Tasks.NumWorkers = kThreads;
  c.Tasks.QueueCapacity = 4 * kThreads;
  c.Tasks.SolveTimeout = 0s;
  // The upload measured below is 1 GiB, the default limit, which a body may not reach.
  c.Tasks.TaskSizeLimit = configuration::SizeType{2} << 30;
  g.tm = std::make_unique<taskman::TaskManager>(*g.db, c);
  if (auto s = g.tm->StartServing(); !s) Fatal(s.error().text());
}

void LargeUpload() {
  constexpr std::int64_t kSize = std::int64_t{1} << 30;
  ResetPeakRss();
  long before = PeakRssKb();
  GeneratedBody body(kSize);
  Result<taskman::Submission> s =
      g.tm->Submit(g.user, "application/x-zelvik-lp", "", "", "", "127.0.0.1", body);
  long after = PeakRssKb();
  if (!s) Fatal(s.error().text());
  std::printf("1 GiB Submit: peak RSS %ld KiB before, %ld KiB after: +%.1f MiB\n", before, after,
              static_cast<double>(after - before) / 1024.0);
  (void)g.tm->Delete(s->tid);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetUp();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double manager = reporter.rates["BM_ManagerSolve"], direct = reporter.rates["BM_DirectSolve"];
  if (manager > 0 && direct > 0) {
    std::printf("manager %.1f jobs/s, direct %.1f jobs/s: ratio %.2f (target >= 0.8)\n", manager,
                direct, manager / direct);
  }
  TakeTurns();
  LargeUpload();
  g.tm->Shutdown();
  g.tm.reset();
  g.db.reset();
  std::filesystem::remove_all(g.dir);
  return 0;
}
