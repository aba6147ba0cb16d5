// The server on PostgreSQL whose database stops taking writes under it: every write it cannot
// store answers an error status and leaves an error line in the log (without the secrets of
// the request), and once the database takes writes again nothing half-made is visible. A
// database that cannot be reached at all makes credentials uncheckable: 500, never 401, and
// no failed log-in counted.
//
// The database turns read-only for new sessions, and the server's sessions are ended so that
// the ones it opens again cannot write. SQLite has no such switch that holds for root (the
// tests run as root, and a file's mode does not stop root from writing it), so there the same
// failures are injected below the models instead (models_test, jobs_test).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/connection.h"
#include "database/models/testing/engines.h"
#include "http_client.h"
#include "problems.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using json = nlohmann::json;

constexpr const char* kMps = "application/x-zelvik-mps";

struct Who {
  std::string cookie;
  std::string token;
};

class DatabaseFailure : public testing::Test {
 protected:
  void SetUp() override {
    if (!EngineAvailable(Engine::kPostgres)) GTEST_SKIP() << "test database variables not set";
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--unsafe", "--enable-user-api", "Tasks.NumWorkers=1"},
        Engine::kPostgres);
    admin_ = Login("admin", AdminPassword());
    ASSERT_FALSE(admin_.cookie.empty()) << server_->Output();
  }
  void TearDown() override {
    if (server_ && read_only_) SetReadOnly(false);
    if (server_ && unreachable_) SetUnreachable(false);
  }

  // Ends the server's database sessions; the ones it opens again see the database's settings.
  void EndServerSessions() {
    auto ended = models::testing::RunOnTestServer(
        database::Driver::kPostgres,
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
            server_->database() + "' AND pid <> pg_backend_pid()");
    ASSERT_TRUE(ended.has_value()) << ended.error().text();
  }

  // Makes the server's database refuse (or take again) every connection.
  void SetUnreachable(bool on) {
    auto set = models::testing::RunOnTestServer(
        database::Driver::kPostgres,
        "ALTER DATABASE " + server_->database() + " ALLOW_CONNECTIONS " + (on ? "false" : "true"));
    ASSERT_TRUE(set.has_value()) << set.error().text();
    unreachable_ = on;
    if (on) EndServerSessions();
  }

  // Makes the server's database refuse (or take again) writes, for the sessions it opens
  // from now on, and ends the sessions it has.
  void SetReadOnly(bool on) {
    const std::string& db = server_->database();
    auto set = models::testing::RunOnTestServer(
        database::Driver::kPostgres,
        "ALTER DATABASE " + db + " SET default_transaction_read_only = " + (on ? "on" : "off"));
    ASSERT_TRUE(set.has_value()) << set.error().text();
    read_only_ = on;
    EndServerSessions();
    // A request that meets an ended session may fail once; reads work again after that.
    int good = 0;
    for (int i = 0; i < 40 && good < 3; ++i) {
      good = Call("GET", "/api/v1/user/count", admin_).status == 200 ? good + 1 : 0;
    }
    ASSERT_EQ(good, 3) << server_->Output();
  }

  HttpResponse Call(const std::string& method, const std::string& target, const Who& who,
                    const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!who.cookie.empty()) headers.push_back({"Cookie", who.cookie});
    if (!who.token.empty()) headers.push_back({"X-Zelvik-Access-Token", who.token});
    return server_->Send({method, target, headers, body});
  }
  HttpResponse Post(const std::string& target, const Who& who, const json& body) {
    return Call("POST", target, who, body.dump());
  }
  Who Login(const std::string& user, const std::string& password) {
    HttpResponse r = Post("/api/v1/login", {}, {{"Username", user}, {"Password", password}});
    std::string set = r.Header("Set-Cookie");
    return {r.status == 200 ? set.substr(0, set.find(';')) : "", ""};
  }
  json Count(const std::string& target, const Who& who) {
    HttpResponse r = Post(target, who, json::object());
    EXPECT_EQ(r.status, 200) << target;
    return r.status == 200 ? json::parse(r.body)["Count"] : json();
  }

  std::unique_ptr<ServerProcess> server_;
  Who admin_;
  bool read_only_ = false;
  bool unreachable_ = false;
};

