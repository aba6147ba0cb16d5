// Solving a Problem with CLP (LPs) or CBC (MIPs), with a log sink, progress figures, limits and
// a stop request that can come from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "zelvik/problem.h"
#include "zelvik/solution.h"

namespace orvane::zelvik {

enum class StopReason : int { kNone = 0, kUser, kTime, kCpuTime, kMemory };

struct SolveLimits {
  double wall_seconds = 0;        // 0: no limit
  double cpu_seconds = 0;         // process CPU time; 0: no limit
  std::int64_t memory_bytes = 0;  // resident memory; 0: no limit
  int threads = 0;                // 0: no limit (this solver uses one thread either way)
};

// The objective's best solution and best bound before there is one: +inf and -inf when
// minimising, the other way round when maximising.
inline double NoIncumbent(ObjSense sense) { return sense == ObjSense::kMaximize ? -kInf : kInf; }
inline double NoBound(ObjSense sense) { return -NoIncumbent(sense); }

// Shared between the solving thread and the threads that watch or stop it.
struct SolveControl {
  std::atomic<StopReason> stop{StopReason::kNone};
  // Progress, updated by the solving thread.
  std::atomic<std::int64_t> nodes{0};
  std::atomic<std::int64_t> iterations{0};
  // Both in the problem's own sense and never a library's placeholder for "none": a figure not
  // known yet is the infinity on its side (see NoIncumbent and NoBound).
  std::atomic<double> incumbent{kInf};
  std::atomic<double> bound{-kInf};

  // Called before the solve and whatever watches it start.
  void ResetProgress(ObjSense sense) {
    nodes.store(0);
    iterations.store(0);
    incumbent.store(NoIncumbent(sense));
    bound.store(NoBound(sense));
  }
  void RequestStop(StopReason why) {
    StopReason none = StopReason::kNone;
    stop.compare_exchange_strong(none, why);
  }
};

enum class LogSeverity { kInfo, kWarning, kError };

// Called on the solving thread.
class SolveObserver {
 public:
  virtual ~SolveObserver() = default;
  virtual void OnLog(std::string_view text, LogSeverity severity) = 0;
  virtual void OnIntegerSolution(double objective, double seconds) = 0;
};

// Never throws: library failures come back as a Solution whose response is kResErrSolver.
Solution Solve(const Problem& problem, const SolveLimits& limits, SolveControl& control,
               SolveObserver& observer);

// Checks the limits against the clock and the process's resource use; sets control.stop when
// one is exceeded. Cheap enough to call from solver events.
void CheckLimits(const SolveLimits& limits, double started_wall, SolveControl& control);

// Seconds on a monotonic clock, process CPU seconds and resident memory in bytes.
double WallSeconds();
double CpuSeconds();
std::int64_t ResidentBytes();

}  // namespace orvane::zelvik
