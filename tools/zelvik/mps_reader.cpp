// MPS reader, fixed or free format, bounded by reader_support.h: any input ends in a Problem
// or an error that names the line. It reads line by line as the text is decoded.
#include <cmath>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelvik/reader_support.h"
#include "zelvik/readers.h"

namespace orvane::zelvik {

namespace {

enum class Section { kNone, kObjSense, kRows, kColumns, kRhs, kRanges, kBounds };

// The fields of a data line by their place in the fixed layout (columns 2-3, 5-12, 15-22,
// 25-36, 40-47, 50-61). A free-format line's words are placed where the section expects them.
struct Fields {
  std::string_view type;
  std::string_view name1;
  std::string_view name2;
  std::string_view num1;
  std::string_view name3;
  std::string_view num2;
};

struct Span {
  size_t begin, end;
};
// Half-open and zero-based, so columns 5-12 of the layout become {4, 12}. The gaps that FitsFixed
// checks are the positions between these spans, among them 12-13 and 22-23.
constexpr Span kFixedFields[] = {{1, 3}, {4, 12}, {14, 22}, {24, 36}, {39, 47}, {49, 61}};
constexpr size_t kFixedWidth = 61;

// A data line holds at most six fields of at most 255 bytes each; this leaves room for blanks
// between them many times over. A longer line is refused rather than held, whatever it is.
constexpr size_t kMaxLineLength = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A line that is neither blank nor a comment; data lines start with a blank.
bool IsComment(std::string_view line) { return Trim(line).empty() || line.front() == '*'; }
// Needs a non-empty line; the callers test IsComment first, which covers blank ones.
bool IsData(std::string_view line) { return IsBlank(line.front()); }

// A data line fits the fixed layout when everything outside the fields is blank.
bool FitsFixed(std::string_view line) {
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  if (line.size() > kFixedWidth || line.find('\t') != std::string_view::npos) return false;
  size_t next = 0;
  for (const Span& f : kFixedFields) {
    for (size_t i = next; i < f.begin && i < line.size(); ++i) {
      if (line[i] != ' ') return false;
    }
    next = f.end;
  }
  return true;
}

Fields FixedFields(std::string_view line) {
  std::string_view f[6];
  for (size_t k = 0; k < 6; ++k) {
    const Span& s = kFixedFields[k];
    // substr throws when the start lies beyond the end, so fields past the end of a short line
    // stay empty. Blanks inside a field survive the trim, which allows names such as "ROW 1".
    if (s.begin < line.size()) f[k] = Trim(line.substr(s.begin, s.end - s.begin));
  }
  return {f[0], f[1], f[2], f[3], f[4], f[5]};
}

// Expects the type in upper case. With SC listed, a free-format SC line that has its value passes
// the field count, and OnBound reports the type itself.
bool BoundHasValue(std::string_view type) {
  return type == "UP" || type == "LO" || type == "FX" || type == "LI" || type == "UI" ||
         type == "SC";
}

// Places a free-format line's words as the fixed layout would hold them.
Result<Fields> FreeFields(Section section, const std::vector<std::string_view>& w) {
  Fields f;
  auto count_error = [&] {
    return Fail("unexpected number of fields (" + std::to_string(w.size()) + ")");
  };
  switch (section) {
    case Section::kRows:
      if (w.size() != 2) return count_error();
      f.type = w[0];
      f.name1 = w[1];
      return f;
    case Section::kColumns:
      // The marker's kind goes to name3, where the fixed layout has it, so OnColumn can treat both
      // formats alike. Without this case 'INTORG' would land in num1.
      if (w.size() == 3 && w[1] == "'MARKER'") {
        f.name1 = w[0];
        f.name2 = w[1];
        f.name3 = w[2];
        return f;
      }
      if (w.size() != 3 && w.size() != 5) return count_error();
      f.name1 = w[0];
      f.name2 = w[1];
      f.num1 = w[2];
      if (w.size() == 5) {
        f.name3 = w[3];
        f.num2 = w[4];
      }
      return f;
    case Section::kRhs:
    case Section::kRanges: {
      // The set name may be left out: an even count of words is pairs of row and value.
      if (w.size() < 2 || w.size() > 5) return count_error();
      // k is 1 when a set name leads. "RHS R1 5" has three words, so name1 is RHS and the pair
      // starts at w[1]; "R1 5 R2 7" has four, so name1 stays empty and the second pair is w[2] and
      // w[3].
      size_t k = w.size() % 2;
      if (k == 1) f.name1 = w[0];
      f.name2 = w[k];
      f.num1 = w[k + 1];
      if (w.size() - k == 4) {
        f.name3 = w[k + 2];
        f.num2 = w[k + 3];
      }
      return f;
    }
    case Section::kBounds: {
      if (w.empty()) return count_error();
      f.type = w[0];
      // The word count with a set name present: "UP BND X 4" has four, "FR BND X" three. One word
      // fewer means the set name is left out, as in "UP X 4" or "FR X". BV may carry a value after
      // its set and column, as in "BV BND X 1".
      size_t with_set = BoundHasValue(Upper(w[0])) ? 4 : 3;
      if (w.size() == with_set || (w.size() == 4 && Upper(w[0]) == "BV")) {
        f.name1 = w[1];
        f.name2 = w[2];
        if (w.size() == 4) f.num1 = w[3];
      } else if (w.size() == with_set - 1) {
        f.name2 = w[1];
        if (w.size() == 3) f.num1 = w[2];
      } else {
        return count_error();
      }
      return f;
    }
    case Section::kObjSense:
    case Section::kNone:
      break;
  }
  return f;
}

// How one reading (fixed or free) went, for ReadMps to choose.
struct Reading {
  Result<Problem> problem;
  bool fits_fixed;     // every data line read fits the fixed columns
  bool read_all;       // the reading went through to the end of the text
  bool source_failed;  // the text itself failed: another reading fails the same way
};

// Reads one way (fixed or free); ReadMps below chooses. The fixed reading stops at the first
// data line that does not fit the fixed columns.
class MpsReader {
 public:
  explicit MpsReader(bool fixed) : fixed_(fixed) {}

