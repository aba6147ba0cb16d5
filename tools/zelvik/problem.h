// The in-memory problem every reader produces and the solver consumes. Plain data, so that
// only the reader and solver sources need the COIN-OR headers.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orvane::zelvik {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

enum class ObjSense { kMinimize, kMaximize };

enum class VarType { kContinuous, kInteger };

struct Column {
  std::string name;
  double lower = 0.0;
  double upper = kInf;
  double objective = 0.0;
  VarType type = VarType::kContinuous;
};

struct Row {
  std::string name;
  double lower = -kInf;
  double upper = kInf;
};

// One non-zero of the constraint matrix.
struct Entry {
  std::int32_t row;
  std::int32_t column;
  double value;
};

struct Problem {
  std::string name;
  ObjSense sense = ObjSense::kMinimize;
  double objective_offset = 0.0;  // constant term added to the objective value
  std::vector<Column> columns;
  std::vector<Row> rows;
  std::vector<Entry> entries;

  bool IsMip() const {
    for (const Column& c : columns) {
      if (c.type == VarType::kInteger) return true;
    }
    return false;
  }
};

}  // namespace orvane::zelvik
