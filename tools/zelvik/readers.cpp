#include "zelvik/readers.h"

#include <cmath>

#include "logging/format.h"
#include "zelvik/reader_support.h"

namespace orvane::zelvik {

namespace {

Result<Problem> ReadFormat(TextSource& data, ProblemFormat format) {
  switch (format) {
    case ProblemFormat::kMps:
      return ReadMps(data);
    case ProblemFormat::kLp:
      return ReadLp(data);
    case ProblemFormat::kJson:
      return ReadJsonProblem(data);
  }
  return Fail("Unsupported problem format");
}

Result<void> CheckFiniteBound(double v, std::string_view what, const std::string& name) {
  if (std::isinf(v) || std::abs(v) < kMaxFiniteBound) return {};
  return Fail(
      logging::Sprintf("the %s of %s is %g, beyond the solver's limit of %g (a bound of "
                       "%g or more means none)",
                       what, Quoted(name), v, kMaxFiniteBound, kInfiniteBound));
}

// Bounds at or beyond kInfiniteBound become infinite; a lower bound of +infinity or an upper
// bound of -infinity is refused, and so is a finite bound that the libraries cannot carry.
Result<void> NormalizeBounds(double& lower, double& upper, const std::string& name) {
  if (lower <= -kInfiniteBound) lower = -kInf;
  if (upper >= kInfiniteBound) upper = kInf;
  if (lower >= kInfiniteBound) return Fail("lower bound +infinity on " + Quoted(name));
  if (upper <= -kInfiniteBound) return Fail("upper bound -infinity on " + Quoted(name));
  if (auto r = CheckFiniteBound(lower, "lower bound", name); !r) return r;
  return CheckFiniteBound(upper, "upper bound", name);
}

Result<void> CheckCoefficient(double v, std::string_view what, const std::string& name) {
  if (std::abs(v) < kMaxCoefficient) return {};
  return Fail(logging::Sprintf("%s %s is %g, beyond the solver's limit of %g", what, Quoted(name),
                               v, kMaxCoefficient));
}

// The same rules for every format, so that the solver libraries (which assert on such values
// and end the process) never see them.
Result<void> CheckNumbers(Problem& p) {
  for (Column& c : p.columns) {
    if (auto r = NormalizeBounds(c.lower, c.upper, c.name); !r) return r;
    if (auto r = CheckCoefficient(c.objective, "the objective coefficient of", c.name); !r)
      return r;
  }
  for (Row& r : p.rows) {
    if (auto ok = NormalizeBounds(r.lower, r.upper, r.name); !ok) return ok;
  }
  for (const Entry& e : p.entries) {
    if (auto r = CheckCoefficient(e.value, "a coefficient in", p.rows[e.row].name); !r) return r;
  }
  return {};
}

}  // namespace

Result<Problem> ReadProblem(TextSource& text, ProblemFormat format) {
  auto p = ReadFormat(text, format);
  if (!p) return p;
  if (auto r = CheckNumbers(*p); !r) return Fail("Malformed problem data: " + r.error().text());
  return p;
}

Result<Problem> ReadProblem(std::string_view data, ProblemFormat format) {
  TextSource text(data, Compression::kNone);
  return ReadProblem(text, format);
}

Result<Problem> ReadProblem(std::string_view data, const ContentType& type, size_t max_size) {
  TextSource text(data, type.compression, max_size);
  return ReadProblem(text, type.format);
}

}  // namespace orvane::zelvik
