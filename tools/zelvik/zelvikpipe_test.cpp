// Drives the built zelvikpipe over real pipes through the framed channel, as the server does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "msgio/basicstream.h"
#include "solverproto/message.h"
#include "zelvik/check.h"
#include "zelvik/codec.h"
#include "zelvik/solution.h"
#include "zelvik/test_support.h"

namespace orvane::zelvik {
namespace {

using solverproto::FormatMessage;
using solverproto::Message;
using testing::BinDir;
using testing::Child;
using testing::FixedMpsLine;
using testing::ReadFile;
using testing::TestData;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

// Headers is a list of pairs, not a map, so a key may occur several times; tests append further
// "callback" and "stream" pairs to a copy of this list to ask for more output.
const Headers kPlainStart = {{"callback", "STATS"}, {"stream", "LOG"}};

// One zelvikpipe process with the message channel to it. A test checks ok() first, then loads a
// problem, sends "start" and reads messages until the final one. Send, Receive and the helpers
// built on them use io_ unchecked, so they must not be called when ok() is false.
class Session {
 public:
  // args is taken by value because the program's path is inserted in front of it; callers pass
  // just the options. The environment entries have the form NAME=value.
  explicit Session(std::vector<std::string> args = {},
                   const std::vector<std::string>& extra_env = {}, const std::string& cwd = "") {
    args.insert(args.begin(), BinDir() + "/zelvikpipe");
    child_ = std::make_unique<Child>(args, extra_env, cwd);
    // The directions are seen from the test: it reads what the child writes to its stdout and
    // writes to the child's stdin. If the channel cannot be set up, io_ stays null and ok()
    // reports it, since a constructor has no result to return.
    auto io = msgio::NewBasicMessageIO(child_->stdout_fd(), child_->stdin_fd());
    if (io) io_ = std::move(*io);
  }
  // Members would be destroyed in reverse order of declaration, io_ before child_. The explicit
  // resets turn that round, so the process goes first and the channel after it.
  ~Session() {
    // The channel reads nothing once the child is gone.
    child_.reset();
    io_.reset();
  }

  bool ok() const { return io_ != nullptr; }
  Child& child() { return *child_; }

  // The ASSERT macros return from the function they stand in, which is why this one is void. A
  // failed write marks the test as failed and leaves Send, but the caller carries on, and a broken
  // channel then shows up again at its next Receive.
  void Send(std::string_view title, const Headers& headers, std::string_view payload = "") {
    std::string body = FormatMessage(title, headers, payload);
    ASSERT_TRUE(io_->NewMessage().has_value());
    ASSERT_TRUE(io_->Write(body).has_value());
    ASSERT_TRUE(io_->EndMessage().has_value());
  }

