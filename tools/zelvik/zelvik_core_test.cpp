// The solver core without processes: content types, compression, readers, the solution record.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "zelvik/check.h"
#include "zelvik/codec.h"
#include "zelvik/convert.h"
#include "zelvik/readers.h"
#include "zelvik/solution.h"
#include "zelvik/solver.h"
#include "zelvik/test_support.h"

namespace orvane::zelvik {
namespace {

// Solves p without limits, its log dropped.
Solution SolveQuietly(const Problem& p) {
  // SolveObserver's two callbacks are pure virtual, so even an observer that ignores everything
  // has to override both. The type has no name because this one object is its only use.
  struct : SolveObserver {
    void OnLog(std::string_view, LogSeverity) override {}
    void OnIntegerSolution(double, double) override {}
  } quiet;
  // Made anew for each call: a stop reason stays in the control once set, since RequestStop only
  // replaces kNone and ResetProgress does not clear it. A shared control could carry one test's
  // stop into the next.
  SolveControl control;
  // The empty braces give a SolveLimits with its defaults, where every 0 means no limit. The
  // control and the observer are passed by reference and live until Solve has returned its
  // Solution by value.
  return Solve(p, {}, control, quiet);
}

// The table pins some choices that are easy to lose in a change: a "+" with nothing after it means
// no compression, jtask is a second name for the JSON format, and an unknown suffix such as bz2
// makes the whole type fail instead of being ignored.
TEST(ContentType, ParsesFormatAndCompression) {
  struct Case {
    const char* text;
    bool ok;
    ProblemFormat format;
    Compression compression;
  } cases[] = {
      {"application/x-zelvik-mps", true, ProblemFormat::kMps, Compression::kNone},
      {"application/x-zelvik-mps+gzip", true, ProblemFormat::kMps, Compression::kGzip},
      {"application/x-zelvik-lp+zstd", true, ProblemFormat::kLp, Compression::kZstd},
      {"application/x-zelvik-lp+", true, ProblemFormat::kLp, Compression::kNone},
      {"application/x-zelvik-json", true, ProblemFormat::kJson, Compression::kNone},
      {"application/x-zelvik-jtask+gzip", true, ProblemFormat::kJson, Compression::kGzip},
      {"application/x-zelvik-mps+bz2", false, {}, {}},
      {"application/x-zelvik-task", false, {}, {}},
      {"text/plain", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseContentType(c.text);
    // Fatal on purpose: if the parser refused a type that should pass, the reads through r below
    // would dereference an empty result.
    ASSERT_EQ(r.has_value(), c.ok);
    // Refused types carry empty braces for format and compression. Those are only fillers, so the
    // comparison has to stop here.
    if (!c.ok) continue;
    EXPECT_EQ(r->format, c.format);
    EXPECT_EQ(r->compression, c.compression);
  }
}

TEST(Compression, RoundTripsAndRejectsDamage) {
  std::string data;
  // 7919 leaves 15 when divided by 26, and 15 shares no factor with 26, so the text runs through
  // all 26 letters (a, p, e, ...) before it repeats. The largest product, 99999 * 7919 =
  // 791892081, still fits a 32-bit int.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + (i * 7919) % 26);
  for (Compression c : {Compression::kGzip, Compression::kZstd}) {
    std::string packed = Compress(data, c);
    auto back = Decompress(packed, c);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, data);
    // Two concatenated members read as one stream, as the command-line tools do.
    auto twice = Decompress(packed + packed, c);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, data + data);
    // Half a stream must give an error, not the part that could be unpacked; a caller given that
    // part could not tell it from complete data.
    EXPECT_FALSE(Decompress(packed.substr(0, packed.size() / 2), c).has_value());
    // Losing only the last byte is the harder case. In gzip that byte belongs to the length field
    // after the data, so a decoder that stops once all the text is out would miss the damage.
    EXPECT_FALSE(Decompress(packed.substr(0, packed.size() - 1), c).has_value());
    EXPECT_FALSE(Decompress("plain text, not compressed", c).has_value());
    // Empty input is not the same as a compressed empty text: it holds no stream at all, and so
    // counts as damage.
    EXPECT_FALSE(Decompress("", c).has_value());
  }
}

// Both spellings of the sense are read: the value on a line of its own under OBJSENSE, and on the
// same line. The problem is solved as well as read to show that the sense reaches the solver:
// minimised, it would have the optimum 0 at (0, 0).
TEST(Readers, MpsObjectiveSenseSection) {
  // maximise x + y subject to x + 2y <= 4, x <= 3: optimum 3.5 at (3, 0.5).
  const char* section_form =
      "NAME          TINY\n"
      "OBJSENSE\n"
      "    MAX\n"
      "ROWS\n N  obj\n L  c1\n"
      "COLUMNS\n    x  obj  1  c1  1\n    y  obj  1  c1  2\n"
      "RHS\n    rhs  c1  4\n"
      "BOUNDS\n UP bnd  x  3\n"
      "ENDATA\n";
  // Besides the one-line sense, this form separates its fields by single blanks, outside the fixed
  // columns, so the reader has to split such lines at blanks.
  const char* line_form =
      "NAME TINY\nOBJSENSE MAXIMIZE\nROWS\n N obj\n L c1\nCOLUMNS\n x obj 1 c1 1\n"
      " y obj 1 c1 2\nRHS\n rhs c1 4\nBOUNDS\n UP bnd x 3\nENDATA\n";
  for (const char* text : {section_form, line_form}) {
    auto p = ReadProblem(text, ProblemFormat::kMps);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->sense, ObjSense::kMaximize);
    Solution s = SolveQuietly(*p);
    EXPECT_EQ(s.status, SolStatus::kOptimal);
    EXPECT_NEAR(s.objective, 3.5, 1e-9);
  }
}

// A column's or row's bounds by name.
struct Range {
  double lower, upper;
  // Exact comparison suits these tests: the bounds they expect are small whole numbers or
  // infinities, which a double holds exactly, and an infinity equals itself.
  bool operator==(const Range&) const = default;
};
// GoogleTest finds this operator through the namespace of Range and uses it in failure messages,
// which then show [5, 7] instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Range& r) {
  return os << "[" << r.lower << ", " << r.upper << "]";
}
Range ColumnRange(const Problem& p, const std::string& name) {
  for (const Column& c : p.columns) {
    if (c.name == name) return {c.lower, c.upper};
  }
  // ADD_FAILURE records the failure and carries on. The ASSERT macros return without a value, so
  // they cannot be used in a function that returns a Range.
  ADD_FAILURE() << "no column " << name;
  // The range [0, 0] is returned after the failure is recorded, so the caller's own comparison may
  // fail as well; the message about the missing name is the one to follow.
  return {};
}
Range RowRange(const Problem& p, const std::string& name) {
  for (const Row& r : p.rows) {
    if (r.name == name) return {r.lower, r.upper};
  }
  ADD_FAILURE() << "no row " << name;
  return {};
}

