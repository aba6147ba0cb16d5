/*
 * Turns a solution into a checksummed binary record and back, and renders it as plain text or
 * JSON. The record is a magic prefix, the fields in a fixed order and a CRC-32 of all that
 * precedes it; the stored form is this record compressed with zstd. Decoding checks the magic,
 * then the checksum, then the structure, so fields are parsed only from bytes whose checksum
 * matches. The record carries no field tags, so the encoder and decoder must change together. A
 * check result goes into the text and JSON output, never into the record.
 */
#include "zelvik/solution.h"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "logging/format.h"
#include "zelvik/codec.h"

namespace orvane::zelvik {

namespace {

// Spelled out as characters because a string literal would add a terminating NUL and not fit;
// sizeof is then exactly the 8 bytes written and compared.
constexpr char kMagic[8] = {'Z', 'V', 'X', 'S', 'O', 'L', '\0', '\1'};
static_assert(std::endian::native == std::endian::little, "the record is written little-endian");

// Appends values back to back with no padding or type marks. The width of each value comes from
// its C++ type, so changing the type of a field changes the record layout.
class Writer {
 public:
  template <class T>
  void Put(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out_.append(b, sizeof(T));
  }
  void PutString(std::string_view s) {
    // The length goes first, so text may hold any byte, even NUL: "afiro" takes 4 + 5 = 9 bytes.
    Put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void PutValues(const std::vector<SolValue>& values) {
    Put<std::uint32_t>(static_cast<std::uint32_t>(values.size()));
    for (const SolValue& v : values) {
      PutString(v.name);
      Put(v.value);
      Put(v.dual);
    }
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Consumes a view from the front, so the viewed data must outlive the reader. A getter returns
// false when too few bytes remain, and may by then have consumed a length or count, so the caller
// has to give up at the first failure.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
  bool Get(T& v) {
    if (in_.size() < sizeof(T)) return false;
    // Copies bytes instead of casting the pointer, since a value after a string of arbitrary
    // length may be unaligned.
    std::memcpy(&v, in_.data(), sizeof(T));
    in_.remove_prefix(sizeof(T));
    return true;
  }
  bool GetString(std::string& s) {
    std::uint32_t n = 0;
    // Get has already removed the length, so the size compared here is that of the remaining bytes
    // alone.
    if (!Get(n) || in_.size() < n) return false;
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool GetValues(std::vector<SolValue>& values) {
    std::uint32_t n = 0;
    if (!Get(n)) return false;
    // Each entry takes at least 20 bytes: refuse counts the data cannot hold before allocating.
    if (n > in_.size() / 20) return false;
    values.resize(n);
    for (SolValue& v : values) {
      if (!GetString(v.name) || !Get(v.value) || !Get(v.dual)) return false;
    }
    return true;
  }
  // Lets the decoder refuse a record with bytes left over after the last field.
  bool empty() const { return in_.empty(); }

 private:
  std::string_view in_;
};

std::uint32_t Crc(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// JSON has no way to write infinity or NaN, so these become null.
nlohmann::json Number(double v) {
  if (std::isfinite(v)) return v;
  return nullptr;
}

std::string Num(double v) { return logging::Sprintf("%.10g", v); }

}  // namespace

const char* SolStatusName(SolStatus s) {
  switch (s) {
    case SolStatus::kOptimal:
      return "OPTIMAL";
    case SolStatus::kFeasible:
      return "FEASIBLE";
    case SolStatus::kInfeasible:
      return "INFEASIBLE";
    case SolStatus::kUnbounded:
      return "UNBOUNDED";
    case SolStatus::kNoSolution:
      return "NO_SOLUTION";
    // Leaves the switch for the shared return, which also covers a value outside the enumeration.
    case SolStatus::kUnknown:
      break;
  }
  return "UNKNOWN";
}

std::string EncodeBinary(const Solution& s) {
  Writer w;
  w.out().append(kMagic, sizeof(kMagic));
  w.PutString(s.problem_name);
  w.PutString(s.response);
  w.PutString(s.termination);
  // Stores the numeric value of the enumerator, so renumbering SolStatus would change the meaning
  // of files already written.
  w.Put<std::uint8_t>(static_cast<std::uint8_t>(s.status));
  w.Put<std::uint8_t>(s.is_mip ? 1 : 0);
  w.Put<std::uint8_t>(s.sense == ObjSense::kMaximize ? 1 : 0);
  w.Put(s.objective);
  w.Put(s.bound);
  w.Put(s.solve_seconds);
  w.Put(s.iterations);
  w.Put(s.nodes);
  w.PutValues(s.columns);
  w.PutValues(s.rows);
  // The checksum is computed before Put appends it, so it covers the magic and all fields but not
  // itself.
  w.Put<std::uint32_t>(Crc(w.out()));
  return std::move(w.out());
}

Result<Solution> DecodeBinary(std::string_view data) {
  // The minimum of 8 + 4 = 12 bytes also keeps the size subtractions below from wrapping around.
  if (data.size() < sizeof(kMagic) + 4 || std::memcmp(data.data(), kMagic, sizeof(kMagic)) != 0) {
    return Fail("Not a solution file");
  }
  std::uint32_t stored_crc = 0;
  std::memcpy(&stored_crc, data.data() + data.size() - 4, 4);
  if (Crc(data.substr(0, data.size() - 4)) != stored_crc) {
    return Fail("Damaged solution file: checksum mismatch");
  }
  Reader r(data.substr(sizeof(kMagic), data.size() - 4 - sizeof(kMagic)));
  Solution s;
  std::uint8_t status = 0, mip = 0, sense = 0;
  // The chain follows the order of EncodeBinary and stops at the first failed read. The closing
  // empty() makes the fields account for the whole body.
  bool ok = r.GetString(s.problem_name) && r.GetString(s.response) && r.GetString(s.termination) &&
            r.Get(status) && r.Get(mip) && r.Get(sense) && r.Get(s.objective) && r.Get(s.bound) &&
            r.Get(s.solve_seconds) && r.Get(s.iterations) && r.Get(s.nodes) &&
            r.GetValues(s.columns) && r.GetValues(s.rows) && r.empty();
  // Checked before the cast below, so only known values become a SolStatus. An enumerator placed
  // after kNoSolution would be refused until this limit is raised.
  if (!ok || status > static_cast<std::uint8_t>(SolStatus::kNoSolution) || mip > 1 || sense > 1) {
    return Fail("Damaged solution file: bad structure");
  }
  s.status = static_cast<SolStatus>(status);
  s.is_mip = mip == 1;
  s.sense = sense == 1 ? ObjSense::kMaximize : ObjSense::kMinimize;
  return s;
}

std::string EncodeStored(const Solution& s) {
  return Compress(EncodeBinary(s), Compression::kZstd);
}

Result<Solution> DecodeStored(std::string_view data) {
  auto plain = Decompress(data, Compression::kZstd);
  if (!plain) return Fail("Damaged solution file: " + plain.error().text());
  return DecodeBinary(*plain);
}

std::string FormatText(const Solution& s, const std::optional<SolutionCheck>& check) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out += key;
    out += value;
    out += '\n';
  };
  // A problem proven infeasible or unbounded has no solution, yet the solver leaves an objective
  // and a point behind (its last iterate, which may break the bounds): printed, they would read
  // as a result.
  std::string_view no_solution;
  // Sets the sentence for the two statuses without a solution; if it stays empty, the values are
  // printed further down.
  switch (s.status) {
    case SolStatus::kInfeasible:
      no_solution = "There is no feasible solution: no point meets every constraint and bound.";
      break;
    case SolStatus::kUnbounded:
      no_solution = s.is_mip ? "There is no bounded solution: the objective of the LP relaxation "
                               "improves without limit."
                             : "There is no bounded solution: the objective improves without "
                               "limit.";
      break;
    case SolStatus::kNoSolution:
    case SolStatus::kUnknown:
    case SolStatus::kOptimal:
    case SolStatus::kFeasible:
      break;
  }
  line("Problem:     ", s.problem_name);
  line("Response:    ", s.response);
  line("Termination: ", s.termination);
  line("Status:      ", SolStatusName(s.status));
  line("Kind:        ", s.is_mip ? "MIP" : "LP");
  line("Sense:       ", s.sense == ObjSense::kMaximize ? "max" : "min");
  if (no_solution.empty()) {
    line("Objective:   ", Num(s.objective));
    line("Best bound:  ", Num(s.bound));
    // Nested here so that a check is also left out when the objective it refers to is not shown.
    if (check) {
      std::string text =
          logging::Sprintf("objective %s, largest violations: bound %s, row %s, integrality %s",
                           Num(check->objective), Num(check->bound_violation),
                           Num(check->row_violation), Num(check->integrality_violation));
      if (check->objective_mismatch) text += "; the recomputed objective DIFFERS from the solver's";
      line("Check:       ", text);
    }
  }
  line("Iterations:  ", std::to_string(s.iterations));
  line("Nodes:       ", std::to_string(s.nodes));
  line("Solve time:  ", logging::Sprintf("%.3f s", s.solve_seconds));
  // Returns before the tables, so the leftover point is not listed either.
  if (!no_solution.empty()) {
    out += '\n';
    line("", no_solution);
    return out;
  }
  out += logging::Sprintf("\nVariables (%d)\n%-20s %20s %20s\n", s.columns.size(), "name", "value",
                          "reduced cost");
  // The dual field of a column is its reduced cost; in a row the same field is the constraint's
  // dual, and value is its activity.
  for (const SolValue& v : s.columns) {
    out += logging::Sprintf("%-20s %20s %20s\n", v.name, Num(v.value), Num(v.dual));
  }
  out += logging::Sprintf("\nConstraints (%d)\n%-20s %20s %20s\n", s.rows.size(), "name",
                          "activity", "dual");
  for (const SolValue& v : s.rows) {
    out += logging::Sprintf("%-20s %20s %20s\n", v.name, Num(v.value), Num(v.dual));
  }
  return out;
}

std::string FormatJson(const Solution& s, const std::optional<SolutionCheck>& check) {
  // Unlike the text form, this keeps the objective, bound and point for every status, so a
  // consumer must look at "status" before using them.
  nlohmann::json doc = {
      {"problem", s.problem_name},        {"response", s.response},
      {"termination", s.termination},     {"status", SolStatusName(s.status)},
      {"kind", s.is_mip ? "MIP" : "LP"},  {"sense", s.sense == ObjSense::kMaximize ? "max" : "min"},
      {"objective", Number(s.objective)}, {"bound", Number(s.bound)},
      {"iterations", s.iterations},       {"nodes", s.nodes},
      {"solve_seconds", s.solve_seconds},
  };
  if (check) {
    doc["check"] = {{"objective", Number(check->objective)},
                    {"bound_violation", Number(check->bound_violation)},
                    {"row_violation", Number(check->row_violation)},
                    {"integrality_violation", Number(check->integrality_violation)},
                    {"objective_mismatch", check->objective_mismatch}};
  }
  // Starting from an explicit array makes an empty problem print [] and not null.
  auto& vars = doc["variables"] = nlohmann::json::array();
  for (const SolValue& v : s.columns) {
    vars.push_back(
        {{"name", v.name}, {"value", Number(v.value)}, {"reduced_cost", Number(v.dual)}});
  }
  auto& cons = doc["constraints"] = nlohmann::json::array();
  for (const SolValue& v : s.rows) {
    cons.push_back({{"name", v.name}, {"activity", Number(v.value)}, {"dual", Number(v.dual)}});
  }
  // Names come from user files and need not be UTF-8; replace rather than throw.
  return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace orvane::zelvik