  // An empty result stands for both a channel that has ended and a message that cannot be read;
  // callers take either as the process no longer answering. The call waits for a message, so a
  // test must know that one is due.
  std::optional<Message> Receive() {
    std::optional<msgio::MsgReader> m = io_->MsgChan().Receive();
    if (!m) return std::nullopt;
    Result<Message> got = solverproto::ReadMessage(*m, solverproto::Cutoff::kFails);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // Reads messages up to the final "ok" or "fail"; records the titles seen on the way.
  std::optional<Message> ReceiveFinal(std::multiset<std::string>* seen = nullptr) {
    // The final message is returned and not recorded in seen, so the set holds just the titles
    // that came before it. A multiset keeps repeats, which lets a test count how often a title
    // came.
    while (auto m = Receive()) {
      if (m->title == "ok" || m->title == "fail") return m;
      if (seen != nullptr) seen->insert(m->title);
    }
    return std::nullopt;
  }

  // Loads the problem; returns the reply to "data".
  std::optional<Message> Load(std::string_view content_type, std::string_view data) {
    // One message is read after the data, so the reply has to be the first thing the process
    // sends. An empty content type still goes out as a header with an empty value, which is how
    // the missing content type case is made.
    Send("data", {{"content-type", std::string(content_type)}}, data);
    return Receive();
  }

 private:
  std::unique_ptr<Child> child_;
  std::unique_ptr<msgio::BasicMessageIO> io_;
};

// Only the ending .lp selects LP; any other name, with or without an ending, counts as MPS. It
// knows nothing of compressed files, so tests that use those give the content type themselves.
std::string ContentTypeOf(const std::string& file) {
  return file.ends_with(".lp") ? "application/x-zelvik-lp" : "application/x-zelvik-mps";
}

// Solves a problem through the pipe and decodes the stored solution of the final "ok"; its
// "check" header goes to *check when asked.
Solution SolveThroughPipe(std::string_view content_type, std::string_view data,
                          std::multiset<std::string>* seen = nullptr,
                          const Headers& start = kPlainStart, std::string* check = nullptr) {
  // This function returns a value, so it cannot use the ASSERT macros, which need a void function.
  // Each EXPECT that later steps rely on is therefore followed by a test of its own that returns
  // an empty Solution.
  Session s;
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return {};
  auto reply = s.Load(content_type, data);
  EXPECT_TRUE(reply && reply->title == "ok") << (reply ? reply->payload : "no reply");
  // Start is sent even when the load was refused. With no problem loaded the process answers
  // "fail", so the function still comes to an end and returns an empty Solution instead of
  // waiting.
  s.Send("start", start);
  auto final = s.ReceiveFinal(seen);
  EXPECT_TRUE(final && final->title == "ok") << (final ? final->payload : "no final message");
  if (!final || final->title != "ok") return {};
  EXPECT_EQ(final->Header("res"), kResOk);
  // The payload of the final "ok" is the solution in its stored form, the same bytes that Resform
  // below writes to a file for the resform program.
  auto solution = DecodeStored(final->payload);
  // The streamed text is evaluated just when the expectation fails, so error() is not called on a
  // result that holds a solution.
  EXPECT_TRUE(solution.has_value()) << solution.error().text();
  if (!solution) return {};
  // The termination code travels twice, in the "trm" header and inside the stored solution, and
  // the two must agree. A reader of the headers alone then learns the same as one who decodes the
  // payload.
  EXPECT_EQ(final->Header("trm"), solution->termination);
  if (check != nullptr) *check = final->Header("check");
  return *solution;
}

// One row of the table of expected results. The optimum stays text because the column holds either
// a number or a word, and the test picks its checks by comparing the words before it converts a
// number.
struct Published {
  std::string file;
  std::string optimum;  // a number, "infeasible" or "unbounded"
};

// Reads a tab-separated table with one problem per line. The columns are taken by position, so
// kind and sense have to be read to get to the fourth column, though they are not kept.
std::vector<Published> ReadOptima() {
  std::vector<Published> rows;
  std::istringstream in(ReadFile(TestData("optima.tsv")));
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string file, kind, sense, optimum;
    std::getline(fields, file, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, sense, '\t');
    std::getline(fields, optimum, '\t');
    // A blank line yields an empty file name and is skipped. A line with fewer than four fields
    // leaves optimum empty, and std::stod in the test would then throw on it.
    if (!file.empty()) rows.push_back({file, optimum});
  }
  return rows;
}

TEST(ZelvikPipe, SolvesTestProblemsToPublishedOptimum) {
  std::vector<Published> rows = ReadOptima();
  // An empty table would let the loop below pass without having solved anything.
  ASSERT_FALSE(rows.empty());
  for (const Published& row : rows) {
#ifdef ZELVIK_TEST_SANITIZED
    // Several times slower under the sanitizers than the rest together; the release build
    // covers it.
    if (row.file == "miplib/stein27.mps") continue;
#endif
    SCOPED_TRACE(row.file);
    std::string check_line;
    Solution s = SolveThroughPipe(ContentTypeOf(row.file), ReadFile(TestData(row.file)), nullptr,
                                  kPlainStart, &check_line);
    EXPECT_EQ(s.termination, kResOk);
    if (row.optimum == "infeasible") {
      EXPECT_EQ(s.status, SolStatus::kInfeasible);
      // Without an optimal point there is nothing to check against the problem, so the "check"
      // header has to be empty.
      EXPECT_EQ(check_line, "");
    } else if (row.optimum == "unbounded") {
      EXPECT_EQ(s.status, SolStatus::kUnbounded);
      EXPECT_EQ(check_line, "");
    } else {
      double expected = std::stod(row.optimum);
      EXPECT_EQ(s.status, SolStatus::kOptimal);
      // The tolerance is relative for large optima and absolute for small ones. For
      // -464.7531428571 it is 1e-6 * 464.75, about 0.00046; for an optimum of 0 it is 1e-6, where
      // a purely relative one would demand exact equality.
      EXPECT_LE(std::abs(s.objective - expected), 1e-6 * std::max(1.0, std::abs(expected)))
          << "objective " << s.objective << ", published " << expected;
      // The solver's optimum checked against the problem: the same objective, and a point
      // within the solver's feasibility tolerances.
      auto check = ParseCheckLine(check_line);
      // This assertion ends the whole test, not just this row, so the rows after it are not run.
      // It has to be fatal because check is dereferenced below.
      ASSERT_TRUE(check.has_value()) << check_line;
      EXPECT_FALSE(check->objective_mismatch) << check_line;
      EXPECT_LE(std::abs(check->objective - expected), 1e-6 * std::max(1.0, std::abs(expected)))
          << check_line;
      EXPECT_LE(check->bound_violation, 1e-6) << check_line;
      EXPECT_LE(check->row_violation, 1e-6) << check_line;
      // Integer variables get a band ten times wider than bounds and rows: a value of 2.000008
      // passes here, while a row missed by 0.000008 would fail above.
      EXPECT_LE(check->integrality_violation, 1e-5) << check_line;
    }
  }
}

TEST(ZelvikPipe, ReadsCompressedAndJsonProblems) {
  std::string afiro = ReadFile(TestData("netlib/afiro.mps"));
  std::string mip = ReadFile(TestData("own/own_mip.lp"));
  // The own_mip model written in our JSON format.
  const std::string json_mip = R"({
    "name": "own_mip", "sense": "min",
    "variables": [
      {"name": "x", "type": "integer", "obj": -1},
      {"name": "y", "type": "integer", "obj": -1},
      {"name": "b", "type": "binary", "obj": -2},
      {"name": "w", "ub": 2.5, "obj": -0.5}],
    "constraints": [
      {"name": "c1", "lb": 1, "terms": {"x": -2, "y": 2}},
      {"name": "c2", "ub": 13, "terms": {"x": -8, "y": 10}},
      {"name": "c3", "ub": 3, "terms": {"b": 1, "w": 1}}]})";
  // The optimum of -6 can be traced by hand. c1 needs y >= x + 1 for integers, and with y = x + 1
  // c2 becomes 2x + 10 <= 13, so x = 1 and y = 2 give -3. With b = 1, c3 leaves w <= 2, which
  // gives -2 - 1 = -3. Taking b = 0 and w = 2.5 would give just -1.25.
  struct Case {
    std::string content_type;
    std::string data;
    double optimum;
  } cases[] = {
      {"application/x-zelvik-mps+gzip", Compress(afiro, Compression::kGzip), -464.7531428571},
      {"application/x-zelvik-mps+zstd", Compress(afiro, Compression::kZstd), -464.7531428571},
      {"application/x-zelvik-lp+gzip", Compress(mip, Compression::kGzip), -6},
      {"application/x-zelvik-lp+zstd", Compress(mip, Compression::kZstd), -6},
      {"application/x-zelvik-json", json_mip, -6},
      {"application/x-zelvik-jtask+zstd", Compress(json_mip, Compression::kZstd), -6},
  };
  // Each model goes in as different bytes but has to reach the same optimum as its plain form, so
  // a fault in unpacking or in choosing the reader shows as a wrong status or objective.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Solution s = SolveThroughPipe(c.content_type, c.data);
    EXPECT_EQ(s.status, SolStatus::kOptimal);
    // The tolerance is purely relative here, which works because none of the optima is zero: it is
    // 6e-6 for -6.
    EXPECT_NEAR(s.objective, c.optimum, 1e-6 * std::abs(c.optimum));
  }
}