TEST(Readers, MpsRangesBoundsAndMarkers) {
  // Fixed columns: names with blanks, a blank right-hand-side set name, a second RHS set that
  // does not count, and a free row whose entries are dropped.
  using testing::FixedMpsLine;
  const std::string text =
      "NAME          FEATURES\nROWS\n" + FixedMpsLine("N", "COST") + FixedMpsLine("N", "FREE ROW") +
      FixedMpsLine("E", "EQ UP") + FixedMpsLine("E", "EQ DOWN") + FixedMpsLine("L", "LESS") +
      FixedMpsLine("G", "MORE") + "COLUMNS\n" + FixedMpsLine("", "A", "COST", "1.", "EQ UP", "1.") +
      FixedMpsLine("", "A", "FREE ROW", "9.", "LESS", "1.") +
      FixedMpsLine("", "MARKER", "'MARKER'", "", "'INTORG'") +
      FixedMpsLine("", "I", "COST", "2.", "EQ DOWN", "1.") +
      FixedMpsLine("", "MARKER", "'MARKER'", "", "'INTEND'") +
      FixedMpsLine("", "B", "MORE", "1.", "LESS", "2.") + FixedMpsLine("", "C", "MORE", "1.") +
      FixedMpsLine("", "D", "MORE", "1.") + FixedMpsLine("", "E", "MORE", "1.") +
      FixedMpsLine("", "F", "MORE", "1.") + FixedMpsLine("", "G", "MORE", "1.") + "RHS\n" +
      FixedMpsLine("", "", "EQ UP", "5.", "EQ DOWN", "5.") +
      FixedMpsLine("", "", "LESS", "5.", "MORE", "5.") + FixedMpsLine("", "", "COST", "-7.") +
      FixedMpsLine("", "OTHER", "LESS", "99.") + "RANGES\n" +
      FixedMpsLine("", "RNG", "EQ UP", "2.", "EQ DOWN", "-2.") +
      FixedMpsLine("", "RNG", "LESS", "3.", "MORE", "-3.") + "BOUNDS\n" +
      FixedMpsLine("UP", "BND", "A", "-4.") + FixedMpsLine("MI", "BND", "B") +
      FixedMpsLine("UP", "BND", "B", "6.") + FixedMpsLine("FR", "BND", "C") +
      FixedMpsLine("FX", "BND", "D", "2.") + FixedMpsLine("BV", "BND", "E") +
      FixedMpsLine("LO", "BND", "F", "-1.") + FixedMpsLine("UP", "BND", "F", "1e30") +
      FixedMpsLine("UI", "BND", "G", "8.") + "ENDATA\n";
  auto p = ReadProblem(text, ProblemFormat::kMps);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->name, "FEATURES");
  EXPECT_EQ(p->objective_offset, 7);  // c'x - rhs
  // Of the six lines under ROWS, COST becomes the objective and FREE ROW is dropped, which leaves
  // the four rows checked below.
  ASSERT_EQ(p->rows.size(), 4u);      // the free row is gone
  // For an E row the sign of the range picks the side. With right-hand side 5, a range of 2 gives
  // [5, 5 + 2] here, and a range of -2 gives [5 - 2, 5] for "EQ DOWN".
  EXPECT_EQ(RowRange(*p, "EQ UP"), (Range{5, 7}));
  EXPECT_EQ(RowRange(*p, "EQ DOWN"), (Range{3, 5}));
  // An L row extends downwards from its right-hand side and a G row upwards, by the size of the
  // range whatever its sign: 3 gives [5 - 3, 5] here and -3 gives [5, 5 + 3] for MORE. The upper
  // limit of 5 also shows that the 99 from the set OTHER was left out.
  EXPECT_EQ(RowRange(*p, "LESS"), (Range{2, 5}));
  EXPECT_EQ(RowRange(*p, "MORE"), (Range{5, 8}));
  // A negative upper bound with the default lower bound makes the lower bound -infinity.
  EXPECT_EQ(ColumnRange(*p, "A"), (Range{-kInf, -4}));
  // MI comes first and UP second, so the upper bound given later must leave the lower one at
  // -infinity.
  EXPECT_EQ(ColumnRange(*p, "B"), (Range{-kInf, 6}));
  EXPECT_EQ(ColumnRange(*p, "C"), (Range{-kInf, kInf}));
  EXPECT_EQ(ColumnRange(*p, "D"), (Range{2, 2}));
  EXPECT_EQ(ColumnRange(*p, "E"), (Range{0, 1}));
  // The 1e30 given as upper bound stands for infinity and is stored as kInf, while the lower bound
  // of -1 is kept as it is.
  EXPECT_EQ(ColumnRange(*p, "F"), (Range{-1, kInf}));
  EXPECT_EQ(ColumnRange(*p, "G"), (Range{0, 8}));
  // Integer columns between markers have the bounds 0 and +infinity unless given.
  EXPECT_EQ(ColumnRange(*p, "I"), (Range{0, kInf}));
  std::vector<std::string> integers;
  for (const Column& c : p->columns) {
    if (c.type == VarType::kInteger) integers.push_back(c.name);
  }
  EXPECT_EQ(integers, (std::vector<std::string>{"I", "E", "G"}));
  // The coefficient in the COST row is kept with the column and is not one of the matrix entries
  // counted below.
  EXPECT_EQ(p->columns[0].objective, 1);
  EXPECT_EQ(p->entries.size(), 10u);
}