  Reading Read(TextSource& text) {
    Result<Problem> p = ReadLines(text);
    return {std::move(p), fits_fixed_, read_all_, source_failed_};
  }

 private:
  Result<Problem> ReadLines(TextSource& text) {
    LineReader lines(text, kMaxLineLength);
    std::string_view line;
    bool ended = false;
    while (!ended && lines.Next(line)) {
      if (IsComment(line)) continue;
      if (IsData(line) && fits_fixed_ && !FitsFixed(line)) {
        fits_fixed_ = false;
        if (fixed_) return Fail("line " + std::to_string(lines.number()) + " is free format");
      }
      Result<void> r = IsData(line) ? OnData(line) : OnHeader(line, ended);
      if (!r) {
        return Fail("Malformed MPS data: line " + std::to_string(lines.number()) + ": " +
                    r.error().text());
      }
    }
    if (!ended) {
      if (const std::optional<Error>& e = lines.error()) {
        source_failed_ = true;
        if (IsSourceError(*e)) return Fail(*e);
        return Fail("Malformed MPS data: " + e->text());
      }
      read_all_ = true;
      return Fail("Malformed MPS data: no ENDATA line (the data ends early)");
    }
    return Finish();
  }

  // Negative, so that a row index of 0 or more means a stored constraint; AddEntry and
  // SetRhsOrRange rely on that test.
  static constexpr std::int32_t kObjectiveRow = -1;
  static constexpr std::int32_t kFreeRow = -2;  // an N row after the first: dropped

  // Kept beside problem_.rows at the same index. The row's limits depend on type, right-hand side
  // and range together, so Finish works them out once the data has ended.
  struct RowData {
    char type;  // 'E', 'L' or 'G'
    double rhs = 0;
    // Empty means no range was given, which differs from a range of 0: an L row without one has no
    // lower limit, with 0 it becomes an equality.
    std::optional<double> range;
  };

  Result<void> OnHeader(std::string_view line, bool& ended) {
    std::vector<std::string_view> w = Words(line);
    std::string word = Upper(w[0]);
    Section next = Section::kNone;
    if (word == "NAME") {
      // Cut from the line, not the word list, so a problem name keeps its inner blanks. NAME
      // stands at the very start, as a line that begins with a blank is data.
      std::string_view name = Trim(line.substr(4));
      if (name.size() > kMaxNameLength) return CheckName(name, "problem");
      problem_.name = name;
      section_ = Section::kNone;
      return {};
    }
    if (word == "ENDATA") {
      ended = true;
      return {};
    }
    if (word == "OBJSENSE" || word == "OBJSENS") {
      if (w.size() > 1) return SetSense(w[1]);
      next = Section::kObjSense;
    } else if (word == "ROWS") {
      next = Section::kRows;
    } else if (word == "COLUMNS") {
      next = Section::kColumns;
    } else if (word == "RHS") {
      next = Section::kRhs;
    } else if (word == "RANGES") {
      next = Section::kRanges;
    } else if (word == "BOUNDS") {
      next = Section::kBounds;
    } else {
      return Fail("unknown section " + Quoted(w[0]));
    }
    // These sections may not repeat, but their order is not checked here. It follows from lookups:
    // COLUMNS, RHS and RANGES need their rows to be known, and BOUNDS its columns.
    if (!seen_.insert(next).second) return Fail("second " + word + " section");
    section_ = next;
    return {};
  }