// A fresh directory under the test's temporary directory; removed with the object.
class ScratchDir {
 public:
  // The process id keeps test programs running side by side apart, and the counter separates
  // objects of one name within a process. The first object made as "zelvik-tmp" by process 812
  // gets "zelvik-tmp-812-1".
  explicit ScratchDir(const std::string& name)
      : path_(fs::path(::testing::TempDir()) /
              (name + "-" + std::to_string(getpid()) + "-" + std::to_string(++count_))) {
    // A directory left by an earlier process with the same id would make empty() fail for files
    // that the current test did not cause, so it is cleared first.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  // A copy would remove the directory at its own end while the original still uses it, so copying
  // is ruled out.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  bool empty() const { return fs::is_empty(path_); }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

// `depth` times `open`, then `inner`, then `depth` times `close`.
std::string Nested(const std::string& open, const std::string& inner, const std::string& close,
                   int depth) {
  // Nested("[", "", "]", 3) gives "[[[]]]", and Nested("{\"a\":", "1", "}", 2) gives
  // {"a":{"a":1}}. The text is balanced, so a reader has to refuse it for its depth and not for a
  // missing bracket.
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// Every malformed input ends in a "fail" with its response code and a message, never in a
// signal, and leaves nothing behind: the solver gets a temporary and a working directory of its
// own here, which must stay empty.
TEST(ZelvikPipe, BadProblemsFailWithResponseCode) {
  std::string afiro = ReadFile(TestData("netlib/afiro.mps"));
  std::string mip = ReadFile(TestData("own/own_mip.lp"));
  std::string gz = Compress(afiro, Compression::kGzip);
  std::string zst = Compress(afiro, Compression::kZstd);
  // 64 MB of blanks: some kilobytes compressed.
  const std::string blanks(64 << 20, ' ');
  // The compressed size lies far below the limit of 100000 used with these files while the
  // expanded size lies far above it, so the limit has to be applied to the expanded bytes to catch
  // them.
  const std::string bomb_gz = Compress(blanks, Compression::kGzip);
  const std::string bomb_zst = Compress(blanks, Compression::kZstd);
  const std::string long_name(300, 'n');
  const std::string ten_mb(10 << 20, 'x');
  // A small MPS model whose column section is `columns` and right-hand sides `rhs`.
  auto mps = [](const std::string& rows, const std::string& columns, const std::string& rhs = "") {
    // The objective row obj is built in, and the arguments add the rest with their own line ends.
    // mps(" L c1\n", " x c9 1\n") declares the rows obj and c1 and then a column that refers to a
    // row c9 which does not exist.
    return "NAME T\nROWS\n N obj\n" + rows + "COLUMNS\n" + columns + "RHS\n" + rhs + "ENDATA\n";
  };
  auto lp = [](const std::string& objective, const std::string& constraints = " c1: x >= 1\n") {
    // The default constraint lets a case spoil the objective alone. A case about constraints
    // passes its own lines, which may run on into further sections, as the one that adds General
    // does.
    return "Minimize\n obj: " + objective + "\nSubject To\n" + constraints + "End\n";
  };
  // A zstd frame header that announces 2^60 bytes of content, and no content.
  const std::string huge_frame("\x28\xb5\x2f\xfd\xe0\x00\x00\x00\x00\x00\x00\x00\x10", 13);
  // args holds the limits given on the command line and res the code expected in the "res" header.
  // The code tells the stage that refused the input: choosing the format, decompressing, a limit,
  // or reading the model. Inputs that hold a zero byte are built with an explicit length or from
  // std::string parts, as a plain literal would end at the first zero.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string content_type;
    std::string data;
    std::string res;
  } cases[] = {
      {"garbage MPS", {}, "application/x-zelvik-mps", "this is\nnot an MPS file\n", kResErrRead},
      {"garbage LP",
       {},
       "application/x-zelvik-lp",
       "Minimize\n obj: x +\nSubject To\n",
       kResErrRead},
      {"bad JSON", {}, "application/x-zelvik-json", "{\"variables\": [", kResErrRead},
      {"unknown variable in JSON",
       {},
       "application/x-zelvik-json",
       R"({"variables":[{"name":"x"}],"constraints":[{"terms":{"y":1}}]})",
       kResErrRead},
      {"unsupported format", {}, "application/x-zelvik-cbf", "anything", kResErrFormat},
      {"missing content type", {}, "", afiro, kResErrFormat},
      {"truncated gzip",
       {},
       "application/x-zelvik-mps+gzip",
       gz.substr(0, gz.size() / 2),
       kResErrDecompress},
      {"truncated zstd",
       {},
       "application/x-zelvik-mps+zstd",
       zst.substr(0, zst.size() - 5),
       kResErrDecompress},
      {"zstd frame announcing 2^60 bytes",
       {},
       "application/x-zelvik-mps+zstd",
       huge_frame,
       kResErrDecompress},
      {"not zstd", {}, "application/x-zelvik-mps+zstd", afiro, kResErrDecompress},
      // A small compressed file that expands past the size limit stops as soon as it does.
      {"gzip expanding past the size limit",
       {"--limit-size", "100000"},
       "application/x-zelvik-mps+gzip",
       bomb_gz,
       kResErrLimitSize},
      {"zstd expanding past the size limit",
       {"--limit-size", "100000"},
       "application/x-zelvik-mps+zstd",
       bomb_zst,
       kResErrLimitSize},
      {"plain file past the size limit",
       {"--limit-size", "1000"},
       "application/x-zelvik-mps",
       afiro,
       kResErrLimitSize},
      // afiro has 32 variables, 27 constraints and 83 non-zeros.
      {"item limit", {"--limit-items", "50"}, "application/x-zelvik-mps", afiro, kResErrLimitItems},
      {"non-zero limit",
       {"--limit-nonzeros", "80"},
       "application/x-zelvik-mps",
       afiro,
       kResErrLimitNonzeros},
      // MPS.
      {"MPS row name over 255 bytes",
       {},
       "application/x-zelvik-mps",
       mps(" L " + long_name + "\n", " x obj 1\n"),
       kResErrRead},
      {"MPS column name over 255 bytes",
       {},
       "application/x-zelvik-mps",
       mps(" L c1\n", " " + long_name + " obj 1 c1 1\n"),
       kResErrRead},
      {"MPS line of 10 MB",
       {},
       "application/x-zelvik-mps",
       mps(" L c1\n", " " + ten_mb + " obj 1\n"),
       kResErrRead},
      {"MPS line of 10 MB, compressed to 10 KB",
       {},
       "application/x-zelvik-mps+gzip",
       Compress(mps(" L c1\n", " " + ten_mb + " obj 1\n"), Compression::kGzip),
       kResErrRead},
      {"MPS with a NUL byte",
       {},
       "application/x-zelvik-mps",
       afiro.substr(0, 200) + std::string(1, '\0') + afiro.substr(200),
       kResErrRead},
      {"MPS cut off in its columns",
       {},
       "application/x-zelvik-mps",
       afiro.substr(0, afiro.find("RHS")),
       kResErrRead},
      {"MPS cut off inside a line",
       {},
       "application/x-zelvik-mps",
       afiro.substr(0, 1001),
       kResErrRead},
      {"MPS number 1e99999",
       {},
       "application/x-zelvik-mps",
       mps(" L c1\n", " x obj 1e99999 c1 1\n"),
       kResErrRead},
      {"MPS number nan",
       {},
       "application/x-zelvik-mps",
       mps(" L c1\n", " x obj nan c1 1\n"),
       kResErrRead},
      {"MPS duplicate row name",
       {},
       "application/x-zelvik-mps",
       mps(" L c1\n G c1\n", " x obj 1 c1 1\n"),
       kResErrRead},
      {"MPS column in two places",
       {},
       "application/x-zelvik-mps",
       mps(" L c1\n", " x obj 1\n y c1 1\n x c1 1\n"),
       kResErrRead},
      {"MPS row named twice in a column",
       {},
       "application/x-zelvik-mps",
       mps(" L c1\n", " x c1 1 c1 2\n"),
       kResErrRead},
      {"MPS unknown row", {}, "application/x-zelvik-mps", mps(" L c1\n", " x c9 1\n"), kResErrRead},
      {"MPS coefficient beyond the solver's range",
       {},
       "application/x-zelvik-mps",
       mps(" L c1\n", " x obj 1e30 c1 1\n"),
       kResErrRead},
      {"MPS right-hand side past infinity",
       {},
       "application/x-zelvik-mps",
       mps(" G c1\n", " x obj 1 c1 1\n", " rhs c1 1e100\n"),
       kResErrRead},
      // LP.
      {"LP variable name over 255 bytes",
       {},
       "application/x-zelvik-lp",
       lp("x + " + long_name),
       kResErrRead},
      {"LP line of 10 MB", {}, "application/x-zelvik-lp", lp(ten_mb), kResErrRead},
      {"LP with a NUL byte",
       {},
       "application/x-zelvik-lp",
       mip.substr(0, 150) + std::string(1, '\0') + mip.substr(150),
       kResErrRead},
      {"LP cut off before End",
       {},
       "application/x-zelvik-lp",
       mip.substr(0, mip.find("Bounds")),
       kResErrRead},
      {"LP cut off inside an expression",
       {},
       "application/x-zelvik-lp",
       "Minimize\n obj: 2 x +",
       kResErrRead},
      {"LP number 1e99999", {}, "application/x-zelvik-lp", lp("1e99999 x"), kResErrRead},
      {"LP number nan", {}, "application/x-zelvik-lp", lp("x", " c1: nan x >= 1\n"), kResErrRead},
      {"LP duplicate constraint name",
       {},
       "application/x-zelvik-lp",
       lp("x", " c1: x >= 1\n c1: x <= 2\n"),
       kResErrRead},
      {"LP quadratic objective", {}, "application/x-zelvik-lp", lp("x + [ x ^ 2 ]"), kResErrRead},
      {"LP coefficient beyond the solver's range",
       {},
       "application/x-zelvik-lp",
       lp("1e26 x + y", " c1: x + y >= 1\nGeneral\n x\n"),
       kResErrRead},
      // JSON.
      {"JSON nested 100,000 arrays deep",
       {},
       "application/x-zelvik-json",
       Nested("[", "", "]", 100000),
       kResErrRead},
      {"JSON nested 100,000 objects deep",
       {},
       "application/x-zelvik-json",
       Nested("{\"a\":", "1", "}", 100000),
       kResErrRead},
      {"JSON deep inside a variable",
       {},
       "application/x-zelvik-json",
       R"({"variables":[{"name":)" + Nested("[", "", "]", 100000) + "}]}",
       kResErrRead},
      {"JSON number 1e99999",
       {},
       "application/x-zelvik-json",
       R"({"variables":[{"name":"x","obj":1e99999}]})",
       kResErrRead},
      {"JSON name over 255 bytes",
       {},
       "application/x-zelvik-json",
       R"({"variables":[{"name":")" + long_name + R"("}]})",
       kResErrRead},
      {"JSON variable with an empty name",
       {},
       "application/x-zelvik-json",
       R"({"variables":[{"name":""}]})",
       kResErrRead},
      {"JSON constraint name with a NUL byte",
       {},
       "application/x-zelvik-json",
       R"({"variables":[{"name":"x"}],"constraints":[{"name":"c\u0000","terms":{"x":1}}]})",
       kResErrRead},
  };
  // All cases share these two directories, so one look after the loop covers every process started
  // in it. Each Session is gone by the end of its own pass, so no solver is still running when the
  // directories are examined.
  ScratchDir tmp("zelvik-tmp"), work("zelvik-work");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TMPDIR directs the usual place for temporary files into tmp, and the working directory
    // catches files written under relative names.
    Session s(c.args, {"TMPDIR=" + tmp.path().string()}, work.path().string());
    ASSERT_TRUE(s.ok());
    auto reply = s.Load(c.content_type, c.data);
    // A process that died from a signal closes its pipe, so a crash shows up here as a missing
    // reply and not as a "fail".
    ASSERT_TRUE(reply.has_value()) << "no answer: the solver process ended";
    EXPECT_EQ(reply->title, "fail");
    EXPECT_EQ(reply->Header("res"), c.res) << reply->payload;
    EXPECT_FALSE(reply->payload.empty());
    // The process is still usable: a good problem loads after a bad one, unless the case's
    // limit refuses it too.
    const bool afiro_fits =
        c.args.empty() || (c.args[0] == "--limit-size" && afiro.size() <= std::stoul(c.args[1]));
    // The limits belong to the process and hold for the second load too. With --limit-items 50 or
    // --limit-nonzeros 80 afiro is refused again, whereas with --limit-size the outcome depends on
    // whether its file is longer than the number given.
    auto again = s.Load("application/x-zelvik-mps", afiro);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->title, afiro_fits ? "ok" : "fail");
  }
  EXPECT_TRUE(tmp.empty());
  EXPECT_TRUE(work.empty());
}

