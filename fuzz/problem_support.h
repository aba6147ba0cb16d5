// What every problem that a reader accepts must satisfy before the solver libraries see it:
// they index without checks and stop the process on values beyond their limits.
#pragma once

#include <cmath>
#include <set>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "zelvik/problem.h"
#include "zelvik/reader_support.h"
#include "zelvik/readers.h"

namespace orvane::fuzz {

// Shared by column and row names. The length is tested in bytes, and the NUL search matters
// because a std::string can hold one where C string code would stop reading.
inline void CheckName(const std::string& name) {
  Check(!name.empty() && name.size() <= zelvik::kMaxNameLength, "names are 1 to 255 bytes");
  Check(name.find('\0') == std::string::npos, "names hold no NUL");
}

inline void CheckProblem(const zelvik::Problem& p) {
  Check(std::isfinite(p.objective_offset), "the objective constant is finite");
  for (const zelvik::Column& c : p.columns) {
    CheckName(c.name);
    Check(std::isfinite(c.objective) && std::abs(c.objective) < zelvik::kMaxCoefficient,
          "objective coefficients are finite and within the solver's limit");
    // An open side is allowed: lower -kInf with upper kInf passes, while lower kInf fails. The
    // order of the two bounds is not tested, so a column from 5 to 3 passes, and the same holds
    // for rows below.
    Check(!std::isnan(c.lower) && !std::isnan(c.upper) && c.lower != zelvik::kInf &&
              c.upper != -zelvik::kInf,
          "column bounds are numbers and not infinite the wrong way");
  }
  for (const zelvik::Row& r : p.rows) {
    CheckName(r.name);
    Check(!std::isnan(r.lower) && !std::isnan(r.upper) && r.lower != zelvik::kInf &&
              r.upper != -zelvik::kInf,
          "row bounds are numbers and not infinite the wrong way");
  }
  // Positions already met, as (row, column); emplace reports false for a repeat, so (2, 3) given
  // twice fails even with equal values.
  std::set<std::pair<int32_t, int32_t>> seen;
  for (const zelvik::Entry& e : p.entries) {
    // With 3 rows, indexes 0 to 2 pass; a problem without rows or columns can hold no entries.
    Check(e.row >= 0 && static_cast<size_t>(e.row) < p.rows.size() && e.column >= 0 &&
              static_cast<size_t>(e.column) < p.columns.size(),
          "matrix entries index existing rows and columns");
    Check(std::isfinite(e.value) && std::abs(e.value) < zelvik::kMaxCoefficient,
          "matrix coefficients are finite and within the solver's limit");
    Check(seen.emplace(e.row, e.column).second, "each matrix position is given once");
  }
}

// Reads data as the format and checks what comes out.
inline void ReadAndCheck(std::string_view data, zelvik::ProblemFormat format) {
  Result<zelvik::Problem> p = zelvik::ReadProblem(data, format);
  if (p) {
    CheckProblem(*p);
  } else {
    // Refusing the input is a valid outcome, but the error must carry a text.
    Check(!p.error().text().empty(), "a refusal says why");
  }
}

}  // namespace orvane::fuzz
