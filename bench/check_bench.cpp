// The cost of checking a solution against its problem, which the solver does before every
// answer with a point: against solving the largest test problem, and on a generated problem of
// a million non-zeros against encoding its solution for storage (which every answer pays too).
//
//   build/<dir>/bench/check_bench            (configure with -DORVANE_BENCH=ON, Release)
//
// After the usual table it prints the check's time as a share of each reference. The target: a
// few per cent of the solve time at most, and no more than the solution's encoding.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "zelvik/check.h"
#include "zelvik/readers.h"
#include "zelvik/solution.h"
#include "zelvik/solver.h"

namespace {

using namespace orvane::zelvik;

class QuietObserver : public SolveObserver {
 public:
  void OnLog(std::string_view, LogSeverity) override {}
  void OnIntegerSolution(double, double) override {}
};

Problem ReadTestProblem(const std::string& name) {
  std::ifstream in(std::string(CHECK_BENCH_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  auto p = ReadProblem(data.str(), ProblemFormat::kMps);
  if (!p) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), p.error().text().c_str());
    std::abort();
  }
  return std::move(*p);
}

// 100,000 columns (one in ten integer), 50,000 rows, 1,000,000 non-zeros at random places,
// and a point with values of both kinds.
struct Generated {
  Problem problem;
  Solution solution;
};

const Generated& Large() {
  static const Generated g = [] {
    Generated out;
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> value(-10, 10);
    const int cols = 100'000, rows = 50'000, nonzeros = 1'000'000;
    out.problem.objective_offset = 5;
    for (int j = 0; j < cols; ++j) {
      out.problem.columns.push_back({"x" + std::to_string(j), -5, 5, value(gen),
                                     j % 10 == 0 ? VarType::kInteger : VarType::kContinuous});
    }
    for (int i = 0; i < rows; ++i) out.problem.rows.push_back({"r" + std::to_string(i), -50, 50});
    std::uniform_int_distribution<int> row(0, rows - 1), col(0, cols - 1);
    for (int k = 0; k < nonzeros; ++k)
      out.problem.entries.push_back({row(gen), col(gen), value(gen)});
    out.solution.status = SolStatus::kFeasible;
    for (int j = 0; j < cols; ++j) {
      out.solution.columns.push_back(
          {out.problem.columns[j].name, j % 10 == 0 ? 1.0 : value(gen) / 2, 0});
    }
    for (int i = 0; i < rows; ++i) out.solution.rows.push_back({out.problem.rows[i].name, 0, 0});
    return out;
  }();
  return g;
}

constexpr char kLargestTestProblem[] = "netlib/israel.mps";

void BM_SolveLargestTestProblem(benchmark::State& state) {
  const Problem p = ReadTestProblem(kLargestTestProblem);
  for (auto _ : state) {
    SolveControl control;
    QuietObserver observer;
    benchmark::DoNotOptimize(Solve(p, SolveLimits{}, control, observer));
  }
}
BENCHMARK(BM_SolveLargestTestProblem)->Unit(benchmark::kMicrosecond);

void BM_CheckLargestTestProblem(benchmark::State& state) {
  const Problem p = ReadTestProblem(kLargestTestProblem);
  SolveControl control;
  QuietObserver observer;
  const Solution s = Solve(p, SolveLimits{}, control, observer);
  for (auto _ : state) benchmark::DoNotOptimize(CheckSolution(p, s));
  state.counters["nonzeros"] = static_cast<double>(p.entries.size());
}
BENCHMARK(BM_CheckLargestTestProblem)->Unit(benchmark::kMicrosecond);

void BM_EncodeMillionNonzeroSolution(benchmark::State& state) {
  const Generated& g = Large();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeStored(g.solution));
}
BENCHMARK(BM_EncodeMillionNonzeroSolution)->Unit(benchmark::kMillisecond);

void BM_CheckMillionNonzeros(benchmark::State& state) {
  const Generated& g = Large();
  for (auto _ : state) benchmark::DoNotOptimize(CheckSolution(g.problem, g.solution));
}
BENCHMARK(BM_CheckMillionNonzeros)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration (the median when repeated) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times_[r.run_name.function_name] =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  void Ratios() {
    auto share = [this](const char* check, const char* reference) {
      if (!times_.count(check) || !times_.count(reference)) return;
      std::printf("%s / %s: %.4f (%.3g s against %.3g s)\n", check, reference,
                  times_[check] / times_[reference], times_[check], times_[reference]);
    };
    share("BM_CheckLargestTestProblem", "BM_SolveLargestTestProblem");
    share("BM_CheckMillionNonzeros", "BM_EncodeMillionNonzeroSolution");
  }

 private:
  std::map<std::string, double> times_;  // seconds
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();
  benchmark::Shutdown();
  return 0;
}
