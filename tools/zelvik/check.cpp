/*
 * Recomputes a solution's objective and largest violations from the problem data, and carries the
 * outcome as one line of text. CheckSolution walks the columns once for objective, bounds and
 * integrality, then sums the entries into row activities and measures those against the row
 * bounds. FormatCheckLine and ParseCheckLine share the key constants, so that writer and reader
 * agree on the spelling. The reader takes the words in any order but wants all five keys.
 */
#include "zelvik/check.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "logging/format.h"
#include "zelvik/solution.h"

namespace orvane::zelvik {

namespace {

// How far v lies outside [lower, upper]; a value that is no number counts as infinitely far.
double Outside(double v, double lower, double upper) {
  // Both comparisons below are false for a NaN, which would otherwise pass as 0.
  if (std::isnan(v)) return kInf;
  if (v < lower) return lower - v;
  if (v > upper) return v - upper;
  return 0.0;
}

constexpr char kObjective[] = "objective";
constexpr char kBound[] = "bound";
constexpr char kRow[] = "row";
constexpr char kIntegrality[] = "integrality";
constexpr char kMismatch[] = "objective-mismatch";

// The whole text has to be one number: "1.5x" is refused because from_chars stops before the x.
// "inf" is accepted, so an infinite violation can be read back.
Result<double> ParseNumber(std::string_view key, std::string_view text) {
  double v = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail("Bad check value for " + std::string(key) + ": '" + std::string(text) + "'");
  }
  return v;
}

}  // namespace

std::optional<SolutionCheck> CheckSolution(const Problem& p, const Solution& s) {
  if (s.status != SolStatus::kOptimal && s.status != SolStatus::kFeasible) return std::nullopt;
  SolutionCheck c;
  // This comes before the loops below, which index s.columns by the problem's column numbers.
  if (s.columns.size() != p.columns.size()) {
    c.objective = kInf;
    c.bound_violation = c.row_violation = c.integrality_violation = kInf;
    c.objective_mismatch = true;
    return c;
  }
  c.objective = p.objective_offset;
  for (size_t j = 0; j < p.columns.size(); ++j) {
    const Column& col = p.columns[j];
    const double x = s.columns[j].value;
    c.objective += col.objective * x;
    c.bound_violation = std::max(c.bound_violation, Outside(x, col.lower, col.upper));
    if (col.type == VarType::kInteger) {
      // 2.75 is 0.25 away from 3. An infinity minus its own rounding would be NaN, which std::max
      // drops here, hence the separate case.
      c.integrality_violation =
          std::max(c.integrality_violation, std::isfinite(x) ? std::abs(x - std::round(x)) : kInf);
    }
  }
  // Entries can come in any order and repeated positions add up; a row without entries has
  // activity 0.
  std::vector<double> activity(p.rows.size(), 0.0);
  for (const Entry& e : p.entries) {
    activity[static_cast<size_t>(e.row)] +=
        e.value * s.columns[static_cast<size_t>(e.column)].value;
  }
  for (size_t i = 0; i < p.rows.size(); ++i) {
    c.row_violation =
        std::max(c.row_violation, Outside(activity[i], p.rows[i].lower, p.rows[i].upper));
  }
  // For a solver objective of 3089 the allowed difference is 0.003089; below 1 in size it stays at
  // 1e-6.
  const double scale = std::max(1.0, std::abs(s.objective));
  // Written so that a NaN on either side counts as a mismatch.
  c.objective_mismatch = !(std::abs(c.objective - s.objective) <= kObjectiveTolerance * scale);
  return c;
}

std::string FormatCheckLine(const SolutionCheck& c) {
  // Seventeen digits bring the objective back exactly; the violations keep six, so a parsed check
  // need not equal the one that was written.
  return logging::Sprintf("%s=%.17g %s=%.6g %s=%.6g %s=%.6g %s=%s", kObjective, c.objective, kBound,
                          c.bound_violation, kRow, c.row_violation, kIntegrality,
                          c.integrality_violation, kMismatch, c.objective_mismatch ? "yes" : "no");
}

Result<SolutionCheck> ParseCheckLine(std::string_view line) {
  SolutionCheck c;
  // Bits 0 to 3 follow the order of the numbers table and bit 4 is the mismatch word, which
  // together make 0x1f. When a key is repeated, its last value stands.
  unsigned seen = 0;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    std::string_view word = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word.empty()) continue;
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) return Fail("Bad check word '" + std::string(word) + "'");
    std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
    const struct {
      const char* key;
      double* field;
    } numbers[] = {{kObjective, &c.objective},
                   {kBound, &c.bound_violation},
                   {kRow, &c.row_violation},
                   {kIntegrality, &c.integrality_violation}};
    for (unsigned i = 0; i < std::size(numbers); ++i) {
      if (key != numbers[i].key) continue;
      auto v = ParseNumber(key, value);
      if (!v) return Fail(v.error());
      *numbers[i].field = *v;
      seen |= 1u << i;
    }
    if (key == kMismatch) {
      if (value != "yes" && value != "no") {
        return Fail("Bad check value for " + std::string(key) + ": '" + std::string(value) + "'");
      }
      c.objective_mismatch = value == "yes";
      seen |= 1u << 4;
    }
    // Other words are skipped: a later solver may report more.
  }
  if (seen != 0x1f) return Fail("Incomplete check line");
  return c;
}

}  // namespace orvane::zelvik
