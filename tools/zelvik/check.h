// The solution checked against its problem: the objective recomputed from the point (constant
// included) and the point's largest violations, all from the problem itself, so that a fault
// in the solver or in the way its answer is read cannot pass unnoticed. See docs/formats.md.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"
#include "zelvik/problem.h"

namespace orvane::zelvik {

struct Solution;

// The largest violations are absolute: a value outside [lower, upper] by this much. They are 0
// for a point that meets everything.
struct SolutionCheck {
  double objective = 0.0;              // recomputed, constant included
  double bound_violation = 0.0;        // of a column's bounds
  double row_violation = 0.0;          // of a row's bounds, activity recomputed from the entries
  double integrality_violation = 0.0;  // distance of an integer column to the nearest integer
  // The recomputed objective differs from the solver's by more than kObjectiveTolerance times
  // max(1, |solver's objective|).
  bool objective_mismatch = false;

  bool operator==(const SolutionCheck&) const = default;
};

inline constexpr double kObjectiveTolerance = 1e-6;

// Only a solution that carries a point (optimal or feasible) is checked; nullopt otherwise.
// Linear in the problem's size. A solution whose value counts do not match the problem's is
// reported with infinite violations rather than read out of range.
std::optional<SolutionCheck> CheckSolution(const Problem& p, const Solution& s);

// The check as one line of "key=value" words, the form the solver sends, the server stores
// beside the solution and returns in a response header:
//   objective=12.5 bound=0 row=1e-09 integrality=0 objective-mismatch=no
std::string FormatCheckLine(const SolutionCheck& c);
Result<SolutionCheck> ParseCheckLine(std::string_view line);

}  // namespace orvane::zelvik