TEST(Readers, LpExpressionsAndBounds) {
  const char* text =
      "\\ every bound form, a constant, a variable named twice, glued coefficients\n"
      "Maximize\n"
      " value: 2x + 3 y - x\n"
      "   + 4.5 + z\n"
      "Subject To\n"
      " cap: x + y\n"
      "      + z <= 10\n"
      " - y + 2 w >= -3\n"
      " fix: w + 1 = 4\n"
      "Bounds\n"
      " -inf <= x <= 4\n"
      " 2 >= y\n"
      " z free\n"
      " w >= -Infinity\n"
      " 1 <= v <= 1e30\n"
      "Generals\n"
      " y\n"
      "Binaries\n"
      " b\n"
      "End\n";
  auto p = ReadProblem(text, ProblemFormat::kLp);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->sense, ObjSense::kMaximize);
  EXPECT_EQ(p->objective_offset, 4.5);
  std::vector<std::string> names;
  for (const Column& c : p->columns) names.push_back(c.name);
  // Columns are numbered in order of first mention, wherever that is: x, y and z in the objective,
  // w in the second row, v only under Bounds and b only under Binaries. The checks by index below
  // rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z", "w", "v", "b"}));
  EXPECT_EQ(p->columns[0].objective, 1);  // 2x - x
  EXPECT_EQ(p->columns[1].objective, 3);
  ASSERT_EQ(p->rows.size(), 3u);
  EXPECT_EQ(p->rows[1].name, "c1");  // unnamed: c<index>
  EXPECT_EQ(RowRange(*p, "cap"), (Range{-kInf, 10}));
  EXPECT_EQ(RowRange(*p, "c1"), (Range{-3, kInf}));
  // The row reads w + 1 = 4, so both limits become 4 - 1 = 3.
  EXPECT_EQ(RowRange(*p, "fix"), (Range{3, 3}));  // the constant moves to the right
  EXPECT_EQ(ColumnRange(*p, "x"), (Range{-kInf, 4}));
  // "2 >= y" has the number on the left, so the relation is turned round and 2 becomes the upper
  // bound. The lower bound keeps its default of 0.
  EXPECT_EQ(ColumnRange(*p, "y"), (Range{0, 2}));
  EXPECT_EQ(ColumnRange(*p, "z"), (Range{-kInf, kInf}));
  // Only the lower bound is given, as -Infinity; the upper one is infinite by default, so w ends
  // up as free as z, which says so in a word.
  EXPECT_EQ(ColumnRange(*p, "w"), (Range{-kInf, kInf}));
  EXPECT_EQ(ColumnRange(*p, "v"), (Range{1, kInf}));
  EXPECT_EQ(ColumnRange(*p, "b"), (Range{0, 1}));
  // Being listed under Generals changes only the type of y; its bounds stay [0, 2], as checked
  // above.
  EXPECT_EQ(p->columns[1].type, VarType::kInteger);
  EXPECT_EQ(p->columns[5].type, VarType::kInteger);
  // Three entries in cap, two in the unnamed row and one for w in the last. The constant 1 there
  // is no entry, and neither are the objective's coefficients.
  EXPECT_EQ(p->entries.size(), 6u);
}

// Malformed data names the line and what is wrong with it.
TEST(Readers, ErrorsNameTheLineAndFault) {
  struct Case {
    ProblemFormat format;
    std::string text;
    // A part of the expected message, searched for in the error's text, so the wording around it
    // may change. The line given is where the reader noticed the fault: a row without a relation
    // is reported at End, one line after the row itself.
    const char* fault;
  } cases[] = {
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\n L " + std::string(70000, 'c') + "\nENDATA\n",
       "line 4 is longer than 65536 bytes"},
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\n X c1\nENDATA\n", "line 4: unknown row type 'X'"},
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\nCOLUMNS\n x obj 1\n", "no ENDATA"},
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\nCOLUMNS\n x obj 1\nBOUNDS\n SC B x 1\nENDATA\n",
       "line 7: semi-continuous"},
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\nCOLUMNS\n x obj 0x10\nENDATA\n",
       "not a number: '0x10'"},
      {ProblemFormat::kLp, "Minimize\n obj: x\nSubject To\n c: x >= 1\n", "no End line"},
      {ProblemFormat::kLp, "obj: x\nEnd\n", "must start with Minimize or Maximize"},
      {ProblemFormat::kLp, "Minimize\n obj: x y\nEnd\n", "line 2: expected + or -"},
      {ProblemFormat::kLp, "Minimize\n obj: x\nSubject To\n c: x\nEnd\n", "line 5: expected <="},
      {ProblemFormat::kLp, "Minimize\n obj: x\nBounds\n x <= -inf\nEnd\n", "upper bound -inf"},
      {ProblemFormat::kLp, "Minimize\n obj: x\nSemi-continuous\n x\nEnd\n", "not supported"},
      {ProblemFormat::kLp, "Minimize\n obj: x\nEnd\n x\n", "text after the End line"},
      // Finite limits that the libraries would take for none, in each format's own places.
      {ProblemFormat::kLp, "Maximize\n obj: x\nSubject To\n c: x <= 1e20\nEnd\n",
       "the upper bound of 'c' is 1e+20, beyond the solver's limit of 1e+20"},
      {ProblemFormat::kLp, "Maximize\n obj: x\nSubject To\n c: x >= 1\nBounds\n x <= 1e28\nEnd\n",
       "the upper bound of 'x' is 1e+28"},
      {ProblemFormat::kMps,
       "NAME\nROWS\n N obj\n G c1\nCOLUMNS\n x obj 1 c1 1\nRHS\n rhs c1 -1e25\nENDATA\n",
       "the lower bound of 'c1' is -1e+25"},
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\nCOLUMNS\n x obj 1\nBOUNDS\n LO B x 5e26\nENDATA\n",
       "the lower bound of 'x' is 5e+26"},
      {ProblemFormat::kJson, R"({"variables":[{"name":"x","ub":1e25}]})",
       "the upper bound of 'x' is 1e+25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ReadProblem(c.text, c.format);
    // A text that is wrongly accepted ends the test here, as there would be no error to read in
    // the next statement.
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().text().find(c.fault), std::string::npos) << p.error().text();
  }
}

// What a reading gives, as text: the whole problem, or the error.
std::string Outcome(const Result<Problem>& p) {
  // A failed reading becomes text too, so one string comparison covers both results: the same
  // problem, or the same error down to its line number.
  if (!p) return "error: " + p.error().text();
  std::ostringstream out;
  // 17 significant digits tell any two different doubles apart. With the default 6, a number
  // changed slightly by a split between pieces could print the same and go unnoticed.
  out.precision(17);
  out << p->name << " " << static_cast<int>(p->sense) << " " << p->objective_offset << "\n";
  for (const Column& c : p->columns) {
    out << c.name << " " << c.lower << " " << c.upper << " " << c.objective << " "
        << static_cast<int>(c.type) << "\n";
  }
  for (const Row& r : p->rows) out << r.name << " " << r.lower << " " << r.upper << "\n";
  for (const Entry& e : p->entries) out << e.row << " " << e.column << " " << e.value << "\n";
  return out.str();
}

