// What every problem that a reader accepts must satisfy before the solver libraries see it:
// they index without checks and stop the process on values beyond their limits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "zelvik/problem.h"
#include "zelvik/reader_support.h"
#include "zelvik/readers.h"

namespace orvane::fuzz {

// A std::string can carry a NUL in its middle, where code that takes the name as a C string would
// stop reading, so length and content are tested separately.
inline void CheckName(const std::string& name) {
  Check(!name.empty() && name.size() <= zelvik::kMaxNameLength, "names are 1 to 255 bytes");
  Check(name.find('\0') == std::string::npos, "names hold no NUL");
}

// An empty problem passes: without columns, rows or entries the loops do nothing, and the offset
// alone is tested.
inline void CheckProblem(const zelvik::Problem& p) {
  Check(std::isfinite(p.objective_offset), "the objective constant is finite");
  for (const zelvik::Column& c : p.columns) {
    CheckName(c.name);
    // The comparison is strict, so a coefficient equal to kMaxCoefficient is already refused.
    Check(std::isfinite(c.objective) && std::abs(c.objective) < zelvik::kMaxCoefficient,
          "objective coefficients are finite and within the solver's limit");
    // NaN needs its own test because it compares unequal to kInf and would slip through the other
    // two. A free column (-kInf to kInf) passes, and so do crossed bounds such as 3 to 1, since
    // the two are not compared with each other.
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
  // Remembers the positions met so far, so a repeat is found even when other entries lie between
  // the two.
  std::set<std::pair<int32_t, int32_t>> seen;
  for (const zelvik::Entry& e : p.entries) {
    // Indexes are zero-based and signed: with 3 rows, 0 to 2 pass while -1 and 3 fail. With no
    // rows or no columns every entry fails.
    Check(e.row >= 0 && static_cast<size_t>(e.row) < p.rows.size() && e.column >= 0 &&
              static_cast<size_t>(e.column) < p.columns.size(),
          "matrix entries index existing rows and columns");
    Check(std::isfinite(e.value) && std::abs(e.value) < zelvik::kMaxCoefficient,
          "matrix coefficients are finite and within the solver's limit");
    Check(seen.emplace(e.row, e.column).second, "each matrix position is given once");
  }
}

// Compares exactly and in order: the same rows listed differently count as a difference. Equal
// infinities match; a NaN would not even match itself, but CheckProblem has ruled that out for the
// first problem.
inline bool SameProblem(const zelvik::Problem& a, const zelvik::Problem& b) {
  auto same_column = [](const zelvik::Column& x, const zelvik::Column& y) {
    return x.name == y.name && x.lower == y.lower && x.upper == y.upper &&
           x.objective == y.objective && x.type == y.type;
  };
  auto same_row = [](const zelvik::Row& x, const zelvik::Row& y) {
    return x.name == y.name && x.lower == y.lower && x.upper == y.upper;
  };
  auto same_entry = [](const zelvik::Entry& x, const zelvik::Entry& y) {
    return x.row == y.row && x.column == y.column && x.value == y.value;
  };
  // Giving std::equal both ends of both ranges makes a difference in length a mismatch instead of
  // a read past the shorter one.
  return a.name == b.name && a.sense == b.sense && a.objective_offset == b.objective_offset &&
         std::equal(a.columns.begin(), a.columns.end(), b.columns.begin(), b.columns.end(),
                    same_column) &&
         std::equal(a.rows.begin(), a.rows.end(), b.rows.begin(), b.rows.end(), same_row) &&
         std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                    same_entry);
}

// Reads data as the format and checks what comes out; the same text cut into small pieces (as
// decompression hands it over) reads the same.
inline void ReadAndCheck(std::string_view data, zelvik::ProblemFormat format) {
  Result<zelvik::Problem> p = zelvik::ReadProblem(data, format);
  if (p) {
    CheckProblem(*p);
  } else {
    Check(!p.error().text().empty(), "a refusal says why");
  }
  // The piece size runs from 1 to 7 and is never zero, even for empty data. It comes from the
  // length, so an input is cut the same way on every run: 16 bytes give 1 + 2 = 3.
  zelvik::TextSource pieces(data, zelvik::Compression::kNone, SIZE_MAX, 1 + data.size() % 7);
  Result<zelvik::Problem> q = zelvik::ReadProblem(pieces, format);
  Check(p.has_value() == q.has_value(), "a text in pieces is accepted or refused as a whole");
  if (p && q) Check(SameProblem(*p, *q), "a text in pieces reads as the whole");
  if (!p && !q) Check(p.error().text() == q.error().text(), "a text in pieces fails alike");
}

}  // namespace orvane::fuzz
