// The solver core without processes: content types, compression, readers, the solution record.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "zelvik/codec.h"
#include "zelvik/convert.h"
#include "zelvik/message.h"
#include "zelvik/readers.h"
#include "zelvik/solution.h"
#include "zelvik/solver.h"

namespace orvane::zelvik {
namespace {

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
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->format, c.format);
    EXPECT_EQ(r->compression, c.compression);
  }
}

TEST(Compression, RoundTripsAndRejectsDamage) {
  std::string data;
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
    EXPECT_FALSE(Decompress(packed.substr(0, packed.size() / 2), c).has_value());
    EXPECT_FALSE(Decompress(packed.substr(0, packed.size() - 1), c).has_value());
    EXPECT_FALSE(Decompress("plain text, not compressed", c).has_value());
    EXPECT_FALSE(Decompress("", c).has_value());
  }
}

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
  const char* line_form =
      "NAME TINY\nOBJSENSE MAXIMIZE\nROWS\n N obj\n L c1\nCOLUMNS\n x obj 1 c1 1\n"
      " y obj 1 c1 2\nRHS\n rhs c1 4\nBOUNDS\n UP bnd x 3\nENDATA\n";
  for (const char* text : {section_form, line_form}) {
    auto p = ReadProblem(text, ProblemFormat::kMps);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->sense, ObjSense::kMaximize);
    SolveControl control;
    struct : SolveObserver {
      void OnLog(std::string_view, LogSeverity) override {}
      void OnIntegerSolution(double, double) override {}
    } quiet;
    Solution s = Solve(*p, {}, control, quiet);
    EXPECT_EQ(s.status, SolStatus::kOptimal);
    EXPECT_NEAR(s.objective, 3.5, 1e-9);
  }
}

TEST(Readers, JsonProblemErrorsNameTheFault) {
  struct Case {
    const char* json;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = ReadJsonProblem(c.json);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().text().find(c.fault), std::string::npos) << p.error().text();
  }
  auto ok = ReadJsonProblem(
      R"({"variables": [{"name": "x", "lb": "-inf", "ub": null, "type": "binary"}]})");
  ASSERT_TRUE(ok.has_value());
  // The explicit bounds override those that "binary" implies.
  EXPECT_EQ(ok->columns[0].lower, -kInf);
  EXPECT_EQ(ok->columns[0].upper, 1);
}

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
      case OutputKind::kTask:
      case OutputKind::kBinary: {
        auto decoded = DecodeBinary(*plain);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, s);
        break;
      }
    }
  }
  for (const char* bad : {"-.txt.gz", "-.lp", "-.b.bz2", "out.txt", "-.", ""}) {
    EXPECT_FALSE(ParseOutputName(bad).has_value()) << bad;
  }
}

TEST(MessageText, SplitsTitleHeadersAndPayload) {
  Message m = ParseMessage("ok\r\nres:ZVX_RES_OK\nnocolon\n:skipped\ntrm:a:b\n\nline1\n\nline2");
  EXPECT_EQ(m.title, "ok");
  ASSERT_EQ(m.headers.size(), 2u);
  EXPECT_EQ(m.Header("res"), "ZVX_RES_OK");
  EXPECT_EQ(m.Header("trm"), "a:b");
  EXPECT_EQ(m.payload, "line1\n\nline2");
  Message bare = ParseMessage("stop");
  EXPECT_EQ(bare.title, "stop");
  EXPECT_TRUE(bare.headers.empty());
  EXPECT_EQ(ParseMessage(FormatMessage("data", {{"content-type", "x"}}, "\n\nbody")).payload,
            "\n\nbody");
}

}  // namespace
}  // namespace orvane::zelvik