// The readers take the text a piece at a time; whatever the pieces, a token, a line or a look
// ahead split between two of them reads as in one.
TEST(Readers, ReadTheSameInAnyPieces) {
  using namespace std::string_literals;
  // These files come from a different directory than the ones TestData finds, so the path is put
  // together here.
  auto own = [](const char* file) {
    return testing::ReadFile(std::string(ZELVIK_TEST_OWN_DATA_DIR) + "/" + file);
  };
  struct Case {
    ProblemFormat format;
    // A std::string and not a char pointer, because some of the texts contain a NUL byte. The s
    // suffix on those literals keeps their full length, where a conversion from a pointer would
    // end at the first NUL.
    std::string text;
  } cases[] = {
      {ProblemFormat::kMps, testing::ReadFile(testing::TestData("netlib/afiro.mps"))},
      {ProblemFormat::kMps, own("mip_feasible_called_infeasible.mps")},
      {ProblemFormat::kMps,
       "NAME x\nROWS\n N obj\n L c1\nCOLUMNS\n x obj 1 c1 1\nRHS\n"
       " rhs c1 4\nENDATA"},
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\n X c1\nENDATA\n"},
      // A fault before a NUL byte is met first, as is a NUL before a fault.
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\n X c1\n L c\0\nENDATA\n"s},
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\n L c\0\n X c1\nENDATA\n"s},
      {ProblemFormat::kLp, "Minimize\n obj: x y\n\\ \0\nEnd\n"s},
      // Bounds on a line and on a word hold wherever the pieces end.
      {ProblemFormat::kMps, "NAME\nROWS\n N obj\n L " + std::string(70000, 'c') + "\nENDATA\n"},
      {ProblemFormat::kLp, "Minimize\n obj: " + std::string(300, 'x') + "\nEnd\n"},
      {ProblemFormat::kLp, "Minimize\n obj: " + std::string(255, 'x') + " + 2 y\nEnd\n"},
      {ProblemFormat::kLp, "Minimize\n obj: 1" + std::string(300, '0') + " x\nEnd\n"},
      {ProblemFormat::kLp, own("mip_point_breaks_row.lp")},
      {ProblemFormat::kLp,
       "Minimize\n obj: 2.5e+1 x + .5 y - 1.e-2 w + 2e z + 7\nSubject To\n c1: x + y >= 1e1\n"
       " c2: 2 x + 3 w =< 4.\n\\ a comment\nBounds\n -inf <= y <= 1E+2\n w free\nEnd"},
      {ProblemFormat::kLp, "Minimize\n obj: x\nSubject To\n c: x >= 1\n"},
      {ProblemFormat::kJson, own("mip_free_row.json")},
      {ProblemFormat::kJson,
       R"({"constraints": [{"lb": 1, "terms": {"x": 2, "y": -1}}], "name": "p",)"
       R"( "variables": [{"name": "x", "type": "binary"}, {"name": "y", "ub": 3}],)"
       R"( "sense": "max", "note": {"any": ["thing"]}})"},
      {ProblemFormat::kJson, R"({"variables": [{}], "constraints": [{"terms": {"z": 1}}]})"},
  };
  for (const Case& c : cases) {
    // The label is cut to 60 characters, as one of the texts has a name of 70000.
    SCOPED_TRACE(c.text.substr(0, 60));
    // The reference is taken once from the plain text. Each later reading must match it, so the
    // faulty texts have to fail with the same message in every combination as well.
    const std::string whole = Outcome(ReadProblem(c.text, c.format));
    for (Compression compression : {Compression::kNone, Compression::kGzip, Compression::kZstd}) {
      const std::string data = Compress(c.text, compression);
      // Pieces of one byte put a break between every two bytes; 2, 3 and 5 move the breaks to
      // different places in the tokens, and 64 leaves most tokens whole but still splits some
      // lines.
      for (size_t piece : {1, 2, 3, 5, 64}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes, compression " +
                     std::to_string(static_cast<int>(compression)));
        // A source of its own for each piece size, so that no reading starts where another ended.
        // The data it is built from is declared outside the loop and outlives it.
        TextSource text(data, compression, SIZE_MAX, piece);
        EXPECT_EQ(Outcome(ReadProblem(text, c.format)), whole);
      }
    }
  }
}

TEST(Readers, JsonProblemErrorsNameTheFault) {
  struct Case {
    std::string json;
    // As for the other formats, only part of the message is compared. The two long cases show that
    // the length limit also holds for a string under a key with no meaning to the reader, and for
    // a number of 100001 digits.
    const char* fault;
  } cases[] = {
      {"[1, 2]", "must be an object"},
      {R"({"variables": []})", "'variables' must be a non-empty array"},
      {R"({"variables": [{"name": "x"}, {"name": "x"}]})", "duplicate variable name 'x'"},
      {R"({"variables": [{"type": "real"}]})", "unknown type 'real'"},
      {R"({"variables": [{"lb": "low"}]})", "'lb' must be a number"},
      {R"({"variables": [{}], "constraints": [{"terms": {"z": 1}}]})", "unknown variable 'z'"},
      {R"({"variables": [{}], "constraints": [{"terms": {"x0": "2"}}]})", "not a number"},
      {R"({"sense": "up", "variables": [{}]})", "'sense' must be"},
      {R"({"variables": [{}], "variables": [{}]})", "second variables"},
      {R"({"variables": [{}], "note": ")" + std::string(100000, ' ') + "\"}",
       "longer than 65536 bytes"},
      {R"({"variables": [{"obj": 1)" + std::string(100000, '0') + "}]}", "longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = ReadProblem(c.json, ProblemFormat::kJson);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().text().find(c.fault), std::string::npos) << p.error().text();
  }
  // A bound given overrides the default of the type; null is no bound, as "-inf"/"inf" are;
  // an absent one keeps the default.
  struct BoundCase {
    const char* variable;
    // The expected pair. In the first row "lb" comes before "type", so the binary default of [0,
    // 1] must not overwrite a bound already read: the result is [-inf, 1]. In the second, the null
    // removes the default upper bound of 1, which gives [0, inf].
    double lower, upper;
  } bounds[] = {
      {R"({"name": "x", "lb": "-inf", "type": "binary"})", -kInf, 1},
      {R"({"name": "x", "ub": null, "type": "binary"})", 0, kInf},
      {R"({"name": "x", "lb": null, "ub": 4})", -kInf, 4},
      {R"({"name": "x", "lb": -2, "ub": "inf"})", -2, kInf},
      {R"({"name": "x"})", 0, kInf},
  };
  for (const BoundCase& c : bounds) {
    SCOPED_TRACE(c.variable);
    auto ok =
        ReadProblem(std::string(R"({"variables": [)") + c.variable + "]}", ProblemFormat::kJson);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(ok->columns[0].lower, c.lower);
    EXPECT_EQ(ok->columns[0].upper, c.upper);
  }
}

