#include "zelvik/solver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "logging/format.h"
#include "utils/fd.h"

namespace orvane::zelvik {

namespace {

double ToCoin(double v) {
  if (v == kInf) return COIN_DBL_MAX;
  if (v == -kInf) return -COIN_DBL_MAX;
  return v;
}

// The libraries write "no value yet" as a huge number: 1e50 for the branch and bound's best
// objective and bound, COIN_DBL_MAX elsewhere. Their figures pass through here, so that such a
// placeholder never leaves the solver as if it were a value.
std::optional<double> FromCoin(double v) {
  constexpr double kCoinNoValue = 1e50;
  if (!std::isfinite(v) || std::fabs(v) >= kCoinNoValue) return std::nullopt;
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
  // preprocessing_doubtful, when given, is set by the messages after which the answer of a
  // preprocessed problem has been seen to be wrong (see IsDoubtful).
  explicit LogHandler(SolveObserver* observer, bool* preprocessing_doubtful = nullptr)
      : observer_(observer), preprocessing_doubtful_(preprocessing_doubtful) {}
  CoinMessageHandler* clone() const override { return new LogHandler(*this); }
  int print() override {
    // COIN-OR numbers informational messages below 3000, warnings below 6000, errors above.
    int number = currentMessage().externalNumber();
    if (preprocessing_doubtful_ != nullptr && IsDoubtful(currentSource(), number)) {
      *preprocessing_doubtful_ = true;
    }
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
  // "Postprocessing changed objective ...": mapping the answer back changed it; "No integer
  // variables - nothing to do": the preprocessing left an LP, whose answer has come back worse
  // than the optimum.
  static bool IsDoubtful(const std::string& source, int number) {
    return (source == "Cgl" && number == 14) || (source == "Cbc" && number == 3007);
  }

  SolveObserver* observer_;
  bool* preprocessing_doubtful_;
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
      if (std::optional<double> bound = FromCoin(model_->getBestPossibleObjValue())) {
        c.bound.store(ctx_->direction * *bound + ctx_->offset, std::memory_order_relaxed);
      }
      // The model may hold a solution array before it holds a solution's objective.
      std::optional<double> best = FromCoin(model_->getObjValue());
      if (model_->bestSolution() != nullptr && best) {
        double obj = ctx_->direction * *best + ctx_->offset;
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

// The problem as the libraries get it. A row without a finite limit constrains nothing and is
// left out (the libraries' assertions have failed on one); its activity is still reported.
struct Bounds {
  std::vector<double> col_lower, col_upper, obj, row_lower, row_upper;
  std::vector<int> solver_row;  // per row of the problem: its index for the libraries, or -1
  explicit Bounds(const Problem& p) {
    for (const Column& c : p.columns) {
      col_lower.push_back(ToCoin(c.lower));
      col_upper.push_back(ToCoin(c.upper));
      obj.push_back(c.objective);
    }
    for (const Row& r : p.rows) {
      const bool free = r.lower == -kInf && r.upper == kInf;
      solver_row.push_back(free ? -1 : static_cast<int>(row_lower.size()));
      if (free) continue;
      row_lower.push_back(ToCoin(r.lower));
      row_upper.push_back(ToCoin(r.upper));
    }
  }
  // The libraries' row's value for a row of the problem: 0 for a row left out.
  double RowValue(const double* values, size_t row) const {
    return values != nullptr && solver_row[row] >= 0 ? values[solver_row[row]] : 0.0;
  }
};

CoinPackedMatrix BuildMatrix(const Problem& p, const Bounds& b) {
  std::vector<int> rows, cols;
  std::vector<double> values;
  rows.reserve(p.entries.size());
  cols.reserve(p.entries.size());
  values.reserve(p.entries.size());
  for (const Entry& e : p.entries) {
    const int row = b.solver_row[e.row];
    if (row < 0) continue;
    rows.push_back(row);
    cols.push_back(e.column);
    values.push_back(e.value);
  }
  CoinPackedMatrix m(true, rows.data(), cols.data(), values.data(),
                     static_cast<CoinBigIndex>(values.size()));
  m.setDimensions(static_cast<int>(b.row_lower.size()), static_cast<int>(p.columns.size()));
  return m;
}

// Fills values, activities and the objective from a primal point; duals only when given.
void FillPoint(const Problem& p, const Bounds& b, const double* x, const double* row_duals,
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
    s.rows[i].value = 0.0;
    s.rows[i].dual = b.RowValue(row_duals, i);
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

// Loads p into clp with our log and stop handlers and the time limit; the objective is
// objective (one coefficient per column).
void LoadLp(const Problem& p, const Bounds& b, const double* objective, const SolveLimits& limits,
            LogHandler& handler, ClpStop& stop, ClpSimplex& clp) {
  clp.passInMessageHandler(&handler);
  clp.setLogLevel(1);
  clp.loadProblem(BuildMatrix(p, b), b.col_lower.data(), b.col_upper.data(), objective,
                  b.row_lower.data(), b.row_upper.data());
  clp.setOptimizationDirection(p.sense == ObjSense::kMaximize ? -1 : 1);
  if (limits.wall_seconds > 0) clp.setMaximumWallSeconds(limits.wall_seconds);
  clp.passInEventHandler(&stop);
}

// Whether an optimum's duals are consistent: a column strictly between its bounds has no
// reduced cost, a row strictly between its limits no dual (the sign conditions at the bounds
// depend on the sense and are left out). The simplex has called problems with free columns
// optimal at a point where a free column's reduced cost was far from zero.
bool DualsConsistent(const Problem& p, const Bounds& b, const ClpSimplex& clp) {
  constexpr double kTolerance = 1e-6;
  auto inside = [](double v, double lower, double upper) {
    return (lower == -kInf || v > lower + kTolerance * (1 + std::fabs(lower))) &&
           (upper == kInf || v < upper - kTolerance * (1 + std::fabs(upper)));
  };
  double scale = 1;
  for (const Column& c : p.columns) scale = std::max(scale, std::fabs(c.objective));
  const double* x = clp.primalColumnSolution();
  const double* d = clp.dualColumnSolution();
  for (size_t j = 0; j < p.columns.size(); ++j) {
    if (inside(x[j], p.columns[j].lower, p.columns[j].upper) &&
        std::fabs(d[j]) > kTolerance * scale) {
      return false;
    }
  }
  const double* activity = clp.primalRowSolution();
  const double* y = clp.dualRowSolution();
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const int k = b.solver_row[i];
    if (k >= 0 && inside(activity[k], p.rows[i].lower, p.rows[i].upper) &&
        std::fabs(y[k]) > kTolerance * scale) {
      return false;
    }
  }
  return true;
}

void SolveLp(const Problem& p, const SolveLimits& limits, EventContext& ctx, Solution& s) {
  LogHandler handler(ctx.observer);  // declared before the models, which point at it
  ClpStop stop(&ctx);
  Bounds b(p);
  ClpSimplex clp;
  LoadLp(p, b, b.obj.data(), limits, handler, stop, clp);
  clp.initialSolve();
  s.iterations = clp.numberIterations();
  // The simplex has called unbounded problems infeasible or optimal (after its presolve found
  // them "infeasible or unbounded", on problems with free columns), and "unbounded" only says
  // that no dual point exists, which holds for some infeasible problems too. Such answers are
  // checked from the start: a feasible point is sought with the objective left out (none: the
  // problem is infeasible); from that point the primal simplex, given the objective back,
  // decides between optimal and unbounded.
  const int first = clp.status();
  const bool doubtful = first == 1 || first == 2 || (first == 0 && !DualsConsistent(p, b, clp));
  ClpSimplex checked;
  ClpSimplex* answer = &clp;
  if (doubtful && ctx.control->stop.load() == StopReason::kNone) {
    ctx.observer->OnLog("Checking the simplex's answer from a feasible point\n",
                        LogSeverity::kInfo);
    const std::vector<double> no_objective(p.columns.size(), 0.0);
    LoadLp(p, b, no_objective.data(), limits, handler, stop, checked);
    checked.primal();
    s.iterations += checked.numberIterations();
    if (checked.status() == 0) {
      checked.chgObjCoefficients(b.obj.data());
      checked.primal();
      s.iterations += checked.numberIterations();
    }
    if (checked.status() <= 2) answer = &checked;
  }
  int status = answer->status();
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
  FillPoint(p, b, answer->primalColumnSolution(), answer->dualRowSolution(),
            answer->dualColumnSolution(), s);
  if (s.status == SolStatus::kFeasible && !(answer->primalFeasible() && MeetsBounds(p, s))) {
    s.status = SolStatus::kNoSolution;
  }
  s.bound = s.status == SolStatus::kOptimal ? s.objective : NoBound(p.sense);
}

// How the driver searches: its default strategy, or the same without the preprocessing that
// rewrites the problem before the search (and maps the answer back).
enum class MipStrategy { kDefault, kNoPreprocessing };

// Returns whether the answer of the preprocessed problem is in doubt (see LogHandler).
// kFeasibility searches for any feasible point: the objective is left out.
enum class MipGoal { kOptimum, kFeasibility };

bool SolveMipWith(const Problem& p, const SolveLimits& limits, MipStrategy strategy, MipGoal goal,
                  EventContext& ctx, Solution& s) {
  bool preprocessing_doubtful = false;
  LogHandler model_log(ctx.observer, &preprocessing_doubtful);  // outlive the models below
  LogHandler lp_log(ctx.observer);
  OsiClpSolverInterface osi;
  osi.passInMessageHandler(&lp_log);
  Bounds b(p);
  if (goal == MipGoal::kFeasibility) std::fill(b.obj.begin(), b.obj.end(), 0.0);
  osi.loadProblem(BuildMatrix(p, b), b.col_lower.data(), b.col_upper.data(), b.obj.data(),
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
  std::vector<const char*> argv = {"zelvik",  "-messages", "on",           "-timeMode",
                                   "elapsed", "-seconds",  seconds.c_str()};
  if (strategy == MipStrategy::kNoPreprocessing) argv.insert(argv.end(), {"-preprocess", "off"});
  argv.insert(argv.end(), {"-solve", "-quit"});
  CbcMain1(
      static_cast<int>(argv.size()), argv.data(), model, [](CbcModel*, int) { return 0; },
      settings);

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
  FillPoint(p, b, model.bestSolution(), nullptr, nullptr, s);
  if (s.status == SolStatus::kOptimal) {
    s.bound = s.objective;
  } else if ((s.status == SolStatus::kFeasible || s.status == SolStatus::kNoSolution) &&
             std::isfinite(ctx.control->bound.load())) {
    s.bound = ctx.control->bound.load();
  } else {
    s.bound = NoBound(p.sense);
  }
  return preprocessing_doubtful;
}

// Whether every integer column of p holds an integral value in s.
bool MeetsIntegrality(const Problem& p, const Solution& s) {
  constexpr double kTolerance = 1e-6;
  for (size_t j = 0; j < p.columns.size(); ++j) {
    if (p.columns[j].type != VarType::kInteger) continue;
    const double v = s.columns[j].value;
    if (std::fabs(v - std::round(v)) > kTolerance * (1 + std::fabs(v))) return false;
  }
  return true;
}

bool HasPoint(const Solution& s) {
  return s.status == SolStatus::kOptimal || s.status == SolStatus::kFeasible;
}

// Runs a search without preprocessing in a child process and returns its answer; nullopt when
// the child failed or the solve was stopped meanwhile. The libraries' assertions have failed on
// small problems searched that way, so such a search costs only itself when they do. The
// child logs nothing; it keeps the limits of the solve (measured from its start).
std::optional<Solution> SearchInChild(const Problem& p, const SolveLimits& limits, MipGoal goal,
                                      EventContext& ctx) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    struct : SolveObserver {
      void OnLog(std::string_view, LogSeverity) override {}
      void OnIntegerSolution(double, double) override {}
    } quiet;
    SolveControl control;
    EventContext child{ctx.limits, &control, &quiet, ctx.started, ctx.offset, ctx.direction};
    Solution s;
    s.problem_name = p.name;
    s.sense = p.sense;
    s.is_mip = true;
    SolveMipWith(p, limits, MipStrategy::kNoPreprocessing, goal, child, s);
    _exit(utils::WriteAll(fds[1], EncodeStored(s)) ? 0 : 1);
  }
  close(fds[1]);
  utils::UniqueFd from_child(fds[0]);
  std::string data;
  bool stopped = false;
  for (;;) {
    pollfd pfd{from_child.get(), POLLIN, 0};
    const int ready = poll(&pfd, 1, 100);
    // No event of the libraries checks the limits here: the child's search runs elsewhere.
    CheckLimits(*ctx.limits, ctx.started, *ctx.control);
    if (ctx.control->stop.load() != StopReason::kNone) {
      kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    if (ready <= 0) continue;
    char buf[65536];
    auto n = utils::ReadSome(from_child.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    data.append(buf, *n);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ctx.observer->OnLog(stopped ? "The check was stopped\n"
                                : "The check without preprocessing failed; the first answer "
                                  "stands\n",
                        LogSeverity::kWarning);
    return std::nullopt;
  }
  auto decoded = DecodeStored(data);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The branch and bound's "unbounded" says that the relaxation is, and its simplex has said so
// of bounded relaxations (with limits from about 1e15 up). So the relaxation is solved again by
// the LP path, which checks such answers from a feasible point. An unbounded relaxation makes
// the problem unbounded if it has a feasible point at all (its data are rational), and
// infeasible otherwise: a search for any point decides. Anything short of that is no answer.
void SettleUnbounded(const Problem& p, const SolveLimits& limits, EventContext& ctx, Solution& s) {
  auto stopped = [&] { return ctx.control->stop.load() != StopReason::kNone; };
  auto unproven = [&](const char* why, const char* termination) {
    ctx.observer->OnLog(logging::Sprintf("%s: the problem is not shown to be unbounded\n", why),
                        LogSeverity::kWarning);
    const bool limited = stopped() || termination != std::string_view(kResOk);
    s.status = limited ? SolStatus::kNoSolution : SolStatus::kUnknown;
    s.termination = stopped() ? TerminationFor(ctx.control->stop.load())
                    : limited ? termination
                              : kTrmNumerical;
  };
  if (stopped()) return unproven("Stopped", kResOk);
  ctx.observer->OnLog("The relaxation is called unbounded: checking it as an LP\n",
                      LogSeverity::kInfo);
  ctx.search_ended.store(false);  // the LP's stop is honoured again
  Solution relaxation;
  SolveLp(p, limits, ctx, relaxation);  // the integer marks are not the LP's concern
  if (relaxation.status == SolStatus::kInfeasible) {
    s.status = SolStatus::kInfeasible;
    return;
  }
  if (relaxation.status == SolStatus::kOptimal && MeetsIntegrality(p, relaxation) &&
      MeetsBounds(p, relaxation)) {
    // An integral optimum of the relaxation is the problem's optimum.
    ctx.observer->OnLog("The relaxation's optimum is integral: it is the optimum\n",
                        LogSeverity::kInfo);
    s.status = SolStatus::kOptimal;
    s.termination = kResOk;
    s.objective = s.bound = relaxation.objective;
    s.columns = std::move(relaxation.columns);
    s.rows = std::move(relaxation.rows);
    // A MIP's solution carries no duals.
    for (SolValue& v : s.columns) v.dual = 0;
    for (SolValue& v : s.rows) v.dual = 0;
    s.iterations += relaxation.iterations;
    return;
  }
  if (relaxation.status == SolStatus::kOptimal) {
    ctx.observer->OnLog(logging::Sprintf("The relaxation has an optimum, %.10g: the branch and "
                                         "bound cannot solve this problem\n",
                                         relaxation.objective),
                        LogSeverity::kError);
    s.status = SolStatus::kUnknown;
    s.termination = kTrmNumerical;
    return;
  }
  if (relaxation.status != SolStatus::kUnbounded) {
    return unproven("The check of the relaxation ended without an answer",
                    relaxation.termination.c_str());
  }
  ctx.observer->OnLog(
      "The relaxation is unbounded: looking for a feasible point to tell an unbounded problem "
      "from an infeasible one\n",
      LogSeverity::kInfo);
  std::optional<Solution> probe = SearchInChild(p, limits, MipGoal::kFeasibility, ctx);
  if (probe && probe->status == SolStatus::kInfeasible) {
    s.status = SolStatus::kInfeasible;
  } else if (!probe || !HasPoint(*probe)) {
    unproven("No feasible point was found", probe ? probe->termination.c_str() : kResOk);
  }
}

void SolveMip(const Problem& p, const SolveLimits& limits, EventContext& ctx, Solution& s) {
  s.is_mip = true;
  const bool doubted = SolveMipWith(p, limits, MipStrategy::kDefault, MipGoal::kOptimum, ctx, s);
  auto breaks_problem = [&p](const Solution& answer) {
    return HasPoint(answer) && !(MeetsBounds(p, answer) && MeetsIntegrality(p, answer));
  };
  auto stopped = [&] { return ctx.control->stop.load() != StopReason::kNone; };
  // The preprocessing can map the solution of its rewritten problem back to a point that
  // breaks the original problem or to a worse one than it found, it has called feasible
  // problems infeasible (seen on small problems that it reduces to nothing), and with an
  // integer column unbounded below it has cut off optima without any sign. Such answers are
  // checked by a search of the problem as given; its answer is taken when it is better.
  const bool integer_unbounded_below =
      std::any_of(p.columns.begin(), p.columns.end(),
                  [](const Column& c) { return c.type == VarType::kInteger && c.lower == -kInf; });
  if ((doubted || breaks_problem(s) || s.status == SolStatus::kInfeasible ||
       integer_unbounded_below) &&
      !stopped()) {
    ctx.observer->OnLog("Checking the answer of the preprocessed problem without preprocessing\n",
                        LogSeverity::kInfo);
    if (auto check = SearchInChild(p, limits, MipGoal::kOptimum, ctx)) {
      const bool better =
          HasPoint(*check) && !breaks_problem(*check) &&
          (!HasPoint(s) || breaks_problem(s) ||
           ctx.direction * (s.objective - check->objective) > 1e-9 * (1 + std::fabs(s.objective)));
      const bool confirmed_infeasible = check->status == SolStatus::kInfeasible && !HasPoint(s);
      if (better || confirmed_infeasible) {
        ctx.observer->OnLog(logging::Sprintf("The search without preprocessing answers: %s\n",
                                             SolStatusName(check->status)),
                            LogSeverity::kInfo);
        s = std::move(*check);
      }
    }
  }
  if (s.status == SolStatus::kUnbounded) SettleUnbounded(p, limits, ctx, s);
  if (breaks_problem(s)) {
    ctx.observer->OnLog("The solution found breaks the problem: no answer can be given\n",
                        LogSeverity::kError);
    s.status = SolStatus::kUnknown;
    s.termination = kTrmNumerical;
  }
  // An answer short of a proof after a stop says what stopped it.
  if ((s.status == SolStatus::kFeasible || s.status == SolStatus::kNoSolution) && stopped() &&
      s.termination == kResOk) {
    s.termination = TerminationFor(ctx.control->stop.load());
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
