// A solve's outcome and its stored forms: the binary solution record (stored zstd-compressed),
// the text report and the JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"
#include "zelvik/check.h"
#include "zelvik/codes.h"
#include "zelvik/problem.h"

namespace orvane::zelvik {

enum class SolStatus : std::uint8_t {
  kUnknown = 0,
  kOptimal = 1,
  kFeasible = 2,    // a solution, optimality not proven (stopped or limited)
  kInfeasible = 3,  // proven: no feasible point
  kUnbounded = 4,   // proven: the objective improves without limit
  kNoSolution = 5,  // stopped or limited before any feasible point was found
};

const char* SolStatusName(SolStatus s);

struct SolValue {
  std::string name;
  double value = 0.0;
  double dual = 0.0;  // reduced cost for variables, dual value for constraints (LP only)

  bool operator==(const SolValue&) const = default;
};

struct Solution {
  std::string problem_name;
  std::string response = kResOk;
  std::string termination = kResOk;
  SolStatus status = SolStatus::kUnknown;
  bool is_mip = false;
  ObjSense sense = ObjSense::kMinimize;
  double objective = 0.0;
  double bound = 0.0;  // best proven bound on the objective (equal to it for a solved LP)
  double solve_seconds = 0.0;
  std::int64_t iterations = 0;
  std::int64_t nodes = 0;
  std::vector<SolValue> columns;
  std::vector<SolValue> rows;

  bool operator==(const Solution&) const = default;
};

// The binary solution record (uncompressed); see docs/formats.md.
std::string EncodeBinary(const Solution& s);
Result<Solution> DecodeBinary(std::string_view data);

// The form the solver sends and the server stores as "solution.b.zst".
std::string EncodeStored(const Solution& s);
Result<Solution> DecodeStored(std::string_view data);

// With a check, the text report gains a "Check:" line and the JSON form a "check" object; a
// solution stored without one (an earlier release, or no point to check) shows none.
std::string FormatText(const Solution& s, const std::optional<SolutionCheck>& check = {});
std::string FormatJson(const Solution& s, const std::optional<SolutionCheck>& check = {});

}  // namespace orvane::zelvik
