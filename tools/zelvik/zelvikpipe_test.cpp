// Drives the built zelvikpipe over real pipes through the framed channel, as the server does.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "msgio/basicstream.h"
#include "zelvik/codec.h"
#include "zelvik/message.h"
#include "zelvik/solution.h"
#include "zelvik/test_support.h"

namespace orvane::zelvik {
namespace {

using testing::BinDir;
using testing::Child;
using testing::ReadFile;
using testing::TestData;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kPlainStart = {{"callback", "STATS"}, {"stream", "LOG"}};

class Session {
 public:
  explicit Session(std::vector<std::string> args = {}) {
    args.insert(args.begin(), BinDir() + "/zelvikpipe");
    child_ = std::make_unique<Child>(args);
    auto io = msgio::NewBasicMessageIO(child_->stdout_fd(), child_->stdin_fd());
    if (io) io_ = std::move(*io);
  }
  ~Session() {
    // The reader thread sees the end of the output once the child is gone.
    child_.reset();
    io_.reset();
  }

  bool ok() const { return io_ != nullptr; }

  void Send(std::string_view title, const Headers& headers, std::string_view payload = "") {
    std::string body = FormatMessage(title, headers, payload);
    ASSERT_TRUE(io_->NewMessage().has_value());
    ASSERT_TRUE(io_->Write(body).ok());
    ASSERT_TRUE(io_->EndMessage().has_value());
  }

  std::optional<Message> Receive() {
    std::optional<msgio::MsgReader> m = io_->MsgChan().Receive();
    if (!m) return std::nullopt;
    auto body = m->ReadAll();
    if (!body) return std::nullopt;
    return ParseMessage(*body);
  }

  // Reads messages up to the final "ok" or "fail"; records the titles seen on the way.
  std::optional<Message> ReceiveFinal(std::multiset<std::string>* seen = nullptr) {
    while (auto m = Receive()) {
      if (m->title == "ok" || m->title == "fail") return m;
      if (seen != nullptr) seen->insert(m->title);
    }
    return std::nullopt;
  }

  // Loads the problem; returns the reply to "data".
  std::optional<Message> Load(std::string_view content_type, std::string_view data) {
    Send("data", {{"content-type", std::string(content_type)}}, data);
    return Receive();
  }

 private:
  std::unique_ptr<Child> child_;
  std::unique_ptr<msgio::BasicMessageIO> io_;
};

std::string ContentTypeOf(const std::string& file) {
  return file.ends_with(".lp") ? "application/x-zelvik-lp" : "application/x-zelvik-mps";
}

// Solves a problem through the pipe and decodes the stored solution of the final "ok".
Solution SolveThroughPipe(std::string_view content_type, std::string_view data,
                          std::multiset<std::string>* seen = nullptr,
                          const Headers& start = kPlainStart) {
  Session s;
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return {};
  auto reply = s.Load(content_type, data);
  EXPECT_TRUE(reply && reply->title == "ok") << (reply ? reply->payload : "no reply");
  s.Send("start", start);
  auto final = s.ReceiveFinal(seen);
  EXPECT_TRUE(final && final->title == "ok") << (final ? final->payload : "no final message");
  if (!final || final->title != "ok") return {};
  EXPECT_EQ(final->Header("res"), kResOk);
  auto solution = DecodeStored(final->payload);
  EXPECT_TRUE(solution.has_value()) << solution.error().text();
  if (!solution) return {};
  EXPECT_EQ(final->Header("trm"), solution->termination);
  return *solution;
}

struct Published {
  std::string file;
  std::string optimum;  // a number, "infeasible" or "unbounded"
};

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
    if (!file.empty()) rows.push_back({file, optimum});
  }
  return rows;
}

TEST(ZelvikPipe, SolvesTestProblemsToPublishedOptimum) {
  std::vector<Published> rows = ReadOptima();
  ASSERT_FALSE(rows.empty());
  for (const Published& row : rows) {
#ifdef ZELVIK_TEST_SANITIZED
    // Several times slower under the sanitizers than the rest together; the release build
    // covers it.
    if (row.file == "miplib/stein27.mps") continue;
#endif
    SCOPED_TRACE(row.file);
    Solution s = SolveThroughPipe(ContentTypeOf(row.file), ReadFile(TestData(row.file)));
    EXPECT_EQ(s.termination, kResOk);
    if (row.optimum == "infeasible") {
      EXPECT_EQ(s.status, SolStatus::kInfeasible);
    } else if (row.optimum == "unbounded") {
      EXPECT_EQ(s.status, SolStatus::kUnbounded);
    } else {
      double expected = std::stod(row.optimum);
      EXPECT_EQ(s.status, SolStatus::kOptimal);
      EXPECT_LE(std::abs(s.objective - expected), 1e-6 * std::max(1.0, std::abs(expected)))
          << "objective " << s.objective << ", published " << expected;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Solution s = SolveThroughPipe(c.content_type, c.data);
    EXPECT_EQ(s.status, SolStatus::kOptimal);
    EXPECT_NEAR(s.objective, c.optimum, 1e-6 * std::abs(c.optimum));
  }
}

TEST(ZelvikPipe, BadProblemsFailWithResponseCode) {
  std::string afiro = ReadFile(TestData("netlib/afiro.mps"));
  std::string gz = Compress(afiro, Compression::kGzip);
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
      {"not zstd", {}, "application/x-zelvik-mps+zstd", afiro, kResErrDecompress},
      // afiro has 32 variables, 27 constraints and 83 non-zeros.
      {"item limit", {"--limit-items", "50"}, "application/x-zelvik-mps", afiro, kResErrLimitItems},
      {"non-zero limit",
       {"--limit-nonzeros", "80"},
       "application/x-zelvik-mps",
       afiro,
       kResErrLimitNonzeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.args);
    ASSERT_TRUE(s.ok());
    auto reply = s.Load(c.content_type, c.data);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->title, "fail");
    EXPECT_EQ(reply->Header("res"), c.res);
    EXPECT_FALSE(reply->payload.empty());
    // The process is still usable: a good problem loads after a bad one.
    auto again = s.Load("application/x-zelvik-mps", afiro);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->title, c.args.empty() ? "ok" : "fail");
  }
}

