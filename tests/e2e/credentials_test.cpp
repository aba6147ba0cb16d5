// What a credential may do against the real server: a token acts with no more than the
// intersection of its own rights and its owner's, changes no account without the administrator
// right of its own, and makes no token that outlives or outranks it; a job code solves nothing
// for an owner who may no longer submit; revoking rights ends the sessions they opened.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "database/connection.h"
#include "database/models/models.h"
#include "http_client.h"
#include "problems.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kMps = "application/x-zelvik-mps";
const std::string kAfiro = TestData("netlib/afiro.mps");

const std::vector<std::string> kWords = {"admin",   "login",      "submit",
                                         "use-api", "use-tokens", "create-tokens"};

class Credentials : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess({"--unsafe", "--enable-user-api", "API.EnableV0API=true"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (admin_cookie_.empty()) {
      admin_cookie_ = Login("admin", AdminPassword());
      ASSERT_FALSE(admin_cookie_.empty()) << server_->Output();
      ASSERT_EQ(AsAdmin("/api/v1/user/update",
                        {{"Userid", "admin"},
                         {"Permissions", {"submit", "use-api", "use-tokens", "create-tokens"}}})
                    .status,
                200);
    }
  }

  static HttpResponse Send(HttpRequest r) { return server_->Send(r); }
  static HttpResponse Post(const std::string& path, const Headers& credential, const json& body) {
    return Send({"POST", path, credential, body.dump()});
  }
  static HttpResponse Get(const std::string& target, const Headers& credential) {
    return Send({"GET", target, credential, ""});
  }
  static HttpResponse AsAdmin(const std::string& path, const json& body) {
    return Post(path, {{"Cookie", admin_cookie_}}, body);
  }
  static Headers Token(const std::string& secret) { return {{"X-Zelvik-Access-Token", secret}}; }
  static Headers Cookie(const std::string& cookie) { return {{"Cookie", cookie}}; }

  // The session cookie ("name=value") of a log-in, or "" when it was refused.
  static std::string Login(const std::string& user, const std::string& password) {
    return LoginCookie(*server_, user, password);
  }
  // A user with every right but the administrator's.
  static void MakeUser(const std::string& name, const std::string& password) {
    HttpResponse r =
        AsAdmin("/api/v1/user/create",
                {{"Userid", name},
                 {"Email", name + "@example.org"},
                 {"Password", password},
                 {"Permissions", {"login", "submit", "use-api", "use-tokens", "create-tokens"}}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A token's reply, made with the credential.
  static json MakeToken(const Headers& credential, const json& body) {
    HttpResponse r = Post("/api/v1/token/create", credential, body);
    EXPECT_EQ(r.status, 200) << body.dump() << " " << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  static json WhoAmI(const std::string& user) {
    for (const json& u : json::parse(AsAdmin("/api/v1/user/list", json::object()).body)) {
      if (u.value("Userid", "") == user) return u;
    }
    return json::object();
  }
  static std::string JobState(const std::string& code) {
    HttpResponse r = AsAdmin("/api/v1/job/info", {{"Token", code}});
    return r.status == 200 ? json::parse(r.body).value("Status", "")
                           : "status " + std::to_string(r.status);
  }

  static ServerProcess* server_;
  static std::string admin_cookie_;
};
ServerProcess* Credentials::server_ = nullptr;
std::string Credentials::admin_cookie_;

// Every route, with a token of the administrator narrowed to one right: the route answers 401
// exactly when that right is not one of those it needs.
TEST_F(Credentials, EveryRouteChecksTheRightsOfTheTokenItself) {
  const std::set<std::string> any(kWords.begin(), kWords.end());
  const std::set<std::string> api = {"admin", "use-api", "create-tokens"};
  const std::set<std::string> admin = {"admin"};
  const std::set<std::string> manage = {"admin", "create-tokens"};
  const std::set<std::string> submit = {"submit"};
  const std::string nojob = "00000000-0000-4000-8000-000000000000";
  struct Route {
    HttpRequest request;
    std::set<std::string> rights;  // the single rights that let it through
  };
  auto post = [](const std::string& path, const json& body) {
    return HttpRequest{"POST", path, {}, body.dump()};
  };
  auto get = [](const std::string& target) { return HttpRequest{"GET", target, {}, ""}; };
  auto upload = [](const std::string& path) {
    return HttpRequest{"POST", path, {{"Content-Type", kMps}}, kAfiro};
  };
  const Route routes[] = {
      {get("/api/v1/whoami"), api},
      {get("/api/v1/stats"), api},
      {get("/api/v1/logout"), api},
      {post("/api/v1/user/create", {{"Userid", "made-by-token"}}), admin},
      {post("/api/v1/user/delete", {{"Userid", ""}}), admin},
      {post("/api/v1/user/update", {{"Userid", "admin"}, {"Name", "Administrator"}}), admin},
      {post("/api/v1/user/update", json::object()), admin},
      {post("/api/v1/user/list", json::object()), admin},
      {get("/api/v1/user/count"), admin},
      {post("/api/v1/token/create", {{"Expires", 60}}), manage},
      {post("/api/v1/token/invalidate", {{"Serial", 999999}}), manage},
      {post("/api/v1/token/delete", {{"Serial", 999999}}), manage},
      {post("/api/v1/token/count", json::object()), api},
      {post("/api/v1/token/list", json::object()), api},
      {post("/api/v1/job/count", json::object()), api},
      {post("/api/v1/job/list", json::object()), api},
      {post("/api/v1/job/info", {{"Token", nojob}}), api},
      {post("/api/v1/job/stop", {{"Token", nojob}}), api},
      {post("/api/v1/job/delete", {{"Token", nojob}}), api},
      {post("/api/v1/job/problem", {{"Token", nojob}}), api},
      {post("/api/v1/data", {{"request", "my-jobs"}, {"columns", json::array()}}), api},
      {upload("/api/v1/submit"), submit},
      {upload("/api/v1/submit+solve"), submit},
      {upload("/api/submit"), submit},
      {get("/api/v2/user"), any},
      {get("/users/api/whoami"), api},
      {get("/users/api/user/create?userid=made-by-old-token"), admin},
      {get("/users/api/user/delete?userid="), admin},
      {get("/users/api/user/update?userid=admin&enable=off"), admin},
      {get("/users/api/user/update?userid=admin&name=Administrator"), admin},
      {get("/users/api/user/list"), admin},
      {get("/users/api/token/create?expires=60"), manage},
      {get("/users/api/token/delete?token-serial=999999"), manage},
      {get("/users/api/token/invalidate?token-serial=999999"), manage},
      {get("/users/api/token/count"), api},
      {get("/users/api/token/list"), api},
      {get("/users/api/jobs/count"), api},
      {get("/users/api/jobs/list"), api},
      {get("/users/api/jobs/info?token=" + nojob), api},
      {get("/users/api/jobs/stop?token=" + nojob), api},
      {get("/users/api/jobs/delete?token=" + nojob), api},
      {get("/users/api/jobs/problem?token=" + nojob), api},
  };
  for (const std::string& word : kWords) {
    const std::string secret =
        MakeToken(Cookie(admin_cookie_), {{"Expires", 3600}, {"Permissions", {word}}})
            .value("Name", "");
    ASSERT_FALSE(secret.empty());
    for (const Route& route : routes) {
      HttpRequest r = route.request;
      r.headers.push_back({"X-Zelvik-Access-Token", secret});
      SCOPED_TRACE("token [" + word + "]: " + r.method + " " + r.target + " " + r.body);
      HttpResponse answer = Send(r);
      if (route.rights.count(word) != 0) {
        EXPECT_NE(answer.status, 401);
        EXPECT_LT(answer.status, 500) << answer.body;
      } else {
        EXPECT_EQ(answer.status, 401) << answer.body;
      }
    }
  }
  // The administrator was never disabled on the way.
  EXPECT_FALSE(Login("admin", AdminPassword()).empty());
}

// The faults of a scraper's token: every kind of account change, in both forms, by tokens
// that lack the administrator right (the administrator's and a plain user's) is refused and
// changes nothing; the owner's own session still serves the owner's self-service.
TEST_F(Credentials, TokensWithoutTheAdministratorRightChangeNoAccount) {
  MakeUser("scraped", "scraped pw");
  struct Owner {
    std::string user, password, query_password;  // the password, and as a query value
    std::string cookie;
  };
  Owner owners[] = {{"admin", AdminPassword(), "admin%20pw", admin_cookie_},
                    {"scraped", "scraped pw", "scraped%20pw", Login("scraped", "scraped pw")}};
  const json before[] = {WhoAmI("admin"), WhoAmI("scraped")};
  for (const Owner& owner : owners) {
    for (const json& rights :
         {json{"use-api"}, json{"use-api", "submit", "create-tokens"}, json::array()}) {
      const std::string secret =
          MakeToken(Cookie(owner.cookie), {{"Expires", 600}, {"Permissions", rights}})
              .value("Name", "");
      ASSERT_FALSE(secret.empty());
      const std::string& u = owner.user;
      const HttpRequest changes[] = {
          {"POST", "/api/v1/user/update", {}, json{{"Userid", u}, {"Enable", false}}.dump()},
          {"POST", "/api/v1/user/update", {}, json{{"Enable", false}}.dump()},
          {"POST", "/api/v1/user/update", {}, json{{"Userid", u}, {"Name", "Mallory"}}.dump()},
          {"POST", "/api/v1/user/update", {}, json{{"Email", "m@evil.example"}}.dump()},
          {"POST",
           "/api/v1/user/update",
           {},
           json{{"Password", "new"}, {"Oldpassword", owner.password}}.dump()},
          {"POST", "/users/api/user/update", {}, json{{"Userid", u}, {"Enable", false}}.dump()},
          {"GET", "/users/api/user/update?userid=" + u + "&enable=off", {}, ""},
          {"GET",
           "/users/api/user/update?userid=" + u + "&name=Mallory&email=m@evil.example",
           {},
           ""},
          {"GET",
           "/users/api/user/update?password=new&oldpassword=" + owner.query_password,
           {},
           ""},
          {"GET", "/users/api/user/update?userid=" + u + "&permissions-off=login", {}, ""},
      };
      for (HttpRequest r : changes) {
        SCOPED_TRACE(u + " token " + rights.dump() + ": " + r.method + " " + r.target + " " +
                     r.body);
        r.headers.push_back({"X-Zelvik-Access-Token", secret});
        EXPECT_EQ(Send(r).status, 401);
      }
    }
  }
  EXPECT_EQ(WhoAmI("admin"), before[0]);
  EXPECT_EQ(WhoAmI("scraped"), before[1]);
  for (const Owner& owner : owners) {
    EXPECT_FALSE(Login(owner.user, owner.password).empty()) << owner.user;
  }

  // Through a session, the owner still changes the own name, and the own password with the
  // old one.
  const std::string cookie = owners[1].cookie;
  EXPECT_EQ(
      Post("/api/v1/user/update", Cookie(cookie), {{"Userid", "scraped"}, {"Name", "S"}}).status,
      200);
  EXPECT_EQ(Post("/api/v1/user/update", Cookie(cookie),
                 {{"Userid", "scraped"}, {"Password", "next pw"}, {"Oldpassword", "scraped pw"}})
                .status,
            200);
  EXPECT_FALSE(Login("scraped", "next pw").empty());
  // An administrator's token with the administrator right still administers.
  const std::string admin_token =
      MakeToken(Cookie(admin_cookie_), {{"Expires", 600}, {"Permissions", {"admin"}}})
          .value("Name", "");
  EXPECT_EQ(Post("/api/v1/user/update", Token(admin_token), {{"Userid", "scraped"}, {"Name", "T"}})
                .status,
            200);
  EXPECT_EQ(WhoAmI("scraped").value("Name", ""), "T");
}

// A token made by a token: never later than its maker's expiry, never with a right its maker
// lacks, in both request forms and whatever lifetime is asked for.
TEST_F(Credentials, TokensMadeByTokensNeitherOutliveNorOutrankThem) {
  MakeUser("minter", "minter pw");
  const std::string cookie = Login("minter", "minter pw");
  const json maker =
      MakeToken(Cookie(cookie), {{"Expires", 600}, {"Permissions", {"create-tokens"}}});
  const std::string secret = maker.value("Name", "");
  ASSERT_FALSE(secret.empty());
  const std::int64_t maker_expiry = maker.value("Expires", std::int64_t{0});

  struct Case {
    std::string name;
    HttpRequest request;
  };
  const Case cases[] = {
      {"lifetime 0 (the maximum)",
       {"POST",
        "/api/v1/token/create",
        {},
        json{{"Expires", 0}, {"Permissions", {"admin", "submit", "create-tokens"}}}.dump()}},
      {"a year",
       {"POST",
        "/api/v1/token/create",
        {},
        json{{"Expires", 365 * 24 * 3600}, {"Permissions", {"submit", "use-api"}}}.dump()}},
      {"old form, lifetime 0",
       {"GET", "/users/api/token/create?expires=0&permissions=admin,submit,create-tokens", {}, ""}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.request.headers.push_back({"X-Zelvik-Access-Token", secret});
    HttpResponse r = Send(c.request);
    ASSERT_EQ(r.status, 200) << r.body;
    const json made = json::parse(r.body);
    EXPECT_LE(made.value("Expires", std::int64_t{0}), maker_expiry);
    EXPECT_EQ(made["Permissions"]["admin"], false);
    EXPECT_EQ(made["Permissions"]["submit"], false);
    // What it is stored with is what it can do: no submissions.
    const std::string child = made.value("Name", "");
    EXPECT_EQ(Send({"POST",
                    "/api/v1/submit",
                    {{"X-Zelvik-Access-Token", child}, {"Content-Type", kMps}},
                    kAfiro})
                  .status,
              401);
  }
  // The same request through the session gets the full lifetime and the asked rights.
  const json direct =
      MakeToken(Cookie(cookie), {{"Expires", 0}, {"Permissions", {"submit", "create-tokens"}}});
  EXPECT_GT(direct.value("Expires", std::int64_t{0}), maker_expiry);
  EXPECT_EQ(direct["Permissions"]["submit"], true);
}

// A job code solves nothing for an owner who was disabled or lost the submit right since the
// upload: the refusal says why, and the job stays submitted, unsolved and inactive.
TEST_F(Credentials, QueueingChecksTheOwnersCurrentRights) {
  struct Revocation {
    std::string name;
    json revoke, restore;
  };
  const Revocation revocations[] = {
      {"disabled", {{"Enable", false}}, {{"Enable", true}}},
      {"submit revoked", json::parse(R"({"Permissions": [["submit", false]]})"),
       json::parse(R"({"Permissions": [["submit", true]]})")},
  };
  int n = 0;
  for (const Revocation& rev : revocations) {
    for (const std::string route : {"/api/v1/solve", "/api/v1/solve-background", "/api/solve"}) {
      SCOPED_TRACE(rev.name + " " + route);
      const std::string user = "owner" + std::to_string(++n);
      MakeUser(user, "pw");
      const std::string cookie = Login(user, "pw");
      HttpResponse submitted =
          Send({"POST", "/api/v1/submit", {{"Cookie", cookie}, {"Content-Type", kMps}}, kAfiro});
      ASSERT_EQ(submitted.status, 200) << submitted.body;
      const std::string code = submitted.body;

      json revoke = rev.revoke;
      revoke["Userid"] = user;
      ASSERT_EQ(AsAdmin("/api/v1/user/update", revoke).status, 200);
      HttpResponse refused = Get(route + "?token=" + code, {});
      EXPECT_EQ(refused.status, 401);
      EXPECT_NE(refused.body.find("may not submit"), std::string::npos) << refused.body;
      EXPECT_EQ(JobState(code), "Submitted");

      json restore = rev.restore;
      restore["Userid"] = user;
      ASSERT_EQ(AsAdmin("/api/v1/user/update", restore).status, 200);
      HttpResponse solved = Get("/api/v1/solve?token=" + code, {});
      EXPECT_EQ(solved.status, 200) << solved.body;
      EXPECT_EQ(JobState(code), "Completed");
    }
  }
}

// What revoking does to the sessions that are open: each revocation ends every session of the
// user at once, on every route that takes a cookie, and for good (restoring the right does not
// bring them back); a new log-in works again once allowed.
TEST_F(Credentials, RevocationsEndTheSessionsTheyOpened) {
  struct Revocation {
    std::string name;
    // Applied with the user's own second session (the first is the one watched) and the
    // administrator's.
    std::function<int(const std::string& user, const std::string& own_cookie)> revoke;
    json restore;                // the administrator's update that allows log-ins again
    std::string password_after;  // the user's password afterwards
  };
  auto by_admin = [](json update) {
    return [update](const std::string& user, const std::string&) {
      json u = update;
      u["Userid"] = user;
      return AsAdmin("/api/v1/user/update", u).status;
    };
  };
  const Revocation revocations[] = {
      {"log-in right revoked", by_admin(json::parse(R"({"Permissions": [["login", false]]})")),
       json::parse(R"({"Permissions": [["login", true]]})"), "pw"},
      {"log-in right revoked, old form",
       [](const std::string& user, const std::string&) {
         return Get("/users/api/user/update?userid=" + user + "&permissions-off=login",
                    Cookie(admin_cookie_))
             .status;
       },
       json::parse(R"({"Permissions": [["login", true]]})"), "pw"},
      {"disabled", by_admin({{"Enable", false}}), json::object(), ""},
      {"disabled and enabled again", by_admin({{"Enable", false}}), {{"Enable", true}}, "pw"},
      {"user/delete (disabling) and enabled again",
       [](const std::string& user, const std::string&) {
         return AsAdmin("/api/v1/user/delete", {{"Userid", user}}).status == 204 ? 200 : 500;
       },
       {{"Enable", true}},
       "pw"},
      {"password set by the administrator", by_admin({{"Password", "set"}}), json::object(), "set"},
      {"own password changed",
       [](const std::string& user, const std::string& own_cookie) {
         return Post("/api/v1/user/update", Cookie(own_cookie),
                     {{"Userid", user}, {"Password", "mine"}, {"Oldpassword", "pw"}})
             .status;
       },
       json::object(), "mine"},
  };
  int n = 0;
  for (const Revocation& rev : revocations) {
    SCOPED_TRACE(rev.name);
    const std::string user = "revoked" + std::to_string(++n);
    MakeUser(user, "pw");
    const std::string watched = Login(user, "pw"), own = Login(user, "pw");
    ASSERT_FALSE(watched.empty());
    ASSERT_EQ(Get("/api/v1/whoami", Cookie(watched)).status, 200);
    ASSERT_EQ(rev.revoke(user, own), 200);
    auto refused_everywhere = [&](const char* when) {
      for (const char* route : {"/api/v1/whoami", "/users/api/whoami", "/api/v2/user"}) {
        EXPECT_EQ(Get(route, Cookie(watched)).status, 401) << when << " " << route;
      }
      EXPECT_EQ(Post("/api/v1/job/count", Cookie(watched), json::object()).status, 401) << when;
    };
    refused_everywhere("after the revocation");
    if (!rev.restore.empty()) {
      json restore = rev.restore;
      restore["Userid"] = user;
      ASSERT_EQ(AsAdmin("/api/v1/user/update", restore).status, 200);
      refused_everywhere("after restoring");
    }
    if (!rev.password_after.empty()) {
      const std::string fresh = Login(user, rev.password_after);
      ASSERT_FALSE(fresh.empty());
      EXPECT_EQ(Get("/api/v1/whoami", Cookie(fresh)).status, 200);
    }
  }
  // Changes that revoke nothing leave the sessions alone.
  MakeUser("unrevoked", "pw");
  const std::string cookie = Login("unrevoked", "pw");
  for (const json& update : {json{{"Name", "U"}}, json{{"Enable", true}},
                             json::parse(R"({"Permissions": ["login", ["submit", false]]})")}) {
    json u = update;
    u["Userid"] = "unrevoked";
    ASSERT_EQ(AsAdmin("/api/v1/user/update", u).status, 200);
    EXPECT_EQ(Get("/api/v1/whoami", Cookie(cookie)).status, 200) << update.dump();
  }
}

// A log-in reads the user, checks the password (slowly) and then stores the session; a password
// change in between must leave that session void. The test takes the log-in's steps itself with
// the server's database, the change coming between the read and the store.
TEST_F(Credentials, ASessionStoredWhileThePasswordChangedIsVoid) {
  MakeUser("racer", "pw");
  ServerDatabase db(server_->db_path());
  models::UserQueryAttributes q;
  q.Username = "racer";
  auto session_cookie = [&](const models::User& read) {
    auto session = read.CreateSession(db.conn(), std::chrono::hours(1));
    EXPECT_TRUE(session.has_value());
    return session ? "zelvik-orvane-session=" + session->Code.String() : std::string();
  };
  auto before = models::FindUser(db.conn(), q);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(AsAdmin("/api/v1/user/update", {{"Userid", "racer"}, {"Password", "changed"}}).status,
            200);
  EXPECT_EQ(Get("/api/v1/whoami", Cookie(session_cookie(*before))).status, 401);
  // The same steps after the change open a session.
  auto after = models::FindUser(db.conn(), q);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(Get("/api/v1/whoami", Cookie(session_cookie(*after))).status, 200);
}

}  // namespace
}  // namespace orvane::e2e