// `times` copies of one compressed member or frame: a payload of some hundred kilobytes that
// decompresses to `times` times `block`, a text too large to hold.
std::string Repeated(const std::string& block, Compression c, int times) {
  const std::string member = Compress(block, c);
  std::string out;
  for (int i = 0; i < times; ++i) out += member;
  return out;
}

// The peak resident memory, in KiB, of a solver process that loads one problem and ends, as
// this process's accounting of its child has it; the response code of the load goes to *res.
long PeakKibOfLoad(const std::string& content_type, const std::string& data, std::string* res) {
  std::vector<std::string> env;
#ifdef ZELVIK_TEST_SANITIZED
  // The sanitizer keeps up to 256 MB of freed memory resident by default; a small quarantine
  // keeps the measure about what the reader holds.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (inherited != nullptr ? inherited : "") +
                ":quarantine_size_mb=16");
#endif
  Session s({}, env);
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return 0;
  auto reply = s.Load(content_type, data);
  EXPECT_TRUE(reply.has_value()) << "no answer: the solver process ended";
  if (!reply) return 0;
  *res = reply->title == "ok" ? kResOk : reply->Header("res");
  rusage usage{};
  s.child().WaitForUsage(&usage);
  return usage.ru_maxrss;
}

// A small upload that expands to far more text than memory would hold (a gigabyte of NUL bytes,
// hundreds of megabytes of comment lines) is refused with the memory of a tiny problem: the
// reader holds a piece of the text at a time, and stops at the first malformed byte.
TEST(ZelvikPipe, ExpandingProblemsAreRefusedWithinASmallMemory) {
  std::string res;
  const long baseline =
      PeakKibOfLoad("application/x-zelvik-mps", ReadFile(TestData("netlib/afiro.mps")), &res);
  ASSERT_EQ(res, kResOk);
  const std::string nuls(1 << 20, '\0');
  std::string mps_comments, lp_comments;
  while (mps_comments.size() < (1 << 20)) mps_comments += "* a comment line of the bomb\n";
  while (lp_comments.size() < (1 << 20)) lp_comments += "\\ a comment line of the bomb\n";
  struct Case {
    const char* name;
    std::string content_type;
    std::string data;
  } cases[] = {
      {"1 GiB of NUL bytes, gzip", "application/x-zelvik-mps+gzip",
       Repeated(nuls, Compression::kGzip, 1024)},
      {"1 GiB of NUL bytes, zstd", "application/x-zelvik-lp+zstd",
       Repeated(nuls, Compression::kZstd, 1024)},
      {"256 MiB of MPS comment lines", "application/x-zelvik-mps+gzip",
       Repeated(mps_comments, Compression::kGzip, 256)},
      {"256 MiB of LP comment lines", "application/x-zelvik-lp+zstd",
       Repeated(lp_comments, Compression::kZstd, 256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long peak = PeakKibOfLoad(c.content_type, c.data, &res);
    EXPECT_EQ(res, kResErrRead);
    // Holding the text would take hundreds of megabytes more.
    EXPECT_LT(peak, baseline + 32 * 1024) << "baseline " << baseline << " KiB";
  }
}

TEST(ZelvikPipe, LimitsBelowTheProblemSizeAccept) {
  // The limits are inclusive. The 32 variables and 27 constraints of afiro make 59 items, and it
  // has 83 non-zeros, so the problem sits exactly on both limits and must still load. Nothing is
  // solved here, so the time limit just has to be accepted.
  Session s({"--limit-items", "59", "--limit-nonzeros", "83", "--limit-time", "100"});
  ASSERT_TRUE(s.ok());
  auto reply = s.Load("application/x-zelvik-mps", ReadFile(TestData("netlib/afiro.mps")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->title, "ok");
}

TEST(ZelvikPipe, StartWithoutProblemFails) {
  Session s;
  ASSERT_TRUE(s.ok());
  s.Send("start", kPlainStart);
  // Receive is used instead of ReceiveFinal, so the refusal has to be the first message, with no
  // log or statistics before it.
  auto reply = s.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->title, "fail");
  EXPECT_EQ(reply->Header("res"), kResErrProtocol);
}

// Two solves of the same model differ just in their "start" headers, so a difference in the titles
// seen comes from what was asked for.
TEST(ZelvikPipe, SendsCallbacksOnlyWhenAsked) {
  std::string mip = ReadFile(TestData("own/own_mip.lp"));
  std::multiset<std::string> plain;
  SolveThroughPipe("application/x-zelvik-lp", mip, &plain);
  EXPECT_GT(plain.count("log"), 0u);
  // The plain start asks for STATS and the LOG stream, so these titles must not occur at all. In
  // the second run cb-info is not on the list of titles that must occur.
  for (const char* title : {"cb-intsol", "cb-code", "cbmap", "cb-info", "msg"}) {
    EXPECT_EQ(plain.count(title), 0u) << title;
  }

  std::multiset<std::string> asked;
  Headers start = kPlainStart;
  // These pairs add to those of kPlainStart and do not replace them: start now carries three
  // "callback" and two "stream" headers, and all the values have to be honoured together.
  start.push_back({"stream", "MSG"});
  start.push_back({"callback", "SIMPLE"});
  start.push_back({"callback", "VALUES"});
  SolveThroughPipe("application/x-zelvik-lp", mip, &asked, start);
  for (const char* title : {"log", "msg", "cb-intsol", "cb-code", "cbmap"}) {
    EXPECT_GT(asked.count(title), 0u) << title;
  }
}

// A market split instance: pick 0/1 values so that each weighted sum hits its target; the
// slacks measure the miss. Branch and bound cannot finish such instances in useful time.
// Without slacks (then the objective counts the ones) the rows can rarely be met, and the search
// runs for a long time without any solution.
std::string MarketSplitLp(int m, int n, unsigned seed, bool slacks = true, bool maximise = false) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coef(0, 99);
  std::ostringstream lp;
  lp << (maximise ? "Maximize" : "Minimize") << "\n obj:";
  if (slacks) {
    for (int i = 0; i < m; ++i) lp << " + sp" << i << " + sn" << i;
  } else {
    for (int j = 0; j < n; ++j) lp << " + x" << j;
  }
  lp << "\nSubject To\n";
  for (int i = 0; i < m; ++i) {
    int sum = 0;
    lp << " r" << i << ":";
    for (int j = 0; j < n; ++j) {
      int a = coef(rng);
      sum += a;
      lp << " + " << a << " x" << j;
    }
    if (slacks) lp << " + sp" << i << " - sn" << i;
    lp << " = " << sum / 2 << "\n";
  }
  lp << "Binary\n";
  for (int j = 0; j < n; ++j) lp << " x" << j << "\n";
  lp << "End\n";
  return lp.str();
}

TEST(ZelvikPipe, StopEndsHardMipWithBestSolution) {
  Session s;
  ASSERT_TRUE(s.ok());
  auto reply = s.Load("application/x-zelvik-lp", MarketSplitLp(6, 50, 7));
  ASSERT_TRUE(reply && reply->title == "ok");
  Headers start = kPlainStart;
  start.push_back({"callback", "SIMPLE"});
  s.Send("start", start);
  // Stop once a solution is known and the solver has been at it long enough to report load.
  bool have_solution = false, have_stats = false;
  std::optional<Message> m;
  // Receive stands first in the condition, so the loop ends on the message after the one that set
  // the second flag. After the loop m is empty only if the channel ended, which is what the
  // assertion below it tests.
  while ((m = s.Receive()) && !(have_solution && have_stats)) {
    // The stop has to hit a running solve. Should the solver get fast enough to finish the
    // instance, the test fails with this text and needs a harder one.
    ASSERT_NE(m->title, "ok") << "the instance was solved before it could be stopped";
    ASSERT_NE(m->title, "fail") << m->payload;
    if (m->title == "cb-intsol") have_solution = true;
    if (m->title == "stats") {
      have_stats = true;
      EXPECT_GT(std::stoll(m->Header("memusekb")), 0);
      EXPECT_GE(std::stoll(m->Header("cpuloadpct")), 0);
    }
  }
  ASSERT_TRUE(m.has_value());
  s.Send("stop", {});
  auto final = s.ReceiveFinal();
  ASSERT_TRUE(final.has_value());
  // Being stopped is a regular end: the final message is "ok" and carries the solution, and just
  // the termination code tells it from a solve that ran to its end.
  ASSERT_EQ(final->title, "ok") << final->payload;
  EXPECT_EQ(final->Header("trm"), kTrmStopped);
  auto solution = DecodeStored(final->payload);
  ASSERT_TRUE(solution.has_value());
  EXPECT_EQ(solution->status, SolStatus::kFeasible);
  EXPECT_EQ(solution->termination, kTrmStopped);
  // The reported objective is that of the returned point: the total miss of the targets.
  double miss = 0;
  for (const SolValue& v : solution->columns) {
    // The slacks are named sp0, sn0 and so on, the choices x0, x1 and so on, so the first letter
    // picks out the terms of the objective, each with coefficient 1.
    if (v.name[0] == 's') miss += v.value;
  }
  EXPECT_NEAR(solution->objective, miss, 1e-6);
}

// A client may break a job before the solve begins: the solve then ends at its first step.
TEST(ZelvikPipe, StopBeforeStartEndsTheSolveAtOnce) {
  // One problem comes from a collection of linear programs and one from a collection of integer
  // programs, so the early stop is tried on both kinds.
  const char* files[] = {"netlib/israel.mps", "miplib/p0033.mps"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    Session s;
    ASSERT_TRUE(s.ok());
    auto reply = s.Load("application/x-zelvik-mps", ReadFile(TestData(file)));
    ASSERT_TRUE(reply && reply->title == "ok");
    // There is no solve to interrupt yet, so the process has to remember the stop until "start"
    // arrives. If it dropped it, these problems would be solved and the termination code would
    // differ.
    s.Send("stop", {});
    s.Send("start", kPlainStart);
    auto final = s.ReceiveFinal();
    ASSERT_TRUE(final.has_value());
    ASSERT_EQ(final->title, "ok") << final->payload;
    EXPECT_EQ(final->Header("trm"), kTrmStopped);
    auto solution = DecodeStored(final->payload);
    ASSERT_TRUE(solution.has_value());
    // How far the first step gets is left open, so several statuses are accepted; a proven optimum
    // would mean that the solve had run on.
    EXPECT_NE(solution->status, SolStatus::kOptimal);
  }
}

TEST(ZelvikPipe, LimitsEndHardMipWithTheirTerminationCode) {
  // Each case sets one limit, so the termination code has to name the limit that was given. The
  // instance is one that cannot be finished in useful time, which leaves the limit as the expected
  // reason to end.
  struct Case {
    std::vector<std::string> args;
    const char* trm;
  } cases[] = {
      {{"--limit-time", "1"}, kTrmMaxTime},
      {{"--limit-cpu-time", "1"}, kTrmMaxCpuTime},
      // Any process is larger than one byte: the limit is hit at the first check.
      {{"--limit-mem", "1"}, kTrmMaxMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Session s(c.args);
    ASSERT_TRUE(s.ok());
    auto reply = s.Load("application/x-zelvik-lp", MarketSplitLp(6, 50, 11));
    ASSERT_TRUE(reply && reply->title == "ok");
    s.Send("start", kPlainStart);
    auto final = s.ReceiveFinal();
    ASSERT_TRUE(final.has_value());
    // Reaching a limit during the solve ends in "ok" with a code, unlike the size limits on the
    // input, which make the load itself "fail".
    ASSERT_EQ(final->title, "ok") << final->payload;
    EXPECT_EQ(final->Header("trm"), c.trm);
  }
}

// A solve killed midway (after a compressed problem was expanded) leaves nothing behind either.
// The operating system's limits hold from the start, whatever the solver's own checks miss.
TEST(ZelvikPipe, RunsUnderOperatingSystemLimits) {
  Session s({"--limit-cpu-time", "5"});
  ASSERT_TRUE(s.ok());
  auto loaded = s.Load("application/x-zelvik-mps", ReadFile(TestData("netlib/afiro.mps")));
  ASSERT_TRUE(loaded.has_value());  // the process is past its start
  // Linux shows the limits in force for a process here, with a soft and a hard value on each line.
  // Reading them avoids having to use up the processor time to see the limit act.
  const std::string limits = ReadFile("/proc/" + std::to_string(s.child().pid()) + "/limits");
  // For a limit of 5 seconds both system values are expected to be 65, so the solver's own check
  // has 60 seconds to end the solve in order before the system kills the process. The + after each
  // blank matches the padding between the columns.
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max cpu time +65 +65 +seconds"));
  // With a core size of 0 a crash writes no core file, which could otherwise land in the working
  // directory.
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max core file size +0 +0 +bytes"));
}

TEST(ZelvikPipe, KilledSolveLeavesNoFiles) {
  ScratchDir tmp("zelvik-tmp"), work("zelvik-work");
  {
    Session s({}, {"TMPDIR=" + tmp.path().string()}, work.path().string());
    ASSERT_TRUE(s.ok());
    // The problem is sent compressed so that the process has had to expand it before it is killed.
    auto reply = s.Load("application/x-zelvik-lp+gzip",
                        Compress(MarketSplitLp(6, 50, 5), Compression::kGzip));
    ASSERT_TRUE(reply && reply->title == "ok");
    s.Send("start", kPlainStart);
    ASSERT_TRUE(s.Receive().has_value());  // the solve is under way
    // SIGKILL cannot be caught, so no clean-up code runs in the process. Any file that still had a
    // name in these directories at this moment would stay there and be found below.
    kill(s.child().pid(), SIGKILL);
    // Messages sent before the kill may still be in the pipe; ReceiveFinal reads past them and
    // returns nothing once the channel ends. A final message here would mean that the solve
    // finished before the signal.
    EXPECT_FALSE(s.ReceiveFinal().has_value());
  }
  // These checks stand after the inner block, so the Session is already destroyed when the
  // directories are examined.
  EXPECT_TRUE(tmp.empty());
  EXPECT_TRUE(work.empty());
}

// What a stored solution reads as in the form resform writes for `form` ("-.txt" ...).
std::string Resform(const std::string& stored, const std::string& form) {
  ScratchDir dir("zelvik-resform");
  std::string file = (dir.path() / "solution.b.zst").string();
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before resform is started on it.
  std::ofstream(file, std::ios::binary) << stored;
  Child c({BinDir() + "/resform", file, form});
  int status = 0;
  std::string out = c.ReadAllAndWait(&status);
  // A failed run marks the test as failed, but its output is still returned, and the caller's own
  // checks then run on whatever was written.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << form;
  return out;
}

// An objective constant is counted once, whichever way the format states it, in every form
// the objective leaves the solver: integer-solution callbacks, the stored solution and what
// resform makes of it (text, JSON, binary record), objective and bound alike.
TEST(ZelvikPipe, ObjectiveConstantCountsOnceEverywhere) {
  // min x + 2y + 10 with x integer in [0, 3], y >= 0, x + y >= 2.5: optimum 3 + 10 = 13.
  // Maximising -x - 2y + 10 instead gives 7.
  const std::string mps_min =
      "NAME CONST\nROWS\n N obj\n G c1\nCOLUMNS\n M1 'MARKER' 'INTORG'\n x obj 1 c1 1\n"
      " M2 'MARKER' 'INTEND'\n y obj 2 c1 1\nRHS\n rhs obj -10 c1 2.5\nBOUNDS\n UP bnd x 3\n"
      "ENDATA\n";
  // The same in fixed columns, with the objective's right-hand side second on its line.
  const std::string mps_fixed_max = "NAME          CONST\nOBJSENSE\n    MAX\nROWS\n" +
                                    FixedMpsLine("N", "obj") + FixedMpsLine("G", "c1") +
                                    "COLUMNS\n" +
                                    FixedMpsLine("", "MARKER", "'MARKER'", "", "'INTORG'") +
                                    FixedMpsLine("", "x", "obj", "-1.", "c1", "1.") +
                                    FixedMpsLine("", "MARKER", "'MARKER'", "", "'INTEND'") +
                                    FixedMpsLine("", "y", "obj", "-2.", "c1", "1.") + "RHS\n" +
                                    FixedMpsLine("", "rhs", "c1", "2.5", "obj", "-10.") +
                                    "BOUNDS\n" + FixedMpsLine("UP", "bnd", "x", "3.") + "ENDATA\n";
  // The tail is shared by the LP cases, so they differ just in the sense and in where the constant
  // stands in the objective.
  const std::string lp_tail = "Subject To\n c1: x + y >= 2.5\nBounds\n x <= 3\nGeneral\n x\nEnd\n";
  const std::string json_vars =
      R"("variables": [{"name": "x", "type": "integer", "ub": 3, "obj": 1},
                       {"name": "y", "obj": 2}],
         "constraints": [{"name": "c1", "lb": 2.5, "terms": {"x": 1, "y": 1}}])";
  // The cost of 3 is reached at x = 2, y = 0.5 and at x = 3, y = 0, while a fractional x = 2.5
  // would cost 2.5, so the integer condition matters for the bound as well. The possible errors
  // give distinct numbers: for an optimum of 13 a lost constant gives 3 and a doubled one 23; for
  // 7 they give -3 and 17.
  struct Case {
    std::string name;
    std::string content_type;
    std::string data;
    double optimum;
  } cases[] = {
      {"MPS", "application/x-zelvik-mps", mps_min, 13},
      {"MPS fixed, maximised", "application/x-zelvik-mps", mps_fixed_max, 7},
      {"LP", "application/x-zelvik-lp", "Minimize\n obj: x + 2 y + 10\n" + lp_tail, 13},
      {"LP, constant first", "application/x-zelvik-lp", "Minimize\n obj: 10 + x + 2 y\n" + lp_tail,
       13},
      {"LP, maximised", "application/x-zelvik-lp", "Maximize\n obj: - x - 2 y + 10\n" + lp_tail, 7},
      {"JSON", "application/x-zelvik-json", "{\"objective_constant\": 10, " + json_vars + "}", 13},
      {"JSON, maximised", "application/x-zelvik-json",
       R"({"sense": "max", "objective_constant": 10,
           "variables": [{"name": "x", "type": "integer", "ub": 3, "obj": -1},
                         {"name": "y", "obj": -2}],
           "constraints": [{"name": "c1", "lb": 2.5, "terms": {"x": 1, "y": 1}}]})",
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.ok());
    auto reply = s.Load(c.content_type, c.data);
    ASSERT_TRUE(reply && reply->title == "ok") << (reply ? reply->payload : "no reply");
    s.Send("start", {{"callback", "SIMPLE"}});
    std::vector<double> found;
    std::optional<Message> m;
    // The loop is written out instead of using ReceiveFinal because it needs the "objective"
    // header of each callback and not just its title. It leaves the final message in m for the
    // checks below.
    while ((m = s.Receive()) && m->title != "ok" && m->title != "fail") {
      if (m->title == "cb-intsol") found.push_back(std::stod(m->Header("objective")));
    }
    ASSERT_TRUE(m && m->title == "ok") << (m ? m->payload : "no final message");
    ASSERT_FALSE(found.empty());
    // The last solution reported before the end has to be the optimal one; earlier callbacks may
    // carry worse values.
    EXPECT_NEAR(found.back(), c.optimum, 1e-9);

    auto solution = DecodeStored(m->payload);
    ASSERT_TRUE(solution.has_value());
    EXPECT_EQ(solution->status, SolStatus::kOptimal);
    EXPECT_NEAR(solution->objective, c.optimum, 1e-9);
    EXPECT_NEAR(solution->bound, c.optimum, 1e-9);
    auto check = ParseCheckLine(m->Header("check"));
    ASSERT_TRUE(check.has_value()) << m->Header("check");
    EXPECT_NEAR(check->objective, c.optimum, 1e-9);
    EXPECT_FALSE(check->objective_mismatch);

    // The optima are whole numbers, so the cast loses nothing and gives "13" or "7". Since the
    // searched text runs up to the line end, output such as "13.5" or "130" does not match.
    const std::string number = std::to_string(static_cast<int>(c.optimum));
    std::string text = Resform(m->payload, "-.txt");
    EXPECT_NE(text.find("Objective:   " + number + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Best bound:  " + number + "\n"), std::string::npos) << text;
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, for
    // which is_object() is false, so the assertion reports it instead of an exception ending the
    // test.
    auto doc = nlohmann::json::parse(Resform(m->payload, "-.jtask"), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_NEAR(doc["objective"].get<double>(), c.optimum, 1e-9);
    EXPECT_NEAR(doc["bound"].get<double>(), c.optimum, 1e-9);
    auto record = DecodeBinary(Resform(m->payload, "-.b"));
    ASSERT_TRUE(record.has_value());
    EXPECT_NEAR(record->objective, c.optimum, 1e-9);
    EXPECT_NEAR(record->bound, c.optimum, 1e-9);
  }
}

// The progress callbacks and a stopped solve's bound carry the constant once too, in the
// problem's own sense: on a large constant, a missing or doubled one, or a flipped sign, is far
// outside the band checked here.
TEST(ZelvikPipe, ProgressFiguresCountTheConstantOnce) {
  constexpr double kConstant = 1e6;
  // Each market-split row misses its target by less than 2500: every objective value lies
  // within 15000 of the constant, above it when minimising the miss, below when maximising its
  // negation.
  constexpr double kBand = 15000;
  for (bool maximise : {false, true}) {
    SCOPED_TRACE(maximise ? "maximise" : "minimise");
    // With 50 coefficients of at most 99 a row's sum is at most 4950 and its target at most 2475,
    // so no choice of the x values misses it by more than 2475. Six such rows stay below the band
    // of 15000.
    std::string lp = MarketSplitLp(6, 50, 13);
    if (maximise) {
      // Maximize is as long as the word it replaces, and the rest of the text is left where it
      // was.
      lp.replace(0, lp.find('\n'), "Maximize");
      // Flips the sign of each slack in the objective: " + sp0" becomes " - sp0". A changed term
      // no longer matches, so the search moves on to the next one. The bound at "Subject To" keeps
      // the loop out of the rows, where the slacks must keep their signs.
      for (size_t p = lp.find(" + s"); p < lp.find("Subject To"); p = lp.find(" + s", p)) {
        lp[p + 1] = '-';
      }
    }
    // The constant goes to the end of the objective line and is positive in both senses, so just
    // the miss changes sign between the two runs.
    lp.insert(lp.find("\nSubject To"), " + 1000000");
    // A miss of at least 0.5 makes the relaxation's bound differ from the constant, so that a
    // bound in the wrong sense shows.
    lp.insert(lp.find("Subject To\n") + 11, " floor: sp0 + sn0 >= 0.5\n");
    // A miss of 40 gives an objective of 1000040 when minimising and 999960 when maximising;
    // multiplied by sign, the distance from the constant is 40 in both, so one set of checks
    // serves both runs.
    double sign = maximise ? -1 : 1;
    Session s;
    ASSERT_TRUE(s.ok());
    auto reply = s.Load("application/x-zelvik-lp", lp);
    ASSERT_TRUE(reply && reply->title == "ok") << (reply ? reply->payload : "no reply");
    s.Send("start", {{"callback", "VALUES"}});
    // Infinity stands for not yet reported. If no cb-intsol arrives before the loop ends,
    // last_solution stays infinite and fails one of the checks below in either sense.
    double primal = kInf, dual = kInf, last_solution = kInf;
    std::optional<Message> m;
    // A cb-info message sent before a solution is known may carry an infinite primal bound, so the
    // loop goes on until a finite one arrives. The dual bound is taken from the same message and
    // therefore belongs to the same moment.
    while ((m = s.Receive()) && std::isinf(primal)) {
      ASSERT_NE(m->title, "ok") << "the instance was solved before it could be stopped";
      ASSERT_NE(m->title, "fail") << m->payload;
      if (m->title == "cb-intsol") last_solution = std::stod(m->Header("objective"));
      if (m->title == "cb-info") {
        primal = std::stod(m->Header("primal-bound"));
        dual = std::stod(m->Header("dual-bound"));
      }
    }
    ASSERT_TRUE(m.has_value());
    s.Send("stop", {});
    auto final = s.ReceiveFinal();
    ASSERT_TRUE(final && final->title == "ok");
    auto solution = DecodeStored(final->payload);
    ASSERT_TRUE(solution.has_value());
    // sign * (v - constant) is the miss: between 0.5 and the band.
    for (double v : {primal, last_solution, solution->objective}) {
      EXPECT_GE(sign * (v - kConstant), 0.5 - 1e-6) << v;
      EXPECT_LT(sign * (v - kConstant), kBand) << v;
    }
    // A bound lies between the least miss and the solution found.
    EXPECT_GE(sign * (dual - kConstant), 0.5 - 1e-6) << dual;
    // When minimising the dual bound lies below the primal one, when maximising above it; the
    // factor sign turns both into the same comparison. A bound reported in the wrong sense falls
    // on the other side of the constant and fails the check before this one.
    EXPECT_LE(sign * (dual - primal), 1e-6) << dual;
    EXPECT_GE(sign * (solution->bound - kConstant), 0.5 - 1e-6) << solution->bound;
    EXPECT_LE(sign * (solution->bound - solution->objective), 1e-6) << solution->bound;
  }
}

// A sparse LP that the simplex takes several seconds over (about ten on a fast machine without
// sanitizers), long past the first progress report.
std::string SlowLp(bool maximise) {
  constexpr int kRows = 4000, kColumns = 8000, kPerColumn = 8;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coef(1, 99), rhs(100, 1000), row(0, kRows - 1);
  std::vector<std::vector<std::pair<int, int>>> rows(kRows);
  for (int j = 0; j < kColumns; ++j) {
    std::set<int> chosen;
    while (chosen.size() < kPerColumn) chosen.insert(row(rng));
    for (int i : chosen) rows[i].emplace_back(coef(rng), j);
  }
  std::ostringstream lp;
  // Maximising the profit, or minimising its negation: the same optimum either way.
  lp << (maximise ? "Maximize" : "Minimize") << "\n obj:";
  for (int j = 0; j < kColumns; ++j) lp << (maximise ? " + " : " - ") << coef(rng) << " x" << j;
  lp << "\nSubject To\n";
  for (int i = 0; i < kRows; ++i) {
    lp << " r" << i << ":";
    for (auto [a, j] : rows[i]) lp << " + " << a << " x" << j;
    lp << " <= " << rhs(rng) << "\n";
  }
  lp << "Bounds\n";
  for (int j = 0; j < kColumns; ++j) lp << " x" << j << " <= 10\n";
  lp << "End\n";
  return lp.str();
}

// Before the first solution the progress reports hold no figure of the libraries' own for "no
// value" (a huge number such as 1e50): a best solution not found yet is the infinity on its
// side ("inf" when minimising, "-inf" when maximising), a bound not known yet the other one.
TEST(ZelvikPipe, ProgressBeforeTheFirstSolutionHoldsInfinitiesNotPlaceholders) {
  struct Case {
    const char* name;
    bool maximise;
    bool mip;
  };
  for (const Case& c : {Case{"LP, minimise", false, false}, Case{"LP, maximise", true, false},
                        Case{"MIP, minimise", false, true}, Case{"MIP, maximise", true, true}}) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.ok());
    const std::string lp =
        c.mip ? MarketSplitLp(5, 40, 17, /*slacks=*/false, c.maximise) : SlowLp(c.maximise);
    auto reply = s.Load("application/x-zelvik-lp", lp);
    ASSERT_TRUE(reply && reply->title == "ok") << (reply ? reply->payload : "no reply");
    s.Send("start", {{"callback", "VALUES"}});
    const std::string no_solution = c.maximise ? "-inf" : "inf";
    const std::string no_bound = c.maximise ? "inf" : "-inf";
    std::optional<Message> m;
    while ((m = s.Receive()) && m->title != "cb-info") {
      ASSERT_NE(m->title, "ok") << "solved before the first progress report";
      ASSERT_NE(m->title, "fail") << m->payload;
      ASSERT_NE(m->title, "cb-intsol") << "a solution came before the first progress report";
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Header("primal-bound"), no_solution);
    const std::string bound = m->Header("dual-bound");
    if (bound != no_bound) {
      // A bound that the search has proven: a real number in the problem's range.
      const double v = std::stod(bound);
      EXPECT_LT(std::fabs(v), 1e30) << bound;
    }
    s.Send("stop", {});
    auto final = s.ReceiveFinal();
    ASSERT_TRUE(final && final->title == "ok") << (final ? final->payload : "no final message");
    auto solution = DecodeStored(final->payload);
    ASSERT_TRUE(solution.has_value());
    EXPECT_EQ(solution->termination, kTrmStopped);
    EXPECT_TRUE(solution->bound == (c.maximise ? kInf : -kInf) || std::fabs(solution->bound) < 1e30)
        << solution->bound;
  }
}