  Result<void> SetSense(std::string_view word) {
    std::string s = Upper(word);
    if (s == "MAX" || s == "MAXIMIZE" || s == "MAXIMISE") {
      problem_.sense = ObjSense::kMaximize;
    } else if (s == "MIN" || s == "MINIMIZE" || s == "MINIMISE") {
      problem_.sense = ObjSense::kMinimize;
    } else {
      return Fail("unknown objective sense " + Quoted(word));
    }
    return {};
  }

  Result<void> OnData(std::string_view line) {
    if (section_ == Section::kNone) return Fail("data outside a section");
    if (section_ == Section::kObjSense) {
      std::vector<std::string_view> w = Words(line);
      if (w.size() != 1) return Fail("the objective sense must stand alone on its line");
      return SetSense(w[0]);
    }
    Fields f;
    if (fixed_) {
      f = FixedFields(line);
    } else {
      auto free = FreeFields(section_, Words(line));
      if (!free) return Fail(free.error());
      f = *free;
    }
    switch (section_) {
      case Section::kRows:
        return OnRow(f);
      case Section::kColumns:
        return OnColumn(f);
      case Section::kRhs:
      case Section::kRanges:
        return OnRhsOrRange(f);
      case Section::kBounds:
        return OnBound(f);
      case Section::kObjSense:
      case Section::kNone:
        break;
    }
    return {};
  }

  static Result<void> MustBeBlank(std::initializer_list<std::string_view> fields) {
    for (std::string_view f : fields) {
      if (!f.empty()) return Fail("unexpected field " + Quoted(f));
    }
    return {};
  }

  Result<void> OnRow(const Fields& f) {
    if (auto r = MustBeBlank({f.name2, f.num1, f.name3, f.num2}); !r) return r;
    if (auto r = CheckName(f.name1, "row"); !r) return r;
    std::string type = Upper(f.type);
    std::int32_t index;
    if (type == "N") {
      // The first N row is the objective. Later ones still enter row_index_, so that entries for
      // them are found, parsed and then dropped.
      index = has_objective_ ? kFreeRow : kObjectiveRow;
      has_objective_ = true;
    } else if (type == "E" || type == "L" || type == "G") {
      if (rows_.size() >= kMaxItems) return Fail("too many rows");
      index = static_cast<std::int32_t>(rows_.size());
      // rows_, problem_.rows and row_last_column_ grow together and share the index; a change that
      // adds to one must add to the others. The duplicate check comes after them, which does no
      // harm because a failure ends this reading.
      rows_.push_back({type[0], 0, std::nullopt});
      problem_.rows.push_back({std::string(f.name1)});
      row_last_column_.push_back(-1);
    } else {
      return Fail("unknown row type " + Quoted(f.type));
    }
    if (!row_index_.emplace(std::string(f.name1), index).second) {
      return Fail("duplicate row name " + Quoted(f.name1));
    }
    return {};
  }

  Result<std::int32_t> FindRow(std::string_view name) const {
    auto it = row_index_.find(std::string(name));
    if (it == row_index_.end()) return Fail("unknown row " + Quoted(name));
    return it->second;
  }

  Result<void> OnColumn(const Fields& f) {
    if (auto r = MustBeBlank({f.type}); !r) return r;
    // A marker starts no column; it sets the type given to the columns that follow, until the next
    // marker.
    if (f.name2 == "'MARKER'") {
      if (auto r = MustBeBlank({f.num1, f.num2}); !r) return r;
      if (f.name3 == "'INTORG'") {
        integer_ = true;
      } else if (f.name3 == "'INTEND'") {
        integer_ = false;
      } else {
        return Fail("unknown marker " + Quoted(f.name3));
      }
      return {};
    }
    if (auto r = CheckName(f.name1, "column"); !r) return r;
    // A column's lines must be consecutive. In the order X, Y, X the third line differs from the
    // current column Y, tries to create X again and fails at the emplace.
    if (current_column_ < 0 || problem_.columns[current_column_].name != f.name1) {
      if (problem_.columns.size() >= kMaxItems) return Fail("too many columns");
      auto index = static_cast<std::int32_t>(problem_.columns.size());
      if (!column_index_.emplace(std::string(f.name1), index).second) {
        return Fail("column " + Quoted(f.name1) + " appears in two places");
      }
      Column c;
      c.name = f.name1;
      c.type = integer_ ? VarType::kInteger : VarType::kContinuous;
      problem_.columns.push_back(std::move(c));
      lower_given_.push_back(false);
      current_column_ = index;
      objective_given_ = false;
    }
    if (auto r = AddEntry(f.name2, f.num1); !r) return r;
    if (f.name3.empty() && f.num2.empty()) return {};
    return AddEntry(f.name3, f.num2);
  }

