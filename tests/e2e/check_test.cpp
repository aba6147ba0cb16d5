// Every solution checked against its problem, through the server binary over real sockets: the
// bundled solver's check reaches the response header and the JSON and text forms, and a wrong
// solution arrives flagged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "logging/format.h"
#include "problems.h"
#include "server.h"
#include "zelvik/check.h"
#include "zelvik/solution.h"

namespace orvane::e2e {
namespace {

using testing::HasSubstr;
namespace fs = std::filesystem;

// A solver directory whose solver process is the scriptable fake and whose converter is the
// bundled resform: the fake answers whatever solution a test makes, and the server delivers
// it as it would the bundled solver's.
class FakeSolverWithRealResform {
 public:
  FakeSolverWithRealResform() : dir_(fs::temp_directory_path() / "orvane-check-XXXXXX") {
    std::string tmpl = dir_.string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_symlink(fs::path(FAKE_ZELVIK_BIN_DIR) / "zelvikpipe", dir_ / "zelvikpipe");
    fs::create_symlink(fs::path(FAKE_ZELVIK_BIN_DIR) / "zelvik", dir_ / "zelvik");
    fs::create_symlink(fs::path(ZELVIK_BIN_DIR) / "resform", dir_ / "resform");
  }
  ~FakeSolverWithRealResform() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir() const { return dir_.string(); }

 private:
  fs::path dir_;
};

// The fake solver's script that answers `s` with the check `line`.
std::string AnswerScript(const zelvik::Solution& s, const std::string& line) {
  std::string payload;
  for (unsigned char ch : zelvik::EncodeStored(s)) payload += logging::Sprintf("\\x%02x", ch);
  return "send ok\nawait start\nsend ok res:ZVX_RES_OK trm:ZVX_RES_OK \"check:" + line +
         "\" -- \"" + payload + "\"\n";
}

class Check : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    solver_ = new FakeSolverWithRealResform();
    server_ = new ServerProcess({"-M", solver_->dir(), "Tasks.NumWorkers=2"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete solver_;
    solver_ = nullptr;
  }
  static HttpResponse SubmitAndSolve(const std::string& body, const std::string& content_type,
                                     const std::string& accept, const std::string& version = "") {
    HttpRequest r{
        "POST", "/api/v1/submit+solve", {{"Content-Type", content_type}, {"Accept", accept}}, body};
    if (!version.empty()) r.headers.emplace_back("X-Zelvik-Request-Ver", version);
    return server_->Send(r);
  }
  static HttpResponse Solution(const std::string& token, const std::string& accept,
                               const std::string& method = "GET") {
    return server_->Send(
        {method, "/api/v1/solution", {{"X-Zelvik-Token", token}, {"Accept", accept}}, ""});
  }
  static FakeSolverWithRealResform* solver_;
  static ServerProcess* server_;
};
FakeSolverWithRealResform* Check::solver_ = nullptr;
ServerProcess* Check::server_ = nullptr;

TEST_F(Check, SolvedMipCarriesItsCheck) {
  HttpResponse r =
      SubmitAndSolve(TestData("miplib/p0033.mps"), "application/x-zelvik-mps", "application/json");
  ASSERT_EQ(r.status, 200) << r.body << server_->Output();
  auto header = zelvik::ParseCheckLine(r.Header("X-Zelvik-Check"));
  ASSERT_TRUE(header.has_value()) << r.Header("X-Zelvik-Check");
  EXPECT_NEAR(header->objective, 3089, 1e-6);
  EXPECT_FALSE(header->objective_mismatch);
  auto doc = nlohmann::json::parse(r.body);
  ASSERT_TRUE(doc.contains("check")) << r.body;
  EXPECT_NEAR(doc["check"]["objective"].get<double>(), 3089, 1e-6);
  EXPECT_EQ(doc["check"]["objective_mismatch"], false);
  EXPECT_LE(doc["check"]["row_violation"].get<double>(), 1e-6);
  EXPECT_LE(doc["check"]["integrality_violation"].get<double>(), 1e-5);

  // The stored solution asked for later: the same check in the header and the text report.
  const std::string token = r.Header("X-Zelvik-Token");
  HttpResponse text = Solution(token, "text/plain");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.Header("X-Zelvik-Check"), r.Header("X-Zelvik-Check"));
  EXPECT_THAT(text.body, HasSubstr("\nCheck:       objective 3089, largest violations: "));
  EXPECT_EQ(Solution(token, "text/plain", "HEAD").Header("X-Zelvik-Check"),
            r.Header("X-Zelvik-Check"));
}

TEST_F(Check, SolutionWithoutAPointHasNoCheck) {
  HttpResponse r = SubmitAndSolve(TestData("own/own_infeasible.lp"), "application/x-zelvik-lp",
                                  "application/json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.HasHeader("X-Zelvik-Check"));
  EXPECT_FALSE(nlohmann::json::parse(r.body).contains("check")) << r.body;
}

// The reliability fault the check is for: a solution whose objective leaves out the constant.
TEST_F(Check, WrongSolutionIsFlagged) {
  // min x + 2y + 10, x integer in [0, 3], y >= 0, x + y >= 2.5 at its optimum (1, 1.5): 14.
  zelvik::Problem p;
  p.objective_offset = 10;
  p.columns = {{"x", 0, 3, 1, zelvik::VarType::kInteger}, {"y", 0, zelvik::kInf, 2, {}}};
  p.rows = {{"c1", 2.5, zelvik::kInf}};
  p.entries = {{0, 0, 1}, {0, 1, 1}};
  zelvik::Solution wrong;
  wrong.problem_name = "CONST";
  wrong.status = zelvik::SolStatus::kOptimal;
  wrong.is_mip = true;
  wrong.objective = 4;
  wrong.bound = 4;
  wrong.columns = {{"x", 1, 0}, {"y", 1.5, 0}};
  wrong.rows = {{"c1", 2.5, 0}};
  std::optional<zelvik::SolutionCheck> check = zelvik::CheckSolution(p, wrong);
  ASSERT_TRUE(check.has_value());
  const std::string line = zelvik::FormatCheckLine(*check);
  ASSERT_EQ(line, "objective=14 bound=0 row=0 integrality=0 objective-mismatch=yes");

  HttpResponse r = SubmitAndSolve(AnswerScript(wrong, line), "application/x-zelvik-lp",
                                  "application/json", FAKE_ZELVIK_VERSION);
  ASSERT_EQ(r.status, 200) << r.body << server_->Output();
  EXPECT_EQ(r.Header("X-Zelvik-Check"), line);
  auto doc = nlohmann::json::parse(r.body);
  EXPECT_EQ(doc["objective"], 4);
  EXPECT_EQ(doc["check"]["objective"], 14);
  EXPECT_EQ(doc["check"]["objective_mismatch"], true);
  HttpResponse text = Solution(r.Header("X-Zelvik-Token"), "text/plain");
  EXPECT_THAT(text.body, HasSubstr("\nCheck:       objective 14, largest violations: bound 0, row "
                                   "0, integrality 0; the recomputed objective DIFFERS from the "
                                   "solver's\n"));
}

}  // namespace
}  // namespace orvane::e2e
