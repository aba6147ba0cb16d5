// Two real server processes as cluster nodes on one PostgreSQL database: requests for a job
// reach the node that stores it through the other node, and a node killed mid-solve has its
// job failed by the survivor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "problems.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::HasSubstr;

// The content types tell the server which format a submitted problem is in.
constexpr char kMps[] = "application/x-zelvik-mps";
constexpr char kLp[] = "application/x-zelvik-lp";
// The text is distinctive, so that finding it in a node's log can only mean that the secret was
// written there.
constexpr char kSecret[] = "cluster-test-secret-5b1e";
// Serves both as the submitted body and as the expected answer when the problem is fetched back.
const std::string kAfiro = TestData("netlib/afiro.mps");

// Polls until done() holds, at most `limit`; true when it did.
bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline catches a condition that became true during the last sleep,
  // and means that done() is called even with a limit of zero.
  return done();
}

// A cluster of nodes on one fresh PostgreSQL database; the first node made owns the database.
class Cluster {
 public:
  Cluster() {
    char tmpl[] = "/tmp/orvane-cluster-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The file ends in a newline that kSecret lacks, yet the header test is accepted with kSecret
    // alone, so the line end must not count as part of the secret.
    std::ofstream(secret_file()) << kSecret << "\n";
  }
  ~Cluster() {
    // The database's owner goes last.
    while (!nodes_.empty()) nodes_.pop_back();
    std::filesystem::remove_all(dir_);
  }

  std::string secret_file() const { return dir_ + "/secret"; }

  ServerProcess& Add(const std::string& name, const std::string& lost_after) {
    // The port is picked before the process starts because the node has to be told its own address
    // on its command line.
    const uint16_t port = FreePort();
    // The first node gets a null owner and brings the database; later ones are given the first to
    // share it. Nodes are held by pointer, so references returned earlier stay valid when the
    // vector grows.
    nodes_.push_back(std::make_unique<ServerProcess>(
        std::vector<std::string>{
            "--unsafe", "--enable-user-api", "--enable-anonymous-submit",
            "API.EnableGetProblem=true", "Tasks.NumWorkers=2", "Cluster.NodeName=" + name,
            "Cluster.AdvertiseURL=http://127.0.0.1:" + std::to_string(port),
            "Cluster.SecretFile=" + secret_file(), "Cluster.HeartbeatInterval=200ms",
            "Cluster.NodeLostAfter=" + lost_after},
        Engine::kPostgres, port, nodes_.empty() ? nullptr : nodes_.front().get()));
    return *nodes_.back();
  }

 private:
  std::string dir_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
};

std::string Submit(const ServerProcess& node, const std::string& problem, const char* type) {
  HttpResponse r = node.Send({"POST", "/api/v1/submit", {{"Content-Type", type}}, problem});
  // The ASSERT macros need a function without a return value, so a failed submission is recorded
  // here and the test carries on with the body it got.
  EXPECT_EQ(r.status, 200) << node.Output();
  return r.body;
}

std::string Title(const std::string& message) { return message.substr(0, message.find('\n')); }

class ClusterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the database cluster_ stays null, which SetUp takes as the sign to skip each test.
    if (!EngineAvailable(Engine::kPostgres)) return;
    cluster_ = new Cluster;
    a_ = &cluster_->Add("a", "3s");
    b_ = &cluster_->Add("b", "3s");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP() << "the PostgreSQL test server is not configured";
  }

  // The administrator's session cookie from a log-in at node.
  static std::string Login(const ServerProcess& node) {
    HttpResponse r = node.Send({"POST",
                                "/api/v1/login",
                                {},
                                json{{"Username", "admin"}, {"Password", AdminPassword()}}.dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string set = r.Header("Set-Cookie");
    // What follows the first semicolon are attributes meant for the browser: "name=value; Path=/"
    // is sent back as "name=value".
    return set.substr(0, set.find(';'));
  }

  static Cluster* cluster_;
  static ServerProcess* a_;
  static ServerProcess* b_;
};
Cluster* ClusterTest::cluster_ = nullptr;
ServerProcess* ClusterTest::a_ = nullptr;
ServerProcess* ClusterTest::b_ = nullptr;

TEST_F(ClusterTest, AJobSubmittedToOneNodeIsServedThroughTheOther) {
  const std::string token = Submit(*a_, kAfiro, kMps);

  // The job was submitted to a, while this and the following requests go to b, which has to pass
  // them on.
  HttpResponse solved =
      b_->Send({"GET", "/api/v1/solve?token=" + token, {{"Accept", "text/plain"}}, ""});
  ASSERT_EQ(solved.status, 200) << solved.body << b_->Output();
  EXPECT_EQ(solved.Header("X-Zelvik-Res-Code"), "ZVX_RES_OK");
  EXPECT_EQ(solved.Header("X-Zelvik-Token"), token);
  EXPECT_THAT(solved.body, HasSubstr("-464.753"));

  HttpResponse solution =
      b_->Send({"GET", "/api/v1/solution?token=" + token, {{"Accept", "text/plain"}}, ""});
  EXPECT_EQ(solution.status, 200);
  EXPECT_EQ(solution.body, solved.body);
  HttpResponse head = b_->Send({"HEAD", "/api/v1/solution?token=" + token, {}, ""});
  EXPECT_EQ(head.status, 204);
  EXPECT_EQ(head.Header("X-Zelvik-Res-Code"), "ZVX_RES_OK");

  HttpResponse log = b_->Send({"GET", "/api/v1/log?token=" + token, {}, ""});
  EXPECT_EQ(log.status, 200) << b_->Output();
  EXPECT_EQ(log.Header("X-Zelvik-Job-State"), "done");
  EXPECT_FALSE(log.body.empty());
  // Asking a directly gives the reference: the relayed log must be the same, byte for byte.
  EXPECT_EQ(log.body, a_->Send({"GET", "/api/v1/log?token=" + token, {}, ""}).body);

  // The problem file lives on node a only.
  const std::string cookie = Login(*b_);
  HttpResponse problem = b_->Send(
      {"POST", "/api/v1/job/problem", {{"Cookie", cookie}}, json{{"token", token}}.dump()});
  EXPECT_EQ(problem.status, 200);
  EXPECT_EQ(problem.body, kAfiro);

  HttpResponse deleted =
      b_->Send({"POST", "/api/v1/job/delete", {{"Cookie", cookie}}, json{{"Token", token}}.dump()});
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  // Both nodes are asked, since the deletion sent to b has to take effect on a as well.
  EXPECT_EQ(a_->Send({"GET", "/api/v1/solution?token=" + token, {}, ""}).status, 404);
  EXPECT_EQ(b_->Send({"GET", "/api/v1/solution?token=" + token, {}, ""}).status, 404);
}

TEST_F(ClusterTest, AStreamedSolveIsRelayedAsItRuns) {
  const std::string token = Submit(*a_, kAfiro, kMps);
  HttpResponse r =
      b_->Send({"GET",
                "/api/v1/solve?token=" + token,
                {{"Accept", "application/x-zelvik-multiplex"}, {"X-Zelvik-Stream", "log"}},
                ""});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/x-zelvik-multiplex");
  const std::vector<std::string> messages = Messages(r.body);
  // Stops the test here if nothing came back, because back() on an empty vector is undefined.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(Title(messages.back()), "ok");
}

TEST_F(ClusterTest, ABreakThroughTheOtherNodeStopsTheSolve) {
  const std::string token = Submit(*a_, MarketSplit(6, 50, 21), kLp);
  ASSERT_EQ(b_->Send({"GET", "/api/v1/solve-background?token=" + token, {}, ""}).status, 204);
  // A first log line shows that the solver is at work, so the break meets a running solve and not
  // a waiting job.
  EXPECT_TRUE(WaitFor(60s, [&] {
    return !b_->Send({"GET", "/api/v1/log?token=" + token, {}, ""}).body.empty();
  }));
  EXPECT_EQ(b_->Send({"GET", "/api/v1/break?token=" + token, {}, ""}).status, 204);
  HttpResponse sol;
  EXPECT_TRUE(WaitFor(60s, [&] {
    sol = b_->Send({"GET", "/api/v1/solution?token=" + token, {{"Accept", "text/plain"}}, ""});
    // The status 204 means that there is no result yet. The last response is kept outside the
    // lambda for the checks below.
    return sol.status != 204;
  }));
  EXPECT_EQ(sol.status, 200);
  EXPECT_EQ(sol.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");
}

// Only a caller with the shared secret may speak as a node; the secret never reaches the log.
TEST_F(ClusterTest, NodeHeadersWithoutTheSecretAreRefused) {
  const std::string token = Submit(*a_, kAfiro, kMps);
  // Besides a wrong secret, these try a node name without a secret, an empty secret, and the right
  // one with a character added, which a comparison of the beginning alone would accept.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"X-Orvane-Node-Secret", "not-the-secret"}, {"X-Orvane-Relayed-By", "a"}},
      {{"X-Orvane-Relayed-By", "a"}},
      {{"X-Orvane-Node-Secret", ""}},
      {{"X-Orvane-Node-Secret", std::string(kSecret) + "x"}},
  };
  for (const auto& headers : cases) {
    HttpResponse r = b_->Send({"GET", "/api/v1/solution?token=" + token, headers, ""});
    EXPECT_EQ(r.status, 403) << headers.front().first;
  }
  // The right secret with the same node name is let through, so the refusals above are due to the
  // secret and not to the headers being present.
  HttpResponse right = b_->Send({"GET",
                                 "/api/v1/version",
                                 {{"X-Orvane-Node-Secret", kSecret}, {"X-Orvane-Relayed-By", "a"}},
                                 ""});
  EXPECT_EQ(right.status, 200);
  EXPECT_THAT(b_->Output(), HasSubstr("wrong node secret"));
  // The last refused value contains the real secret, so a node that logged what it rejected would
  // fail here too.
  EXPECT_THAT(b_->Output() + a_->Output(), Not(HasSubstr(kSecret)));
}

TEST_F(ClusterTest, StatsListTheNodes) {
  const std::string cookie = Login(*a_);
  HttpResponse r = a_->Send({"GET", "/api/v1/stats", {{"Cookie", cookie}}, ""});
  ASSERT_EQ(r.status, 200) << r.body;
  const json stats = json::parse(r.body);
  EXPECT_EQ(stats["cluster"]["node"], "a");
  std::vector<std::string> names;
  for (const json& n : stats["cluster"]["nodes"]) {
    // The node added by the kill test shares this database and may be listed, depending on the
    // order of the tests.
    if (n["name"] != "a" && n["name"] != "b") continue;
    names.push_back(n["name"]);
    EXPECT_TRUE(n["alive"].get<bool>()) << n.dump();
    EXPECT_EQ(n["workers"], 2);
    EXPECT_THAT(n["url"].get<std::string>(), HasSubstr("http://127.0.0.1:"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// A node killed while its job runs: the survivor answers 503 for it while the node may still
// come back, then fails the job with "Node lost" once the node has been silent long enough.
TEST_F(ClusterTest, AKilledNodesRunningJobFailsWithNodeLost) {
  // A third node is killed so that a and b stay usable for the other tests.
  ServerProcess& victim = cluster_->Add("victim", "3s");
  const std::string token = Submit(victim, MarketSplit(6, 50, 23), kLp);
  ASSERT_EQ(victim.Send({"GET", "/api/v1/solve-background?token=" + token, {}, ""}).status, 204);
  ASSERT_TRUE(WaitFor(60s, [&] {
    return !victim.Send({"GET", "/api/v1/log?token=" + token, {}, ""}).body.empty();
  }));
  victim.Kill();
  const auto killed = std::chrono::steady_clock::now();

  // This has to be asked well within the three seconds, while the node still counts as possibly
  // alive.
  HttpResponse unreachable = b_->Send({"GET", "/api/v1/solution?token=" + token, {}, ""});
  EXPECT_EQ(unreachable.status, 503);
  EXPECT_EQ(unreachable.Header("Retry-After"), "5");

  HttpResponse failed;
  // The wait allows more than the 8 s demanded below, so a late takeover is reported as too slow.
  ASSERT_TRUE(WaitFor(15s, [&] {
    failed = b_->Send({"GET", "/api/v1/solution?token=" + token, {}, ""});
    return failed.status != 503;
  })) << b_->Output();
  // Silent for 3 s, seen at the next beat of a (or b) 200 ms later; the rest is slack.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 8s);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Node lost");
  EXPECT_EQ(failed.Header("X-Zelvik-Res-Code"), "ZVX_RES_ERR_SERVER_STOPPED");
}

}  // namespace
}  // namespace orvane::e2e