  Result<void> AddEntry(std::string_view row_name, std::string_view value_text) {
    auto row = FindRow(row_name);
    if (!row) return Fail(row.error());
    auto value = ParseFinite(value_text);
    if (!value) return Fail(value.error());
    auto duplicate = [&] {
      return Fail("column " + Quoted(problem_.columns[current_column_].name) + " names row " +
                  Quoted(row_name) + " twice");
    };
    if (*row == kObjectiveRow) {
      if (objective_given_) return duplicate();
      objective_given_ = true;
      problem_.columns[current_column_].objective = *value;
    } else if (*row >= 0) {
      // Because a column's lines are consecutive, remembering the last column per row is enough to
      // find a repeat. A zero value is marked too, though it is not stored as an entry, so naming
      // the row again still fails.
      if (row_last_column_[*row] == current_column_) return duplicate();
      row_last_column_[*row] = current_column_;
      if (*value != 0) problem_.entries.push_back({*row, current_column_, *value});
    }
    return {};
  }

  // Only the first set of right-hand sides (ranges, bounds) counts, as in every MPS reader.
  static bool InFirstSet(std::optional<std::string>& first, std::string_view set) {
    // A blank set name is a name as well: if the first line has none, lines with a named set are
    // skipped.
    if (!first) first = std::string(set);
    return *first == set;
  }

  Result<void> OnRhsOrRange(const Fields& f) {
    if (auto r = MustBeBlank({f.type}); !r) return r;
    if (f.name1.size() > kMaxNameLength) return CheckName(f.name1, "set");
    bool rhs = section_ == Section::kRhs;
    if (!InFirstSet(rhs ? rhs_set_ : range_set_, f.name1)) return {};
    if (auto r = SetRhsOrRange(rhs, f.name2, f.num1); !r) return r;
    if (f.name3.empty() && f.num2.empty()) return {};
    return SetRhsOrRange(rhs, f.name3, f.num2);
  }

  Result<void> SetRhsOrRange(bool rhs, std::string_view row_name, std::string_view value_text) {
    auto row = FindRow(row_name);
    if (!row) return Fail(row.error());
    auto value = ParseFinite(value_text);
    if (!value) return Fail(value.error());
    std::string twice = std::string(rhs ? "right-hand side" : "range") + " for row " +
                        Quoted(row_name) + " given twice";
    if (*row == kObjectiveRow && rhs) {
      if (objective_rhs_given_) return Fail(twice);
      objective_rhs_given_ = true;
      // The MPS convention: the objective is c'x - rhs.
      problem_.objective_offset = -*value;
    } else if (*row >= 0 && rhs) {
      // A separate set, because the default right-hand side of 0 cannot show whether a value was
      // given. N rows after the first match none of these branches, nor does a range on the
      // objective row; both are ignored once their number has parsed.
      if (rhs_given_.contains(*row)) return Fail(twice);
      rhs_given_.insert(*row);
      rows_[*row].rhs = *value;
    } else if (*row >= 0) {
      if (rows_[*row].range) return Fail(twice);
      rows_[*row].range = *value;
    }
    return {};
  }