// A stopped maximisation with a solution, its bound of 20 lying above the objective of 12.5 as it
// should. The digits "12.5" appear in no other figure, which lets the report tests search for them
// in the whole text.
Solution SampleSolution() {
  Solution s;
  s.problem_name = "sample";
  s.termination = kTrmStopped;
  s.status = SolStatus::kFeasible;
  s.is_mip = true;
  s.sense = ObjSense::kMaximize;
  s.objective = 12.5;
  s.bound = 20;
  s.solve_seconds = 0.25;
  s.iterations = 77;
  s.nodes = 5;
  s.columns = {{"x", 1, 0}, {"y", 2.5, -0.5}};
  s.rows = {{"c1", 3.5, 0.25}};
  return s;
}

TEST(SolutionRecord, RoundTripsAndRejectsDamage) {
  Solution s = SampleSolution();
  std::string stored = EncodeStored(s);
  auto back = DecodeStored(stored);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);

  std::string raw = EncodeBinary(s);
  std::string flipped = raw;
  // One bit in the middle is changed and the length stays the same, so checks of the size or the
  // ending cannot notice it; the decoder has to verify the content.
  flipped[raw.size() / 2] ^= 0x10;
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"not a solution", "ZVXSOLUTION but not really"},
      {"truncated", raw.substr(0, raw.size() - 9)},
      {"flipped bit", flipped},
      {"trailing bytes", raw + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeBinary(c.data).has_value());
  }
  EXPECT_FALSE(DecodeStored(raw).has_value());  // uncompressed where zstd is expected
  EXPECT_FALSE(DecodeStored(stored.substr(0, stored.size() - 3)).has_value());
}

TEST(SolutionRecord, ConvertsToEveryOutputForm) {
  Solution s = SampleSolution();
  // Set before encoding, so that the stored record and the one compared with the decoded output
  // hold the same infinite bound.
  s.bound = kInf;  // JSON has no infinity: written as null
  std::string stored = EncodeStored(s);
  struct Case {
    const char* name;
    OutputKind kind;
    Compression compression;
  } cases[] = {
      {"-.txt", OutputKind::kText, Compression::kNone},
      {"-.jtask", OutputKind::kJson, Compression::kNone},
      {"-.jtask.gz", OutputKind::kJson, Compression::kGzip},
      {"-.jtask.zst", OutputKind::kJson, Compression::kZstd},
      {"-.task", OutputKind::kTask, Compression::kNone},
      {"-.task.gz", OutputKind::kTask, Compression::kGzip},
      {"-.b", OutputKind::kBinary, Compression::kNone},
      {"-.b.zst", OutputKind::kBinary, Compression::kZstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = ParseOutputName(c.name);
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->kind, c.kind);
    EXPECT_EQ(form->compression, c.compression);
    auto out = ConvertStored(stored, *form);
    ASSERT_TRUE(out.has_value());
    // Uncompressed forms pass through here too, so Decompress with kNone has to hand the data back
    // unchanged.
    auto plain = Decompress(*out, c.compression);
    ASSERT_TRUE(plain.has_value());
    switch (c.kind) {
      case OutputKind::kText:
        EXPECT_NE(plain->find("Objective:   12.5\n"), std::string::npos) << *plain;
        EXPECT_NE(plain->find("ZVX_RES_TRM_STOPPED"), std::string::npos);
        break;
      case OutputKind::kJson: {
        auto doc = nlohmann::json::parse(*plain);
        EXPECT_EQ(doc["objective"], 12.5);
        EXPECT_TRUE(doc["bound"].is_null());
        EXPECT_EQ(doc["variables"][1]["name"], "y");
        EXPECT_EQ(doc["termination"], kTrmStopped);
        break;
      }
      // The two kinds share one decoder: under either name the output is the same binary record,
      // and it must give back the whole solution including the infinite bound.
      case OutputKind::kTask:
      case OutputKind::kBinary: {
        auto decoded = DecodeBinary(*plain);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, s);
        break;
      }
    }
  }
  // A valid name has "-." in front, a known form, and a compression that the form allows. Text is
  // offered only uncompressed, so "-.txt.gz" is refused although "-.jtask.gz" is accepted.
  for (const char* bad : {"-.txt.gz", "-.lp", "-.b.bz2", "out.txt", "-.", ""}) {
    EXPECT_FALSE(ParseOutputName(bad).has_value()) << bad;
  }
}

