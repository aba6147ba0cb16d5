#include "zelvik/solver.h"

#include <time.h>
#include <unistd.h>
#include <CbcEventHandler.hpp>
#include <CbcModel.hpp>
#include <CbcSolver.hpp>
#include <ClpEventHandler.hpp>
#include <ClpSimplex.hpp>
#include <CoinError.hpp>
#include <CoinMessageHandler.hpp>
#include <CoinPackedMatrix.hpp>
#include <OsiClpSolverInterface.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "logging/format.h"

namespace orvane::zelvik {

namespace {

double ToCoin(double v) {
  if (v == kInf) return COIN_DBL_MAX;
  if (v == -kInf) return -COIN_DBL_MAX;
  return v;
}

const char* TerminationFor(StopReason r) {
  switch (r) {
    case StopReason::kUser:
      return kTrmStopped;
    case StopReason::kTime:
      return kTrmMaxTime;
    case StopReason::kCpuTime:
      return kTrmMaxCpuTime;
    case StopReason::kMemory:
      return kTrmMaxMemory;
    case StopReason::kNone:
      break;
  }
  return kResOk;
}

// Forwards the libraries' messages to the observer. The library models keep a pointer to it,
// so it must outlive them; clones share the observer.
class LogHandler : public CoinMessageHandler {
 public:
  explicit LogHandler(SolveObserver* observer) : observer_(observer) {}
  CoinMessageHandler* clone() const override { return new LogHandler(*this); }
  int print() override {
    // COIN-OR numbers informational messages below 3000, warnings below 6000, errors above.
    int number = currentMessage().externalNumber();
    LogSeverity severity = number < 3000   ? LogSeverity::kInfo
                           : number < 6000 ? LogSeverity::kWarning
                                           : LogSeverity::kError;
    // The branch and bound's driver turns the "Cbc0012I " prefixes off; the log keeps them, so
    // that every line says which library and message it is.
    std::string line;
    if (!prefix()) {
      char code[16];
      std::snprintf(code, sizeof code, "%04d%c ", number, currentMessage().severity());
      line = currentSource() + code;
    }
    line += messageBuffer();
    line += '\n';
    observer_->OnLog(line, severity);
    return 0;
  }

 private:
  SolveObserver* observer_;
};

struct EventContext {
  const SolveLimits* limits;
  SolveControl* control;
  SolveObserver* observer;
  double started;
  double offset;     // the objective constant, which the libraries never see
  double direction;  // 1 to minimise, -1 to maximise
  // Set when a branch and bound has ended, until the next event of a search. After the main
  // search, the driver solves the problem once more with the best solution's integers fixed,
  // to report it: that solve must run to its end, or the solution is lost.
  mutable std::atomic<bool> search_ended{false};
};

class ClpStop : public ClpEventHandler {
 public:
  explicit ClpStop(const EventContext* ctx) : ctx_(ctx) {}
  ClpEventHandler* clone() const override { return new ClpStop(*this); }
  int event(Event which) override {
    if (which != endOfIteration) return -1;
    if (model_ != nullptr) {
      ctx_->control->iterations.store(model_->numberIterations(), std::memory_order_relaxed);
    }
    CheckLimits(*ctx_->limits, ctx_->started, *ctx_->control);
    if (ctx_->search_ended.load()) return -1;
    // 0 ends the solve with status "stopped by event".
    return ctx_->control->stop.load() != StopReason::kNone ? 0 : -1;
  }