  Result<void> OnBound(const Fields& f) {
    if (auto r = MustBeBlank({f.name3, f.num2}); !r) return r;
    if (f.name1.size() > kMaxNameLength) return CheckName(f.name1, "set");
    if (!InFirstSet(bound_set_, f.name1)) return {};
    auto it = column_index_.find(std::string(f.name2));
    if (it == column_index_.end()) return Fail("bound on unknown column " + Quoted(f.name2));
    Column& c = problem_.columns[it->second];
    std::string type = Upper(f.type);
    double v = 0;
    if (BoundHasValue(type)) {
      auto parsed = ParseBound(f.num1);
      if (!parsed) return Fail(parsed.error());
      v = *parsed;
    } else if (type != "BV") {
      // The types without a value fail on text in its place; BV may have some, and it is ignored.
      if (auto r = MustBeBlank({f.num1}); !r) return r;
    }
    auto lower = [&](double value) -> Result<void> {
      if (value == kInf) return Fail("lower bound +infinity on column " + Quoted(c.name));
      c.lower = value;
      lower_given_[it->second] = true;
      return {};
    };
    // Order matters: "UP X -3" alone gives -infinity to -3, and a later "LO X -10" then sets the
    // lower bound to -10. With an explicit "LO X 0" first, the lower bound stays 0.
    auto upper = [&](double value) -> Result<void> {
      if (value == -kInf) return Fail("upper bound -infinity on column " + Quoted(c.name));
      c.upper = value;
      // A negative upper bound on a column whose lower bound is the default 0 makes the lower
      // bound -infinity: the classic MPS rule, which the writers of such files rely on.
      if (value < 0 && !lower_given_[it->second] && c.lower == 0) c.lower = -kInf;
      return {};
    };
    if (type == "UP" || type == "UI") {
      if (type == "UI") c.type = VarType::kInteger;
      return upper(v);
    }
    if (type == "LO" || type == "LI") {
      if (type == "LI") c.type = VarType::kInteger;
      return lower(v);
    }
    if (type == "FX") {
      // The lower bound goes first: it marks lower_given_, so a negative fixed value such as -2
      // does not trip the -infinity rule in upper.
      if (auto r = lower(v); !r) return r;
      return upper(v);
    }
    if (type == "FR") {
      c.upper = kInf;
      return lower(-kInf);
    }
    if (type == "MI") return lower(-kInf);
    if (type == "PL") return upper(kInf);
    if (type == "BV") {
      c.type = VarType::kInteger;
      c.upper = 1;
      // Going through lower marks the 0 as given, so a later negative UP does not turn it into
      // -infinity.
      return lower(0);
    }
    if (type == "SC") return Fail("semi-continuous bounds are not supported");
    return Fail("unknown bound type " + Quoted(f.type));
  }

  Result<Problem> Finish() {
    if (problem_.columns.empty()) return Fail("Malformed MPS data: no columns");
    for (size_t i = 0; i < rows_.size(); ++i) {
      const RowData& d = rows_[i];
      Row& r = problem_.rows[i];
      // Without a range this is infinity, so the subtraction or addition below leaves that side of
      // an L or G row open. With right-hand side 10 and range 4 or -4, L gives 6 to 10 and G gives
      // 10 to 14.
      double range = d.range ? std::abs(*d.range) : kInf;
      switch (d.type) {
        case 'E':
          r.lower = d.rhs;
          r.upper = d.rhs;
          // For an E row the sign picks the side: 10 with range 4 gives 10 to 14, with -4 gives 6
          // to 10, and with 0 it stays an equality.
          if (d.range && *d.range > 0) r.upper = d.rhs + range;
          if (d.range && *d.range < 0) r.lower = d.rhs - range;
          break;
        case 'L':
          r.upper = d.rhs;
          r.lower = d.rhs - range;
          break;
        default:  // 'G'
          r.lower = d.rhs;
          r.upper = d.rhs + range;
          break;
      }
    }
    return std::move(problem_);
  }

  bool fixed_;
  bool fits_fixed_ = true;
  bool read_all_ = false;
  bool source_failed_ = false;
  Section section_ = Section::kNone;
  std::set<Section> seen_;
  Problem problem_;
  std::vector<RowData> rows_;
  std::unordered_map<std::string, std::int32_t> row_index_;
  std::unordered_map<std::string, std::int32_t> column_index_;
  bool has_objective_ = false;
  bool objective_rhs_given_ = false;
  std::set<std::int32_t> rhs_given_;
  // The column that last set each row's entry, to find a row named twice in one column.
  std::vector<std::int32_t> row_last_column_;
  // Parallel to problem_.columns: whether a bound line set the lower bound, which a stored 0 alone
  // cannot tell.
  std::vector<bool> lower_given_;
  std::int32_t current_column_ = -1;
  bool objective_given_ = false;
  bool integer_ = false;
  std::optional<std::string> rhs_set_, range_set_, bound_set_;
};

}  // namespace

// Fixed format allows blanks inside names and blank set names; a free-format file whose lines
// happen to fit the fixed columns mostly fails that reading and is read again as free format.
// When both readings fail, the fixed one's error stands if every line seen fits the columns.
Result<Problem> ReadMps(TextSource& text) {
  Reading fixed = MpsReader(true).Read(text);
  if (fixed.problem || fixed.source_failed) return std::move(fixed.problem);
  // Both readings see the same section lines: one that met the end without ENDATA stands.
  if (fixed.fits_fixed && fixed.read_all) return std::move(fixed.problem);
  text.Rewind();
  Reading free = MpsReader(false).Read(text);
  if (free.problem || !fixed.fits_fixed || !free.fits_fixed) return std::move(free.problem);
  return std::move(fixed.problem);
}

}  // namespace orvane::zelvik