// Without a solution the record still holds the solver's last point; the text report must not
// print it, nor an objective, as if they were a result.
TEST(SolutionRecord, TextReportSaysWhenThereIsNoSolution) {
  struct Case {
    const char* name;
    SolStatus status;
    bool is_mip;
    const char* says;  // the closing sentence, or nullptr for a report with the point
  };
  const Case cases[] = {
      {"infeasible LP", SolStatus::kInfeasible, false,
       "There is no feasible solution: no point meets every constraint and bound."},
      {"infeasible MIP", SolStatus::kInfeasible, true,
       "There is no feasible solution: no point meets every constraint and bound."},
      {"unbounded LP", SolStatus::kUnbounded, false,
       "There is no bounded solution: the objective improves without limit."},
      {"unbounded MIP", SolStatus::kUnbounded, true,
       "There is no bounded solution: the objective of the LP relaxation improves without limit."},
      {"optimal", SolStatus::kOptimal, false, nullptr},
      {"stopped with a solution", SolStatus::kFeasible, true, nullptr},
      {"numerical trouble", SolStatus::kUnknown, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The point and the objective are left in place for every status, so the report has to decide
    // by the status alone and cannot rely on the data being empty.
    Solution s = SampleSolution();
    s.status = c.status;
    s.is_mip = c.is_mip;
    const std::string text = FormatText(s);
    EXPECT_NE(text.find(std::string("\nStatus:      ") + SolStatusName(c.status) + "\n"),
              std::string::npos)
        << text;
    // Expected for LPs as well as MIPs, and with or without a solution.
    EXPECT_NE(text.find("Nodes:       5\n"), std::string::npos) << text;
    if (c.says == nullptr) {
      EXPECT_NE(text.find("Objective:   12.5\nBest bound:  20\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\nVariables (2)\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\nConstraints (1)\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("Objective"), std::string::npos) << text;
      EXPECT_EQ(text.find("Best bound"), std::string::npos) << text;
      EXPECT_EQ(text.find("12.5"), std::string::npos) << text;
      EXPECT_EQ(text.find("Variables"), std::string::npos) << text;
      EXPECT_EQ(text.find("Constraints"), std::string::npos) << text;
      // Pins the end of the report: a blank line, the sentence, and nothing more after it. Without
      // this, leftover figures under other headings could pass the searches above.
      EXPECT_TRUE(text.ends_with(std::string("s\n\n") + c.says + "\n")) << text;
    }
  }
}

// min x + 2y + 10, x integer in [0, 3], y >= 0, c1: x + y >= 2.5; (1, 1.5) is feasible with
// objective 14.
Problem CheckedProblem() {
  Problem p;
  p.objective_offset = 10;
  p.columns = {{"x", 0, 3, 1, VarType::kInteger}, {"y", 0, kInf, 2, VarType::kContinuous}};
  p.rows = {{"c1", 2.5, kInf}};
  // Each entry is row, column, value: the single row c1 has the coefficient 1 for both x and y.
  p.entries = {{0, 0, 1}, {0, 1, 1}};
  return p;
}

// The objective is passed separately so that a case can claim a wrong one. The row's value is
// always worked out from x and y, and the status is kOptimal because only a solution with a point
// gets checked.
Solution PointOf(double x, double y, double objective) {
  Solution s;
  s.status = SolStatus::kOptimal;
  s.objective = objective;
  s.columns = {{"x", x, 0}, {"y", y, 0}};
  s.rows = {{"c1", x + y, 0}};
  return s;
}

TEST(SolutionCheck, RecomputesObjectiveAndLargestViolations) {
  struct Case {
    const char* name;
    ObjSense sense;
    Solution solution;
    // In the order objective, bound, row, integrality, mismatch, with one fault per case. For (3,
    // -0.5) the objective is 3 - 1 + 10 = 12, y is 0.5 below its bound, and c1 is met exactly at
    // 2.5. For (0.75, 1.75) the objective is 0.75 + 3.5 + 10 = 14.25, and x is 0.25 from the
    // nearest whole number, 1, not 0.75 from the one below.
    SolutionCheck expected;
  } cases[] = {
      {"a correct point", ObjSense::kMinimize, PointOf(1, 1.5, 14), {14, 0, 0, 0, false}},
      {"a bound broken", ObjSense::kMinimize, PointOf(3, -0.5, 12), {12, 0.5, 0, 0, false}},
      {"a row broken", ObjSense::kMinimize, PointOf(1, 1, 13), {13, 0, 0.5, 0, false}},
      {"an integer at 0.5", ObjSense::kMinimize, PointOf(0.5, 2, 14.5), {14.5, 0, 0, 0.5, false}},
      {"an integer just below one",
       ObjSense::kMinimize,
       PointOf(0.75, 1.75, 14.25),
       {14.25, 0, 0, 0.25, false}},
      {"the constant left out", ObjSense::kMinimize, PointOf(1, 1.5, 4), {14, 0, 0, 0, true}},
      {"the constant counted twice", ObjSense::kMinimize, PointOf(1, 1.5, 24), {14, 0, 0, 0, true}},
      {"within the tolerance",
       ObjSense::kMinimize,
       PointOf(1, 1.5, 14 + 1e-6),
       {14, 0, 0, 0, false}},
      {"beyond the tolerance",
       ObjSense::kMinimize,
       PointOf(1, 1.5, 14 * (1 + 1e-5)),
       {14, 0, 0, 0, true}},
      {"maximised, same value", ObjSense::kMaximize, PointOf(1, 1.5, 14), {14, 0, 0, 0, false}},
      {"maximised, sign flipped", ObjSense::kMaximize, PointOf(1, 1.5, -14), {14, 0, 0, 0, true}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = CheckedProblem();
    // Only the sense changes, not the coefficients, so the recomputed objective stays 14 for both
    // directions. A solver that returns -14 when maximising has left its internal sign in the
    // result, and that must count as a mismatch.
    p.sense = c.sense;
    c.solution.sense = c.sense;
    std::optional<SolutionCheck> got = CheckSolution(p, c.solution);
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(got->objective, c.expected.objective, 1e-12);
    EXPECT_NEAR(got->bound_violation, c.expected.bound_violation, 1e-12);
    EXPECT_NEAR(got->row_violation, c.expected.row_violation, 1e-12);
    EXPECT_NEAR(got->integrality_violation, c.expected.integrality_violation, 1e-12);
    EXPECT_EQ(got->objective_mismatch, c.expected.objective_mismatch);
  }
}

TEST(SolutionCheck, OnlyAPointIsCheckedAndAMissingOneIsFlagged) {
  const Problem p = CheckedProblem();
  for (SolStatus status : {SolStatus::kInfeasible, SolStatus::kUnbounded, SolStatus::kNoSolution,
                           SolStatus::kUnknown}) {
    Solution s = PointOf(1, 1.5, 14);
    // The point itself is a correct one, so the status is the only reason for getting no check.
    s.status = status;
    EXPECT_FALSE(CheckSolution(p, s).has_value()) << SolStatusName(status);
  }
  Solution feasible = PointOf(1, 1.5, 14);
  feasible.status = SolStatus::kFeasible;
  EXPECT_TRUE(CheckSolution(p, feasible).has_value());

  // Values that do not match the problem, or are no numbers, are violations, never read past.
  Solution short_point = PointOf(1, 1.5, 14);
  // One value is left for two columns. The result must still be a check, with infinite violations,
  // because an empty one would look like a status that has nothing to check.
  short_point.columns.pop_back();
  std::optional<SolutionCheck> got = CheckSolution(p, short_point);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->objective_mismatch);
  EXPECT_EQ(got->row_violation, kInf);
  // Every ordering comparison with a NaN is false, so a largest violation kept by plain comparison
  // would stay 0 and the point would pass. The check has to treat the value as a violation of its
  // own.
  got = CheckSolution(p, PointOf(std::nan(""), 1.5, 14));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->objective_mismatch);
  EXPECT_EQ(got->bound_violation, kInf);
  EXPECT_EQ(got->integrality_violation, kInf);
}

TEST(SolutionCheck, LineRoundTripsAndRejectsDamage) {
  for (const SolutionCheck& c :
       {SolutionCheck{-464.75314285714285, 0, 1.4210854715202004e-14, 0, false},
        SolutionCheck{kInf, kInf, kInf, kInf, true}}) {
    const std::string line = FormatCheckLine(c);
    auto back = ParseCheckLine(line);
    ASSERT_TRUE(back.has_value()) << line << ": " << back.error().text();
    // The objective must come back bit for bit, which takes more digits than the violations get.
    // The second case shows that infinities survive the text form too.
    EXPECT_EQ(back->objective, c.objective) << line;
    EXPECT_EQ(back->objective_mismatch, c.objective_mismatch) << line;
    // The violations keep 6 digits: the line reads back to itself.
    EXPECT_EQ(FormatCheckLine(*back), line);
  }
  // The exact text matters because ParseCheckLine reads it back by these words.
  EXPECT_EQ(FormatCheckLine({3, 0, 0.5, 0, true}),
            "objective=3 bound=0 row=0.5 integrality=0 objective-mismatch=yes");
  // Words a later solver may add are skipped.
  EXPECT_TRUE(
      ParseCheckLine("objective=3 bound=0 row=0 integrality=0 objective-mismatch=no dual=1e-9"));
  // All five words are required, and a value must be used up to its last character, so "3x" and an
  // empty value are errors and not 3 or 0.
  const struct {
    const char* line;
    const char* error;
  } bad[] = {
      {"", "Incomplete check line"},
      {"objective=3 bound=0 row=0 integrality=0", "Incomplete check line"},
      {"objective=3x bound=0 row=0 integrality=0 objective-mismatch=no",
       "Bad check value for objective: '3x'"},
      {"objective=3 bound= row=0 integrality=0 objective-mismatch=no",
       "Bad check value for bound: ''"},
      {"objective=3 bound=0 row=0 integrality=0 objective-mismatch=maybe",
       "Bad check value for objective-mismatch: 'maybe'"},
      {"objective 3", "Bad check word 'objective'"},
  };
  for (const auto& c : bad) {
    auto r = ParseCheckLine(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(SolutionRecord, TextAndJsonCarryTheCheckWhenThereIsOne) {
  const Solution s = SampleSolution();
  const std::string text = FormatText(s);
  EXPECT_EQ(text.find("Check:"), std::string::npos) << text;
  // Without a check the key is absent, not null, so a reader can test for its presence.
  EXPECT_FALSE(nlohmann::json::parse(FormatJson(s)).contains("check"));

  const SolutionCheck good{12.5, 0, 1e-12, 0, false};
  const std::string checked = FormatText(s, good);
  // The search text runs from the line before to the line after, which fixes the place of the
  // check in the report as well as its wording.
  EXPECT_NE(checked.find("Best bound:  20\nCheck:       objective 12.5, largest violations: bound "
                         "0, row 1e-12, integrality 0\nIterations:"),
            std::string::npos)
      << checked;
  auto doc = nlohmann::json::parse(FormatJson(s, good));
  // Compared as JSON values, so the order of keys and the way numbers are written do not matter,
  // but a missing or additional key does.
  EXPECT_EQ(doc["check"], nlohmann::json::parse(R"({"objective": 12.5, "bound_violation": 0,
      "row_violation": 1e-12, "integrality_violation": 0, "objective_mismatch": false})"));

  const SolutionCheck wrong{2.5, kInf, 0, 0, true};
  const std::string flagged = FormatText(s, wrong);
  EXPECT_NE(flagged.find("bound inf, row 0, integrality 0; the recomputed objective DIFFERS from "
                         "the solver's\n"),
            std::string::npos)
      << flagged;
  doc = nlohmann::json::parse(FormatJson(s, wrong));
  EXPECT_EQ(doc["check"]["objective_mismatch"], true);
  // The text form writes an infinite violation as inf, but JSON has no such number and gives null.
  // A reader of the JSON must not take that null for zero.
  EXPECT_TRUE(doc["check"]["bound_violation"].is_null());

  // The converter passes the check on to the text and JSON forms; the binary ones have no place
  // for it.
  const std::string stored = EncodeStored(s);
  auto txt = ConvertStored(stored, {OutputKind::kText, Compression::kNone}, good);
  ASSERT_TRUE(txt.has_value());
  EXPECT_NE(txt->find("\nCheck:"), std::string::npos);
  auto json = ConvertStored(stored, {OutputKind::kJson, Compression::kNone}, good);
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(nlohmann::json::parse(*json).contains("check"));
  auto binary = ConvertStored(stored, {OutputKind::kBinary, Compression::kNone}, good);
  ASSERT_TRUE(binary.has_value());
  // Byte for byte the same as encoding the solution without a check, so passing one in cannot
  // disturb the binary record.
  EXPECT_EQ(*binary, EncodeBinary(s));
}

// An LP stopped early keeps the point of the iteration it stopped at. It may be called feasible
// only if it is: every bound met, and (the problems being minimised) no better than the
// published optimum. A point of a dual simplex is feasible for the dual only.
TEST(Solve, AnLpStoppedEarlyIsFeasibleOnlyWhenItsPointIs) {
  struct Case {
    const char* file;
    double optimum;  // published
  };
  const Case cases[] = {
      {"netlib/afiro.mps", -4.6475314286E+02},
      {"netlib/blend.mps", -3.0812149846E+01},
      {"netlib/sc50b.mps", -7.0000000000E+01},
      {"netlib/adlittle.mps", 2.2549496316E+05},
  };
  // Stops the solve at its n-th log line (0: before it starts).
  struct StopAtLine : SolveObserver {
    SolveControl* control = nullptr;
    int lines_left = 0;
    void OnLog(std::string_view, LogSeverity) override {
      // Started at 3, the count reaches 0 on the third line and asks for the stop once, then goes
      // on below zero. Started at 0, it is -1 after the first line and never matches, as that case
      // has its stop set beforehand. A solve with fewer lines than the count runs to its end.
      if (--lines_left == 0) control->RequestStop(StopReason::kUser);
    }
    void OnIntegerSolution(double, double) override {}
  };
  for (const Case& c : cases) {
    auto p = ReadProblem(testing::ReadFile(std::string(ZELVIK_TEST_DATA_DIR) + "/" + c.file),
                         ProblemFormat::kMps);
    ASSERT_TRUE(p.has_value()) << c.file << ": " << p.error().text();
    for (int line = 0; line <= 4; ++line) {
      SCOPED_TRACE(std::string(c.file) + ", stopped at log line " + std::to_string(line));
      SolveControl control;
      // Requested before Solve is called, so this case also needs the solver to respect a stop it
      // finds already set. ResetProgress leaves the stop field alone for that reason.
      if (line == 0) control.RequestStop(StopReason::kUser);
      StopAtLine observer;
      observer.control = &control;
      observer.lines_left = line;
      Solution s = Solve(*p, {}, control, observer);
      // Relative for large optima and absolute near zero: about 0.0005 for afiro and 0.23 for
      // adlittle.
      const double tolerance = 1e-6 * (1 + std::fabs(c.optimum));
      // The solve may finish before the chosen log line, so an optimal result is allowed at any of
      // them, but must then match the published value.
      if (s.status == SolStatus::kOptimal) {
        EXPECT_NEAR(s.objective, c.optimum, tolerance);
      } else if (s.status == SolStatus::kFeasible) {
        // No feasible point of a minimisation can lie below the optimum. A lower value would give
        // away a point that is feasible only for the dual.
        EXPECT_GE(s.objective, c.optimum - tolerance);
        for (size_t i = 0; i < p->rows.size(); ++i) {
          // The allowance grows with the row's own value, so rows with large figures are not
          // failed for rounding. An infinite limit stays infinite after the allowance and holds
          // for every finite value.
          const double scale = 1e-6 * (1 + std::fabs(s.rows[i].value));
          EXPECT_GE(s.rows[i].value, p->rows[i].lower - scale) << p->rows[i].name;
          EXPECT_LE(s.rows[i].value, p->rows[i].upper + scale) << p->rows[i].name;
        }
      } else {
        // When neither an optimum nor a feasible point is claimed, the only honest answer left is
        // that there is no solution. Infeasible or unbounded would be false for these problems.
        EXPECT_EQ(s.status, SolStatus::kNoSolution) << SolStatusName(s.status);
      }
    }
  }
}

// Small random problems on which the libraries' first answer was wrong (found by comparing
// with another solver): an unbounded LP called infeasible or optimal, a MIP point that breaks a
// row, a worse point after the preprocessing mapped its answer back, a feasible MIP called
// infeasible, an infeasible MIP with an unbounded relaxation called unbounded, a MIP whose
// optimum the preprocessing cut off without a sign, MIPs on which an assertion of the libraries
// failed (a row without limits; a search without preprocessing). Each gets the right answer,
// and every point given meets its problem.
// The branch and bound calls the relaxations of these bounded problems unbounded (limits from
// about 1e15 up); the check of the relaxation as an LP finds their optima.
TEST(Solve, LimitsTheBranchAndBoundTakesForNoneAreSolved) {
  struct Case {
    const char* lp;
    // In the last case x reaches 1e16 and y, being an integer, can exceed it by no whole step
    // within 0.5, so the sum is 2e16. In the second, only z is an integer; it is there to make the
    // problem a MIP while the large limit sits on the continuous x.
    double optimum;
  } cases[] = {
      {"Maximize\n obj: x\nSubject To\n c: x <= 1e15\nGeneral\n x\nEnd\n", 1e15},
      {"Maximize\n obj: x\nSubject To\n c: x <= 1e19\n e: z <= 1\nGeneral\n z\nEnd\n", 1e19},
      {"Maximize\n obj: x + y\nSubject To\n c: x <= 1e16\n d: y - x <= 0.5\nGeneral\n x\n y\nEnd\n",
       2e16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lp);
    auto p = ReadProblem(c.lp, ProblemFormat::kLp);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    Solution s = SolveQuietly(*p);
    EXPECT_EQ(s.status, SolStatus::kOptimal) << SolStatusName(s.status);
    EXPECT_EQ(s.termination, kResOk);
    // Compared without a tolerance: these limits are whole numbers that a double holds exactly, so
    // the optimum should come out exactly too.
    EXPECT_EQ(s.objective, c.optimum);
    // The bound must meet the objective; an infinite one left over from the branch and bound would
    // contradict the optimal status.
    EXPECT_EQ(s.bound, c.optimum);
  }
}

TEST(Solve, AnswersTheLibrariesGotWrongAreCheckedAndMended) {
  struct Case {
    const char* file;
    SolStatus status;
    double objective;  // when optimal
  };
  const Case cases[] = {
      {"lp_unbounded_called_infeasible.lp", SolStatus::kUnbounded, 0},
      {"lp_unbounded_called_optimal.mps", SolStatus::kUnbounded, 0},
      {"mip_point_breaks_row.lp", SolStatus::kOptimal, 1.125},
      {"mip_postprocessing_worse.lp", SolStatus::kOptimal, 0},
      {"mip_feasible_called_infeasible.mps", SolStatus::kOptimal, -199.5486842},
      {"mip_unbounded_relaxation_infeasible.lp", SolStatus::kInfeasible, 0},
      {"mip_optimum_cut_off.lp", SolStatus::kOptimal, 5},
      {"mip_free_row.json", SolStatus::kOptimal, 0},
      {"mip_crunch_assertion.mps", SolStatus::kOptimal, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = c.file;
    // The format follows from the file's ending, and whatever is neither .lp nor .json is read as
    // MPS.
    const ProblemFormat format = file.ends_with(".lp")     ? ProblemFormat::kLp
                                 : file.ends_with(".json") ? ProblemFormat::kJson
                                                           : ProblemFormat::kMps;
    auto p =
        ReadProblem(testing::ReadFile(std::string(ZELVIK_TEST_OWN_DATA_DIR) + "/" + file), format);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    Solution s = SolveQuietly(*p);
    EXPECT_EQ(s.status, c.status) << SolStatusName(s.status);
    // The other statuses have no point to check, and the 0 given as their objective is only a
    // filler.
    if (c.status != SolStatus::kOptimal) continue;
    EXPECT_NEAR(s.objective, c.objective, 1e-6 * (1 + std::fabs(c.objective)));
    // The right objective alone proves little, as a point that breaks a row can have it too. The
    // check recomputes everything from the problem's own data, independently of what the solver
    // reported.
    auto check = CheckSolution(*p, s);
    ASSERT_TRUE(check.has_value());
    EXPECT_LE(check->bound_violation, 1e-6);
    EXPECT_LE(check->row_violation, 1e-6);
    EXPECT_LE(check->integrality_violation, 1e-6);
    EXPECT_FALSE(check->objective_mismatch);
  }
}

}  // namespace
}  // namespace orvane::zelvik