 private:
  const EventContext* ctx_;
};

class CbcStop : public CbcEventHandler {
 public:
  explicit CbcStop(const EventContext* ctx) : ctx_(ctx) {}
  CbcEventHandler* clone() const override { return new CbcStop(*this); }
  CbcAction event(CbcEvent which) override {
    SolveControl& c = *ctx_->control;
    // The small searches that heuristics run end too; the main search goes on with its nodes.
    if (which == endSearch) {
      ctx_->search_ended.store(true);
    } else if (which == node || which == treeStatus) {
      ctx_->search_ended.store(false);
    }
    if (model_ != nullptr) {
      c.nodes.store(model_->getNodeCount(), std::memory_order_relaxed);
      c.iterations.store(model_->getIterationCount(), std::memory_order_relaxed);
      // The branch and bound minimises: it negates a maximised objective while it runs, so
      // its figures are turned back into the problem's own sense here.
      c.bound.store(ctx_->direction * model_->getBestPossibleObjValue() + ctx_->offset,
                    std::memory_order_relaxed);
      if (model_->bestSolution() != nullptr) {
        double obj = ctx_->direction * model_->getObjValue() + ctx_->offset;
        c.incumbent.store(obj, std::memory_order_relaxed);
        if (which == solution || which == heuristicSolution) {
          ctx_->observer->OnIntegerSolution(obj, WallSeconds() - ctx_->started);
        }
      }
    }
    CheckLimits(*ctx_->limits, ctx_->started, c);
    if (c.stop.load() == StopReason::kNone || model_ == nullptr) return noAction;
    // Ended as a time limit ends it: the driver then maps the best solution back through its
    // preprocessing, which it skips for a search that an event ended.
    model_->setMaximumSeconds(0);
    return noAction;
  }

