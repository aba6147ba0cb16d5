// Job life-cycle throughput on SQLite: the job operations against the same statements run
// straight through the SQLite C API (prepared once per thread, the best the engine allows).
//
// One iteration is one job: create, file size, four state changes (enqueued, started, running,
// failed) and the result. Both sides use their own database file with the same schema and the
// same connection settings (WAL, busy timeout, foreign keys), and both draw a random code and
// format timestamps per job. After the usual per-benchmark figures, a second pass lets the two
// sides take turns and prints the ratio of their throughputs; the target is at least 0.7 from 1
// and from 8 threads.
//
// Both sides run with the server's settings: the commits that complete a step of the job (file
// size, failure, result) wait for the disk, the new record and the moves into the queue states
// do not (synchronous=NORMAL for that statement). The models side writes through the
// connection's single writer, which groups the commits of concurrent jobs; the raw side commits
// each statement on its own connection, as a program using SQLite directly would.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/connection.h"
#include "database/models/job_model.h"
#include "database/models/migration.h"
#include "database/models/models.h"

namespace {

using namespace orvane;

struct Setup {
  std::string raw_path;
  std::unique_ptr<database::Connection> models;
  std::uint64_t owner_id = 0;
};
Setup g_setup;

// The state moves of one job's life, on both sides.
constexpr std::pair<models::JobState, models::JobState> kSteps[] = {
    {models::JobStateInitial, models::JobStateEnqueued},
    {models::JobStateEnqueued, models::JobStateStarted},
    {models::JobStateStarted, models::JobStateRunning},
    {models::JobStateRunning, models::JobStateFailed}};

// The same SQL text as the job operations; SQLite binds ":name" parameters natively.
constexpr const char* kInsert =
    "INSERT INTO jobs (created_at, updated_at, code, name, description, remote_address, "
    "content_type, file_name, file_size, zelvik_ver, state, runtime_ns, response, "
    "termination_code, message, user_id) VALUES (:created_at, :updated_at, :code, :name, "
    ":description, :remote_address, :content_type, :file_name, :file_size, :zelvik_ver, "
    ":state, :runtime_ns, :response, :termination_code, :message, :user_id) RETURNING id";
constexpr const char* kFilesize =
    "UPDATE jobs SET file_size = :file_size, updated_at = :now "
    "WHERE id = :id AND state = :initial AND deleted_at IS NULL";
constexpr const char* kState =
    "UPDATE jobs SET state = :to, updated_at = :now "
    "WHERE id = :id AND state = :from AND deleted_at IS NULL";
constexpr const char* kResult =
    "UPDATE jobs SET state = :completed, runtime_ns = :runtime_ns, response = :response, "
    "termination_code = :termination_code, message = :message, updated_at = :now "
    "WHERE id = :id AND state IN (:running, :failed) AND deleted_at IS NULL";

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

class RawDb {
 public:
  explicit RawDb(const Setup& setup) : owner_id_(setup.owner_id) {
    Check(
        sqlite3_open_v2(setup.raw_path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
        "open");
    sqlite3_busy_timeout(db_, 30000);
    Exec("PRAGMA foreign_keys = ON");
    Exec("PRAGMA synchronous = FULL");
    insert_ = Prepare(kInsert);
    filesize_ = Prepare(kFilesize);
    state_ = Prepare(kState);
    result_ = Prepare(kResult);
  }
  ~RawDb() {
    for (sqlite3_stmt* s : {insert_, filesize_, state_, result_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void LifeCycle() {
    std::string code = database::UUID::NewRandom().value().String();
    std::string now = database::TimeToDb(database::Now());
    Text(insert_, ":created_at", now);
    Text(insert_, ":updated_at", now);
    Text(insert_, ":code", code);
    Text(insert_, ":name", "bench");
    Text(insert_, ":description", "a problem");
    Text(insert_, ":remote_address", "127.0.0.1");
    Text(insert_, ":content_type", "application/x-mps");
    Text(insert_, ":file_name", "problem.mps");
    Int(insert_, ":file_size", 0);
    Text(insert_, ":zelvik_ver", "11.0.1");
    Int(insert_, ":state", models::JobStateInitial);
    Int(insert_, ":runtime_ns", 0);
    Text(insert_, ":response", "");
    Text(insert_, ":termination_code", "");
    Text(insert_, ":message", "");
    Int(insert_, ":user_id", static_cast<long long>(owner_id_));
    Relax(true);
    Check(sqlite3_step(insert_) == SQLITE_ROW, "insert");
    long long id = sqlite3_column_int64(insert_, 0);
    Check(sqlite3_step(insert_) == SQLITE_DONE, "insert done");
    sqlite3_reset(insert_);
    Relax(false);

    now = database::TimeToDb(database::Now());
    Int(filesize_, ":file_size", 123456);
    Text(filesize_, ":now", now);
    Int(filesize_, ":id", id);
    Int(filesize_, ":initial", models::JobStateInitial);
    Change(filesize_);

    for (auto [from, to] : kSteps) {
      now = database::TimeToDb(database::Now());
      Int(state_, ":to", to);
      Text(state_, ":now", now);
      Int(state_, ":id", id);
      Int(state_, ":from", from);
      // Moves into the queue states do not wait for the disk, as in the server.
      Relax(to == models::JobStateEnqueued || to == models::JobStateStarted ||
            to == models::JobStateRunning);
      Change(state_);
      Relax(false);
    }

    now = database::TimeToDb(database::Now());
    Int(result_, ":completed", models::JobStateCompleted);
    Int(result_, ":runtime_ns", 987654321);
    Text(result_, ":response", "ZVX_RES_OK");
    Text(result_, ":termination_code", "ZVX_TRM_OPTIMAL");
    Text(result_, ":message", "done");
    Text(result_, ":now", now);
    Int(result_, ":id", id);
    Int(result_, ":running", models::JobStateRunning);
    Int(result_, ":failed", models::JobStateFailed);
    Change(result_);
  }

 private:
  // Around the statements whose commits need not wait for the disk, as the server does.
  void Relax(bool on) {
    if (on == relaxing_) return;
    Exec(on ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL");
    relaxing_ = on;
  }
  void Exec(const char* sql) {
    Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db_));
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK, sqlite3_errmsg(db_));
    return s;
  }
  static void Text(sqlite3_stmt* s, const char* name, const std::string& v) {
    sqlite3_bind_text(s, sqlite3_bind_parameter_index(s, name), v.data(),
                      static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static void Int(sqlite3_stmt* s, const char* name, long long v) {
    sqlite3_bind_int64(s, sqlite3_bind_parameter_index(s, name), v);
  }
  void Change(sqlite3_stmt* s) {
    Check(sqlite3_step(s) == SQLITE_DONE, "update");
    Check(sqlite3_changes(db_) == 1, "update changed no row");
    sqlite3_reset(s);
  }

  std::uint64_t owner_id_;
  bool relaxing_ = false;  // the current statement's commit does not wait
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* filesize_ = nullptr;
  sqlite3_stmt* state_ = nullptr;
  sqlite3_stmt* result_ = nullptr;
};

void ModelLifeCycle(database::Connection& db, std::uint64_t owner_id) {
  models::Job j;
  j.Name = "bench";
  j.Description = "a problem";
  j.RemoteAddress = "127.0.0.1";
  j.ContentType = "application/x-mps";
  j.FileName = "problem.mps";
  j.ZelvikVer = "11.0.1";
  j.UserID = owner_id;
  auto created = j.Create(db);
  Check(created.has_value(), "create");
  models::Job job = std::move(*created);
  job.FileSize = 123456;
  Check(job.UpdateFilesize(db).has_value(), "file size");
  for (auto [from, to] : kSteps) {
    Check(models::MoveJobState(db, job.ID, from, to).value_or(false), "state");
  }
  job.RuntimeNS = 987654321;
  job.Response = "ZVX_RES_OK";
  job.TerminationCode = "ZVX_TRM_OPTIMAL";
  job.Message = "done";
  Check(job.UpdateResult(db).has_value(), "result");
}

void BM_Models(benchmark::State& state, Setup* setup) {
  for (auto _ : state) ModelLifeCycle(*setup->models, setup->owner_id);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawSqlite(benchmark::State& state, Setup* setup) {
  RawDb db(*setup);
  for (auto _ : state) db.LifeCycle();
  state.SetItemsProcessed(state.iterations());
}

// Jobs finished by `threads` threads of one side in about `seconds`.
struct Slice {
  long long jobs = 0;
  double seconds = 0;
};

Slice RunSlice(Setup& setup, bool models_side, int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long long> jobs{0};
  std::latch ready(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::optional<RawDb> raw;
      if (!models_side) raw.emplace(setup);
      ready.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        if (models_side) {
          ModelLifeCycle(*setup.models, setup.owner_id);
        } else {
          raw->LifeCycle();
        }
        jobs.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ready.arrive_and_wait();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& w : workers) w.join();
  return {jobs.load(),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// The ratio in one pass where the two sides take turns in short slices, so that both meet the
// same disk and machine load (commits that wait for the disk vary a lot on a shared machine).
void PrintRatios(double slice_seconds, int rounds) {
  for (int threads : {1, 8}) {
    Slice models, raw;
    for (int r = 0; r < rounds; ++r) {
      for (bool models_side : {true, false}) {
        Slice s = RunSlice(g_setup, models_side, threads, slice_seconds);
        Slice& sum = models_side ? models : raw;
        sum.jobs += s.jobs;
        sum.seconds += s.seconds;
      }
    }
    double m = models.jobs / models.seconds, w = raw.jobs / raw.seconds;
    std::printf(
        "%d thread(s): models %.0f jobs/s, raw SQLite %.0f jobs/s, ratio %.2f (target 0.70)\n",
        threads, m, w, m / w);
    std::fflush(stdout);
  }
}

// A migrated SQLite file with one owner for each side.
void PrepareDatabase(const std::filesystem::path& dir, Setup* setup) {
  auto open = [&](const std::string& path) {
    database::DatabaseSettings settings;
    settings.Driver = "sqlite";
    settings.Sqlite.Path = path;
    auto conn = database::Open(settings, database::SqlLogMode::kErrors);
    Check(conn.has_value(), "open database");
    Check(models::MigrateModels(**conn).has_value(), "migrate");
    models::User owner;
    owner.Username = "bench";
    owner.Email = "bench@example.org";
    owner.PermSubmit = true;
    auto created = owner.Create(**conn);
    Check(created.has_value(), "owner");
    return std::make_pair(std::move(*conn), created->ID);
  };
  setup->raw_path = (dir / "raw.db").string();
  auto raw = open(setup->raw_path);
  auto models = open((dir / "models.db").string());
  Check(raw.second == models.second, "both databases need the same owner id");
  setup->owner_id = models.second;
  setup->models = std::move(models.first);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto dir =
      std::filesystem::temp_directory_path() / ("orvane_models_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  PrepareDatabase(dir, &g_setup);

  for (auto [side, fn] : {std::pair{"JobLifeCycle/Models", &BM_Models},
                          std::pair{"JobLifeCycle/RawSqlite", &BM_RawSqlite}}) {
    benchmark::RegisterBenchmark(side, fn, &g_setup)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime()
        ->MinTime(1.0);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios(1.0, 5);

  g_setup.models.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