TEST(ZelvikPipe, VersionIsThreeNumbersAlone) {
  Child c({BinDir() + "/zelvikpipe", "--version"});
  int status = 0;
  std::string out = c.ReadAllAndWait(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The whole output is compared, so a program name or other added text fails. The zelvik tool,
  // tested next, does print its name and a line end around the same version.
  EXPECT_EQ(out, ZELVIK_TEST_VERSION);
}

TEST(ZelvikTool, VersionAndLocalSolve) {
  {
    Child c({BinDir() + "/zelvik", "--version"});
    int status = 0;
    EXPECT_EQ(c.ReadAllAndWait(&status),
              std::string("ZELVIK Version ") + ZELVIK_TEST_VERSION + "\n");
  }
  // Given just a file, the tool solves it and prints the result as text to its standard output,
  // with no channel or messages involved.
  Child c({BinDir() + "/zelvik", TestData("netlib/afiro.mps")});
  int status = 0;
  std::string out = c.ReadAllAndWait(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The searched text stops after four decimals, so any further digits printed for -464.7531428571
  // do not matter.
  EXPECT_NE(out.find("Objective:   -464.7531"), std::string::npos) << out;
  // The leading line end ties the match to the start of a line, and the objective worked out from
  // the problem has to show the same digits as the solver's own.
  EXPECT_NE(out.find("\nCheck:       objective -464.7531"), std::string::npos) << out;
  EXPECT_EQ(out.find("DIFFERS"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::zelvik