TEST_F(DatabaseFailure, WritesThatCannotBeStoredAnswerAnErrorAndLeaveNothing) {
  const std::string problem = ReadFile(TestData("netlib/afiro.mps"));
  ASSERT_EQ(Post("/api/v1/user/create", admin_,
                 {{"Userid", "worker"},
                  {"Email", "worker@example.org"},
                  {"Password", "worker pw 1"},
                  {"Permissions", {"login", "submit", "use-api", "create-tokens"}}})
                .status,
            200);
  Who worker = Login("worker", "worker pw 1");
  ASSERT_FALSE(worker.cookie.empty());
  HttpResponse queued = Call("POST", "/api/v1/submit", worker, problem, {{"Content-Type", kMps}});
  ASSERT_EQ(queued.status, 200) << server_->Output();
  const std::string users = Call("GET", "/api/v1/user/count", admin_).body;
  const json jobs = Count("/api/v1/job/count", admin_);
  const json tokens = Count("/api/v1/token/count", admin_);
  const std::size_t log_before = server_->Output().size();

  SetReadOnly(true);
  struct Case {
    const char* name;
    std::function<HttpResponse()> send;
  };
  const Case cases[] = {
      {"user/create",
       [&] {
         return Post("/api/v1/user/create", admin_,
                     {{"Userid", "ghost"},
                      {"Email", "ghost@example.org"},
                      {"Password", "ghost pw 2"},
                      {"Permissions", {"login", "use-api"}}});
       }},
      {"user/update",
       [&] {
         return Post("/api/v1/user/update", admin_, {{"Userid", "worker"}, {"Name", "W"}});
       }},
      {"user/delete",
       [&] {
         return Post("/api/v1/user/delete", admin_, {{"Userid", "worker"}});
       }},
      {"login",
       [&] {
         return Post("/api/v1/login", {}, {{"Username", "worker"}, {"Password", "worker pw 1"}});
       }},
      {"token/create",
       [&] {
         return Post("/api/v1/token/create", worker, {{"Expires", 60}});
       }},
      {"submit",
       [&] {
         return Call("POST", "/api/v1/submit", worker, problem, {{"Content-Type", kMps}});
       }},
      {"solve",
       [&] {
         return Call("GET", "/api/v1/solve?token=" + queued.body, {}, "",
                     {{"Accept", "text/plain"}});
       }},
      {"logout", [&] { return Call("GET", "/api/v1/logout", worker); }},
  };
  for (const Case& c : cases) {
    HttpResponse r = c.send();
    EXPECT_GE(r.status, 500) << c.name << ": " << r.status << " " << r.body;
  }
  const std::string log = server_->Output().substr(log_before);
  EXPECT_NE(log.find("ERROR: database statement failed"), std::string::npos) << log;
  EXPECT_NE(log.find("read-only transaction"), std::string::npos) << log;
  for (const char* secret : {"worker pw 1", "ghost pw 2"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  SetReadOnly(false);
  // Nothing of the refused requests was stored; the job that could not be queued is unsolved,
  // never half-queued, and the worker is as it was.
  EXPECT_EQ(Call("GET", "/api/v1/user/count", admin_).body, users);
  EXPECT_EQ(Count("/api/v1/job/count", admin_), jobs);
  EXPECT_EQ(Count("/api/v1/token/count", admin_), tokens);
  HttpResponse info = Post("/api/v1/job/info", admin_, {{"Token", queued.body}});
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(json::parse(info.body)["Status"], "Submitted") << info.body;
  HttpResponse me = Call("GET", "/api/v1/whoami", worker);
  ASSERT_EQ(me.status, 200) << "the session whose logout failed still works";
  EXPECT_EQ(json::parse(me.body)["Name"], "");
  EXPECT_EQ(json::parse(me.body)["Disabled"], false);
  // And the server works on.
  EXPECT_FALSE(Login("worker", "worker pw 1").cookie.empty());
  HttpResponse solved =
      Call("GET", "/api/v1/solve?token=" + queued.body, {}, "", {{"Accept", "text/plain"}});
  EXPECT_EQ(solved.status, 200) << solved.body;
}

TEST_F(DatabaseFailure, CredentialsThatCannotBeCheckedAnswer500AndCountNoFailedLogIn) {
  ASSERT_EQ(Post("/api/v1/user/create", admin_,
                 {{"Userid", "worker"},
                  {"Email", "worker@example.org"},
                  {"Password", "worker pw 1"},
                  {"Permissions", {"login", "use-api", "use-tokens", "create-tokens"}}})
                .status,
            200);
  Who worker = Login("worker", "worker pw 1");
  ASSERT_FALSE(worker.cookie.empty());
  HttpResponse token =
      Post("/api/v1/token/create", worker, {{"Expires", 3600}, {"Permissions", {"use-api"}}});
  ASSERT_EQ(token.status, 200) << token.body;
  const Who by_token{"", json::parse(token.body).value("Name", "")};
  ASSERT_EQ(Call("GET", "/api/v1/whoami", by_token).status, 200);
  const std::size_t log_before = server_->Output().size();

  SetUnreachable(true);
  struct Case {
    const char* name;
    std::function<HttpResponse()> send;
  };
  auto login = [&](const char* password) {
    return Post("/api/v1/login", {}, {{"Username", "worker"}, {"Password", password}});
  };
  const Case cases[] = {
      {"cookie", [&] { return Call("GET", "/api/v1/whoami", worker); }},
      {"access token", [&] { return Call("GET", "/api/v1/whoami", by_token); }},
      {"log-in", [&] { return login("worker pw 1"); }},
      {"log-in with a wrong password", [&] { return login("wrong"); }},
  };
  // More log-ins than an account may fail before it has to wait.
  for (int round = 0; round < 4; ++round) {
    for (const Case& c : cases) {
      HttpResponse r = c.send();
      EXPECT_EQ(r.status, 500) << c.name << ": " << r.body;
      EXPECT_NE(r.body.find("account records cannot be read"), std::string::npos) << c.name;
    }
  }
  const std::string log = server_->Output().substr(log_before);
  EXPECT_NE(log.find("the account records cannot be read"), std::string::npos) << log;
  EXPECT_EQ(log.find("worker pw 1"), std::string::npos);

  SetUnreachable(false);
  // The first request may meet a session that the outage ended; none of the outage's log-ins
  // counted, so the right password logs in at once, not after a wait (429).
  HttpResponse again = login("worker pw 1");
  for (int i = 0; i < 3 && again.status == 500; ++i) again = login("worker pw 1");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Call("GET", "/api/v1/whoami", by_token).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/whoami", worker).status, 200);
}

}  // namespace
}  // namespace orvane::e2e