TEST(ZelvikPipe, LimitsBelowTheProblemSizeAccept) {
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
  auto reply = s.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->title, "fail");
  EXPECT_EQ(reply->Header("res"), kResErrProtocol);
}

TEST(ZelvikPipe, SendsCallbacksOnlyWhenAsked) {
  std::string mip = ReadFile(TestData("own/own_mip.lp"));
  std::multiset<std::string> plain;
  SolveThroughPipe("application/x-zelvik-lp", mip, &plain);
  EXPECT_GT(plain.count("log"), 0u);
  for (const char* title : {"cb-intsol", "cb-code", "cbmap", "cb-info", "msg"}) {
    EXPECT_EQ(plain.count(title), 0u) << title;
  }

  std::multiset<std::string> asked;
  Headers start = kPlainStart;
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
std::string MarketSplitLp(int m, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coef(0, 99);
  std::ostringstream lp;
  lp << "Minimize\n obj:";
  for (int i = 0; i < m; ++i) lp << " + sp" << i << " + sn" << i;
  lp << "\nSubject To\n";
  for (int i = 0; i < m; ++i) {
    int sum = 0;
    lp << " r" << i << ":";
    for (int j = 0; j < n; ++j) {
      int a = coef(rng);
      sum += a;
      lp << " + " << a << " x" << j;
    }
    lp << " + sp" << i << " - sn" << i << " = " << sum / 2 << "\n";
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
  while ((m = s.Receive()) && !(have_solution && have_stats)) {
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
  ASSERT_EQ(final->title, "ok") << final->payload;
  EXPECT_EQ(final->Header("trm"), kTrmStopped);
  auto solution = DecodeStored(final->payload);
  ASSERT_TRUE(solution.has_value());
  EXPECT_EQ(solution->status, SolStatus::kFeasible);
  EXPECT_EQ(solution->termination, kTrmStopped);
  // The reported objective is that of the returned point: the total miss of the targets.
  double miss = 0;
  for (const SolValue& v : solution->columns) {
    if (v.name[0] == 's') miss += v.value;
  }
  EXPECT_NEAR(solution->objective, miss, 1e-6);
}

// A client may break a job before the solve begins: the solve then ends at its first step.
TEST(ZelvikPipe, StopBeforeStartEndsTheSolveAtOnce) {
  const char* files[] = {"netlib/israel.mps", "miplib/p0033.mps"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    Session s;
    ASSERT_TRUE(s.ok());
    auto reply = s.Load("application/x-zelvik-mps", ReadFile(TestData(file)));
    ASSERT_TRUE(reply && reply->title == "ok");
    s.Send("stop", {});
    s.Send("start", kPlainStart);
    auto final = s.ReceiveFinal();
    ASSERT_TRUE(final.has_value());
    ASSERT_EQ(final->title, "ok") << final->payload;
    EXPECT_EQ(final->Header("trm"), kTrmStopped);
    auto solution = DecodeStored(final->payload);
    ASSERT_TRUE(solution.has_value());
    EXPECT_NE(solution->status, SolStatus::kOptimal);
  }
}

TEST(ZelvikPipe, LimitsEndHardMipWithTheirTerminationCode) {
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
    ASSERT_EQ(final->title, "ok") << final->payload;
    EXPECT_EQ(final->Header("trm"), c.trm);
  }
}

TEST(ZelvikPipe, VersionIsThreeNumbersAlone) {
  Child c({BinDir() + "/zelvikpipe", "--version"});
  int status = 0;
  std::string out = c.ReadAllAndWait(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, ZELVIK_TEST_VERSION);
}

TEST(ZelvikTool, VersionAndLocalSolve) {
  {
    Child c({BinDir() + "/zelvik", "--version"});
    int status = 0;
    EXPECT_EQ(c.ReadAllAndWait(&status),
              std::string("ZELVIK Version ") + ZELVIK_TEST_VERSION + "\n");
  }
  Child c({BinDir() + "/zelvik", TestData("netlib/afiro.mps")});
  int status = 0;
  std::string out = c.ReadAllAndWait(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(out.find("Objective:   -464.7531"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::zelvik