 private:
  const EventContext* ctx_;
};

CoinPackedMatrix BuildMatrix(const Problem& p) {
  std::vector<int> rows, cols;
  std::vector<double> values;
  rows.reserve(p.entries.size());
  cols.reserve(p.entries.size());
  values.reserve(p.entries.size());
  for (const Entry& e : p.entries) {
    rows.push_back(e.row);
    cols.push_back(e.column);
    values.push_back(e.value);
  }
  CoinPackedMatrix m(true, rows.data(), cols.data(), values.data(),
                     static_cast<CoinBigIndex>(values.size()));
  m.setDimensions(static_cast<int>(p.rows.size()), static_cast<int>(p.columns.size()));
  return m;
}

struct Bounds {
  std::vector<double> col_lower, col_upper, obj, row_lower, row_upper;
  explicit Bounds(const Problem& p) {
    for (const Column& c : p.columns) {
      col_lower.push_back(ToCoin(c.lower));
      col_upper.push_back(ToCoin(c.upper));
      obj.push_back(c.objective);
    }
    for (const Row& r : p.rows) {
      row_lower.push_back(ToCoin(r.lower));
      row_upper.push_back(ToCoin(r.upper));
    }
  }
};

// Fills values, activities and the objective from a primal point; duals only when given.
void FillPoint(const Problem& p, const double* x, const double* row_duals,
               const double* reduced_costs, Solution& s) {
  s.columns.resize(p.columns.size());
  s.rows.resize(p.rows.size());
  double obj = p.objective_offset;
  for (size_t j = 0; j < p.columns.size(); ++j) {
    s.columns[j].name = p.columns[j].name;
    s.columns[j].value = x != nullptr ? x[j] : 0.0;
    s.columns[j].dual = reduced_costs != nullptr ? reduced_costs[j] : 0.0;
    obj += p.columns[j].objective * s.columns[j].value;
  }
  for (size_t i = 0; i < p.rows.size(); ++i) {
    s.rows[i].name = p.rows[i].name;
    s.rows[i].dual = row_duals != nullptr ? row_duals[i] : 0.0;
  }
  if (x != nullptr) {
    for (const Entry& e : p.entries) s.rows[e.row].value += e.value * x[e.column];
  }
  s.objective = obj;
}

// Whether the point in s meets every column and row bound of p within the usual feasibility
// tolerance (relative to the bound's size). A simplex stopped early may hold a point that its
// own counters call feasible while it breaks a bound.
bool MeetsBounds(const Problem& p, const Solution& s) {
  constexpr double kTolerance = 1e-6;
  auto within = [](double value, double lower, double upper) {
    return value >= lower - kTolerance * (1 + std::fabs(lower)) &&
           value <= upper + kTolerance * (1 + std::fabs(upper));
  };
  for (size_t j = 0; j < p.columns.size(); ++j) {
    if (!within(s.columns[j].value, p.columns[j].lower, p.columns[j].upper)) return false;
  }
  for (size_t i = 0; i < p.rows.size(); ++i) {
    if (!within(s.rows[i].value, p.rows[i].lower, p.rows[i].upper)) return false;
  }
  return true;
}

void SolveLp(const Problem& p, const SolveLimits& limits, EventContext& ctx, Solution& s) {
  LogHandler handler(ctx.observer);  // declared before the model, which points at it
  ClpSimplex clp;
  clp.passInMessageHandler(&handler);
  clp.setLogLevel(1);
  Bounds b(p);
  clp.loadProblem(BuildMatrix(p), b.col_lower.data(), b.col_upper.data(), b.obj.data(),
                  b.row_lower.data(), b.row_upper.data());
  clp.setOptimizationDirection(p.sense == ObjSense::kMaximize ? -1 : 1);
  if (limits.wall_seconds > 0) clp.setMaximumWallSeconds(limits.wall_seconds);
  ClpStop stop(&ctx);
  clp.passInEventHandler(&stop);
  clp.initialSolve();
  s.iterations = clp.numberIterations();
  int status = clp.status();
  StopReason reason = ctx.control->stop.load();
  if (status == 3 && reason == StopReason::kNone && limits.wall_seconds > 0) {
    reason = StopReason::kTime;
  }
  s.termination = TerminationFor(reason);
  switch (status) {
    case 0:
      s.status = SolStatus::kOptimal;
      break;
    case 1:
      s.status = SolStatus::kInfeasible;
      break;
    case 2:
      s.status = SolStatus::kUnbounded;
      break;
    case 4:
      s.status = SolStatus::kUnknown;
      s.termination = kTrmNumerical;
      break;
    default:
      s.status = SolStatus::kFeasible;  // if the point proves it, below
      break;
  }
  FillPoint(p, clp.primalColumnSolution(), clp.dualRowSolution(), clp.dualColumnSolution(), s);
  if (s.status == SolStatus::kFeasible && !(clp.primalFeasible() && MeetsBounds(p, s))) {
    s.status = SolStatus::kNoSolution;
  }
  s.bound = s.status == SolStatus::kOptimal  ? s.objective
            : p.sense == ObjSense::kMaximize ? kInf
                                             : -kInf;
}

void SolveMip(const Problem& p, const SolveLimits& limits, EventContext& ctx, Solution& s) {
  s.is_mip = true;
  LogHandler model_log(ctx.observer);  // outlive the models below
  LogHandler lp_log(ctx.observer);
  OsiClpSolverInterface osi;
  osi.passInMessageHandler(&lp_log);
  Bounds b(p);
  osi.loadProblem(BuildMatrix(p), b.col_lower.data(), b.col_upper.data(), b.obj.data(),
                  b.row_lower.data(), b.row_upper.data());
  for (size_t j = 0; j < p.columns.size(); ++j) {
    if (p.columns[j].type == VarType::kInteger) osi.setInteger(static_cast<int>(j));
  }
  osi.setObjSense(p.sense == ObjSense::kMaximize ? -1 : 1);
  ClpStop clp_stop(&ctx);
  osi.getModelPtr()->passInEventHandler(&clp_stop);

  CbcModel model(osi);
  model.passInMessageHandler(&model_log);
  model.setLogLevel(1);
  model.solver()->passInMessageHandler(&lp_log);
  model.solver()->messageHandler()->setLogLevel(0);
  CbcStop cbc_stop(&ctx);
  model.passInEventHandler(&cbc_stop);
  // The stand-alone driver's default strategy: preprocessing, its cut generators and
  // heuristics, its branching. Its own signal handler stays off (the solver process has one),
  // and the limit is on the wall clock, as ours is; our event handlers stop it as well.
  CbcSolverUsefulData settings;
  settings.useSignalHandler_ = false;
  CbcMain0(model, settings);
  const std::string seconds =
      limits.wall_seconds > 0 ? logging::Sprintf("%.17g", limits.wall_seconds) : "1e100";
  // Messages keep their numbers ("Cbc0012I ..."), as the log has always shown them.
  const char* argv[] = {"zelvik",   "-messages",     "on",     "-timeMode", "elapsed",
                        "-seconds", seconds.c_str(), "-solve", "-quit"};
  CbcMain1(
      static_cast<int>(std::size(argv)), argv, model, [](CbcModel*, int) { return 0; }, settings);

  StopReason reason = ctx.control->stop.load();
  if (reason == StopReason::kNone && model.isSecondsLimitReached()) reason = StopReason::kTime;
  const bool complete = reason == StopReason::kNone;
  if (model.bestSolution() != nullptr) {
    s.status = model.isProvenOptimal() && complete ? SolStatus::kOptimal : SolStatus::kFeasible;
  } else if (model.isProvenInfeasible() && complete) {
    s.status = SolStatus::kInfeasible;
  } else if (model.isContinuousUnbounded() || model.isProvenDualInfeasible()) {
    s.status = SolStatus::kUnbounded;
  } else {
    s.status = SolStatus::kNoSolution;
  }
  s.termination = TerminationFor(reason);
  // The search ran on the driver's copy of the model; the event handler saw its figures.
  s.nodes = std::max<std::int64_t>(model.getNodeCount(), ctx.control->nodes.load());
  s.iterations = std::max<std::int64_t>(model.getIterationCount(), ctx.control->iterations.load());
  FillPoint(p, model.bestSolution(), nullptr, nullptr, s);
  if (s.status == SolStatus::kOptimal) {
    s.bound = s.objective;
  } else if ((s.status == SolStatus::kFeasible || s.status == SolStatus::kNoSolution) &&
             ctx.control->bound.load() != -kInf) {
    s.bound = ctx.control->bound.load();
  } else {
    s.bound = p.sense == ObjSense::kMaximize ? kInf : -kInf;
  }
}

}  // namespace

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::int64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long long size = 0, resident = 0;
  int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

void CheckLimits(const SolveLimits& limits, double started_wall, SolveControl& control) {
  double now = WallSeconds();
  if (limits.wall_seconds > 0 && now - started_wall >= limits.wall_seconds) {
    control.RequestStop(StopReason::kTime);
  }
  if (limits.cpu_seconds > 0 && CpuSeconds() >= limits.cpu_seconds) {
    control.RequestStop(StopReason::kCpuTime);
  }
  // Reading /proc costs a system call or three: look at most ten times a second.
  thread_local double last_memory_check = 0;
  if (limits.memory_bytes > 0 && now - last_memory_check >= 0.1) {
    last_memory_check = now;
    if (ResidentBytes() > limits.memory_bytes) control.RequestStop(StopReason::kMemory);
  }
}

Solution Solve(const Problem& p, const SolveLimits& limits, SolveControl& control,
               SolveObserver& observer) {
  Solution s;
  s.problem_name = p.name;
  s.sense = p.sense;
  s.is_mip = p.IsMip();
  double started = WallSeconds();
  double direction = p.sense == ObjSense::kMaximize ? -1.0 : 1.0;
  EventContext ctx{&limits, &control, &observer, started, p.objective_offset, direction};
  if (p.objective_offset != 0) {
    // The libraries solve without the constant, so their log lines leave it out.
    observer.OnLog(logging::Sprintf("Objective constant %.10g: the reported objective is the "
                                    "value in this log plus the constant\n",
                                    p.objective_offset),
                   LogSeverity::kInfo);
  }
  try {
    if (s.is_mip) {
      SolveMip(p, limits, ctx, s);
    } else {
      SolveLp(p, limits, ctx, s);
    }
  } catch (CoinError& e) {
    s.response = kResErrSolver;
    observer.OnLog("Solver failure: " + e.message() + "\n", LogSeverity::kError);
  } catch (const char* e) {
    s.response = kResErrSolver;
    observer.OnLog(std::string("Solver failure: ") + e + "\n", LogSeverity::kError);
  } catch (std::exception& e) {
    s.response = kResErrSolver;
    observer.OnLog(std::string("Solver failure: ") + e.what() + "\n", LogSeverity::kError);
  } catch (...) {
    s.response = kResErrSolver;
    observer.OnLog("Solver failure\n", LogSeverity::kError);
  }
  s.solve_seconds = WallSeconds() - started;
  return s;
}

}  // namespace orvane::zelvik
