// Requests that other web sites make a logged-in browser send, and password guessing, against
// the real server: cookie-authenticated state changes from a foreign origin or site are
// refused and change nothing; log-in failures back off per account and per address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "problems.h"
#include "run.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kMps = "application/x-zelvik-mps";
// Loaded once during static initialisation, before a test runs, and sent unchanged as the body of
// the submissions below.
const std::string kAfiro = TestData("netlib/afiro.mps");

// An administrator's access token, made with its session.
std::string AdminToken(const ServerProcess& server, const std::string& cookie) {
  HttpResponse r = server.Send(
      {"POST",
       "/api/v1/token/create",
       {{"Cookie", cookie}},
       json{{"Expires", 3600}, {"Permissions", {"admin", "submit", "use-api"}}}.dump()});
  // The answer's Name field is the token itself, which Send later puts in the access token header.
  // An empty result means failure, and SetUp stops on it.
  return r.status == 200 ? json::parse(r.body).value("Name", "") : "";
}

// ---- cross-site requests ----

// Where a request claims to come from: its Origin and Sec-Fetch-Site headers.
struct From {
  std::string name;
  Headers headers;
  bool foreign;  // a cookie must not change anything from here
};

// The credential a request carries.
enum class Credential { kCookie, kToken, kRefusedTokenThenCookie, kNone };

const char* CredentialName(Credential c) {
  switch (c) {
    case Credential::kCookie:
      return "cookie";
    case Credential::kToken:
      return "token";
    case Credential::kRefusedTokenThenCookie:
      return "bad token + cookie";
    case Credential::kNone:
      return "none";
  }
  return "";
}

// Runs two servers for the whole suite: open_ has no list of allowed origins and accepts anonymous
// submissions, while listed_ has such a list and no anonymous submissions. Users, jobs and tokens
// made by one test are still there for the next, so tests that create something must use names of
// their own.
class CrossSite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    open_ = new ServerProcess(
        {"--unsafe", "--enable-user-api", "--enable-anonymous-submit", "API.EnableV0API=true"});
    listed_ = new ServerProcess(
        {"--unsafe", "--enable-user-api", "API.EnableV0API=true",
         "Http.AccessControlAllowOrigin=https://app.example,https://*.tools.example"});
  }
  static void TearDownTestSuite() {
    delete open_;
    delete listed_;
    open_ = listed_ = nullptr;
  }
  void SetUp() override {
    for (ServerProcess* s : {open_, listed_}) {
      // A reference, so that the cookie and token are stored in the static members and outlive
      // this test's fixture object.
      Admin& a = s == open_ ? open_admin_ : listed_admin_;
      // SetUp runs before each test, but one log-in per server is enough; a cookie already stored
      // means the work below was done by an earlier test.
      if (!a.cookie.empty()) continue;
      a.cookie = LoginCookie(*s, "admin", AdminPassword());
      ASSERT_FALSE(a.cookie.empty()) << s->Output();
      // Jobs are made by the administrator too.
      HttpResponse granted =
          s->Send({"POST",
                   "/api/v1/user/update",
                   {{"Cookie", a.cookie}},
                   json{{"Userid", "admin"}, {"Permissions", {"submit"}}}.dump()});
      ASSERT_EQ(granted.status, 200) << granted.body;
      // Made after the grant above, because the token request lists submit among its permissions.
      a.token = AdminToken(*s, a.cookie);
      ASSERT_FALSE(a.token.empty()) << s->Output();
    }
  }

  // The cookie is a complete "name=value" pair and the token a bare value. Both are empty until
  // SetUp has filled them.
  struct Admin {
    std::string cookie, token;
  };

  // The origin as a browser would write it for this server: scheme, host and port, with no
  // trailing slash. The comparison depends on this exact form.
  static std::string Self(const ServerProcess& s) {
    return "http://127.0.0.1:" + std::to_string(s.port());
  }

  // Sends as the administrator with the credential and headers.
  static HttpResponse Send(const ServerProcess& s, const Admin& admin, Credential cred,
                           HttpRequest r) {
    // The two conditions overlap on purpose: kRefusedTokenThenCookie adds both headers, while
    // kNone adds neither and leaves the request as it was. r is a copy, so the caller's request
    // can be sent again with another credential.
    if (cred == Credential::kToken || cred == Credential::kRefusedTokenThenCookie) {
      r.headers.push_back({"X-Zelvik-Access-Token",
                           cred == Credential::kToken ? admin.token : std::string(32, '0')});
    }
    if (cred == Credential::kCookie || cred == Credential::kRefusedTokenThenCookie) {
      r.headers.push_back({"Cookie", admin.cookie});
    }
    return s.Send(r);
  }
  // Sends with the administrator's token and no origin headers: reads the server's state.
  static json Read(const ServerProcess& s, const Admin& admin, const std::string& target,
                   const json& body) {
    // The token is used because the checks must still read the state after a cookie request was
    // refused. Sending no Origin header also keeps these reads acceptable to listed_.
    HttpResponse r = Send(s, admin, Credential::kToken, {"POST", target, {}, body.dump()});
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    // After a failed read the result is a null json. Iterating over it yields nothing, so
    // UserExists then answers false in addition to the failure recorded above.
    return r.status == 200 ? json::parse(r.body) : json();
  }
  static bool UserExists(const ServerProcess& s, const Admin& admin, const std::string& name) {
    for (const json& u : Read(s, admin, "/api/v1/user/list", json::object())) {
      if (u.value("Userid", "") == name) return true;
    }
    return false;
  }
  static std::string SubmitJob(const ServerProcess& s, const Admin& admin) {
    HttpResponse r = Send(s, admin, Credential::kToken,
                          {"POST", "/api/v1/submit", {{"Content-Type", kMps}}, kAfiro});
    EXPECT_EQ(r.status, 200) << r.body;
    // The whole body is the new job's token, which the deletion case puts in its URL and later
    // looks up.
    return r.body;
  }
  static int JobCount(const ServerProcess& s, const Admin& admin) {
    // The default of -1 keeps two answers without a Count from looking like a new job, as -1 is
    // not -1 + 1.
    return Read(s, admin, "/api/v1/job/count", json::object()).value("Count", -1);
  }

  static ServerProcess* open_;
  static ServerProcess* listed_;
  static Admin open_admin_, listed_admin_;
};
ServerProcess* CrossSite::open_ = nullptr;
ServerProcess* CrossSite::listed_ = nullptr;
CrossSite::Admin CrossSite::open_admin_, CrossSite::listed_admin_;

// A state-changing operation: the request for case n, its status when done, and whether its
// effect is there afterwards.
struct Operation {
  std::string name;
  int done_status;
  // Preparing the request can itself change the server or record a count, so call it once per
  // case, directly before sending.
  std::function<HttpRequest(int n)> request;
  // Reads the server's state after the answer has come, and relies on what request recorded for
  // the same n.
  std::function<bool(int n)> happened;
};

// Crosses 7 operations with 3 credentials and 10 origins, which makes 210 cases. For each one it
// checks both the status and the effect on the server, so that a refusal that still wrote
// something fails, and so does a success that wrote nothing.
TEST_F(CrossSite, CookieWritesFromOtherSitesAreRefusedAndChangeNothing) {
  const ServerProcess& s = *open_;
  const Admin& admin = open_admin_;
  const std::string self = Self(s);
  // The first four rows must pass even with a cookie, including a request without origin headers.
  // Among the foreign rows, the changed scheme shows that the same host and port are not enough,
  // and the last row shows that a cross-site Sec-Fetch-Site outweighs a matching Origin.
  const From froms[] = {
      {"no origin headers", {}, false},
      {"this server", {{"Origin", self}}, false},
      {"this server, fetch", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"typed by the user", {{"Sec-Fetch-Site", "none"}}, false},
      {"foreign origin", {{"Origin", "https://evil.example"}}, true},
      {"same host, other scheme",
       {{"Origin", "https://127.0.0.1:" + std::to_string(s.port())}},
       true},
      {"opaque origin", {{"Origin", "null"}}, true},
      {"cross-site link", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site link", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"this server claimed, cross-site",
       {{"Origin", self}, {"Sec-Fetch-Site", "cross-site"}},
       true},
  };

  // Each case acts on objects of its own, so that its effect can be told apart.
  std::map<int, std::string> jobs;
  // Holds the count for the current submission case only. The request lambda overwrites it and the
  // matching check reads it, so cases must run one after another.
  int jobs_before = 0;
  // Case 7 gets "xs7". As n goes on counting across operations, no two cases share a name.
  auto name = [](int n) { return "xs" + std::to_string(n); };
  const Operation ops[] = {
      {"POST /api/v1/user/create", 200,
       [&](int n) {
         return HttpRequest{"POST",
                            "/api/v1/user/create",
                            {},
                            json{{"Userid", name(n)}, {"Email", name(n) + "@example.org"}}.dump()};
       },
       [&](int n) { return UserExists(s, admin, name(n)); }},
      {"GET /users/api/user/create", 200,
       [&](int n) {
         // This older route writes on a GET, so a refusal based on the method alone would let it
         // through. The generated names hold only letters and digits and need no URL escaping.
         return HttpRequest{"GET",
                            "/users/api/user/create?userid=" + name(n) + "&email=" + name(n) +
                                "@example.org&permissions=admin,login",
                            {},
                            ""};
       },
       [&](int n) { return UserExists(s, admin, name(n)); }},
      {"GET /users/api/token/create", 200,
       [&](int n) {
         // The description carries the case's name, because that is what the check can search for
         // in the token list.
         return HttpRequest{
             "GET", "/users/api/token/create?expires=60&description=" + name(n), {}, ""};
       },
       [&](int n) {
         for (const json& t : Read(s, admin, "/api/v1/token/list", json::object())) {
           if (t.value("Description", "") == name(n)) return true;
         }
         return false;
       }},
      {"POST /api/v1/submit", 200,
       [&](int) {
         // The count is taken while the request is being built, just before it is sent, so that
         // exactly one more job afterwards can be put down to this case.
         jobs_before = JobCount(s, admin);
         return HttpRequest{"POST", "/api/v1/submit", {{"Content-Type", kMps}}, kAfiro};
       },
       [&](int) { return JobCount(s, admin) == jobs_before + 1; }},
      {"POST /api/submit", 200,
       [&](int) {
         jobs_before = JobCount(s, admin);
         return HttpRequest{"POST", "/api/submit", {{"Content-Type", kMps}}, kAfiro};
       },
       [&](int) { return JobCount(s, admin) == jobs_before + 1; }},
      {"GET /users/api/jobs/delete", 204,
       [&](int n) {
         // Makes a fresh job with the token, which is accepted whatever credential the deletion
         // itself will use. Sharing one job would fail after the first successful deletion.
         jobs[n] = SubmitJob(s, admin);
         return HttpRequest{"GET", "/users/api/jobs/delete?token=" + jobs[n], {}, ""};
       },
       [&](int n) {
         // A deleted job is recognised by a 404. After a refused deletion the job must still be
         // found, so another status is expected.
         return Send(s, admin, Credential::kToken,
                     {"POST", "/api/v1/job/info", {}, json{{"Token", jobs[n]}}.dump()})
                    .status == 404;
       }},
      {"POST /users/api/user/update", 200,
       [&](int n) {
         // All these cases change the same user, so only the new name tells whether this
         // particular update took effect.
         return HttpRequest{"POST",
                            "/users/api/user/update",
                            {},
                            json{{"Userid", "admin"}, {"Name", name(n)}}.dump()};
       },
       [&](int n) {
         // The closing quote in the pattern matters: without it, "xs1" would also be found in
         // "xs12". The search expects JSON without a space after the colon.
         return Send(s, admin, Credential::kToken, {"GET", "/api/v1/whoami", {}, ""})
                    .body.find("\"Name\":\"" + name(n) + "\"") != std::string::npos;
       }},
  };

  // Incremented before use, so the first case is 1. It must not be reset between operations, or
  // names would repeat and an earlier effect would pass for a new one.
  int n = 0;
  for (const Operation& op : ops) {
    for (Credential cred :
         {Credential::kCookie, Credential::kToken, Credential::kRefusedTokenThenCookie}) {
      for (const From& from : froms) {
        ++n;
        SCOPED_TRACE(op.name + ", " + CredentialName(cred) + ", " + from.name);
        HttpRequest r = op.request(n);
        // The origin headers are appended to the operation's own, so that a submission keeps its
        // Content-Type.
        r.headers.insert(r.headers.end(), from.headers.begin(), from.headers.end());
        // A browser attaches a cookie by itself but not a token header, so on this server a valid
        // token works from a foreign origin. A refused token followed by the cookie counts as a
        // cookie: from "foreign origin" it gets 403.
        const bool refused = from.foreign && cred != Credential::kToken;
        HttpResponse got = Send(s, admin, cred, r);
        EXPECT_EQ(got.status, refused ? 403 : op.done_status) << got.body;
        // An equality rather than a one-sided check: the effect must be absent after a refusal and
        // present otherwise.
        EXPECT_EQ(op.happened(n), !refused);
      }
    }
  }

  // Logging out ends the session only when the request may use it.
  for (const From& from : froms) {
    SCOPED_TRACE("GET /api/v1/logout, " + from.name);
    // Each case logs in anew, because a successful logout ends its session. Using the shared
    // cookie here would break the later cases and tests.
    Admin fresh{LoginCookie(s, "admin", AdminPassword()), admin.token};
    ASSERT_FALSE(fresh.cookie.empty());
    HttpResponse out =
        Send(s, fresh, Credential::kCookie, {"GET", "/api/v1/logout", from.headers, ""});
    EXPECT_EQ(out.status, from.foreign ? 403 : 204);
    // The same cookie is tried again: 200 shows that the refused logout left the session alive,
    // and 401 that the accepted one ended it.
    EXPECT_EQ(Send(s, fresh, Credential::kCookie, {"GET", "/api/v1/whoami", {}, ""}).status,
              from.foreign ? 200 : 401);
  }
}

// GET reads, log-ins and anonymous submissions carry no session to abuse; any POST with the
// cookie is a write, and a refused cookie does not fall back to the anonymous user.
TEST_F(CrossSite, OnlyWhatTheCookieWouldAuthenticateIsRefused) {
  const ServerProcess& s = *open_;
  // Both signals say foreign, so the rows answered with 200 pass because of what they do and not
  // because a header was missing.
  const Headers foreign = {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}};
  struct Case {
    std::string name;
    Credential cred;
    HttpRequest request;
    int status;
  };
  const Case cases[] = {
      {"reading with the cookie",
       Credential::kCookie,
       {"GET", "/users/api/whoami", foreign, ""},
       200},
      {"old group's read with the cookie",
       Credential::kCookie,
       {"GET", "/users/api/user/list", foreign, ""},
       200},
      {"table read: a POST",
       Credential::kCookie,
       {"POST", "/api/v1/data", foreign, R"({"request":"my-jobs","columns":[]})"},
       403},
      {"log-in",
       Credential::kNone,
       {"POST", "/api/v1/login", foreign,
        json{{"Username", "admin"}, {"Password", AdminPassword()}}.dump()},
       200},
      {"anonymous submission",
       Credential::kNone,
       {"POST", "/api/v1/submit",
        [&] {
          // The lambda is called on the spot and extends a copy, so the headers used by the other
          // rows stay without a Content-Type.
          Headers h = foreign;
          h.push_back({"Content-Type", kMps});
          return h;
        }(),
        kAfiro},
       200},
      {"cookie submission falls not back to anonymous",
       Credential::kCookie,
       {"POST", "/api/v1/submit",
        [&] {
          Headers h = foreign;
          h.push_back({"Content-Type", kMps});
          return h;
        }(),
        kAfiro},
       403},
  };
  for (const Case& c : cases) {
    // For the kNone rows Send adds nothing, so the administrator passed here has no influence on
    // them.
    EXPECT_EQ(Send(s, open_admin_, c.cred, c.request).status, c.status) << c.name;
  }
}

// With a list configured, two checks apply. The origin must be on the list whatever the
// credential, unlike on open_, where a token works from elsewhere. A cookie write must in addition
// not come from another site, so an allowed origin marked cross-site still gets 403.
TEST_F(CrossSite, AllowedOriginsOnEveryGroup) {
  const ServerProcess& s = *listed_;
  const Admin& admin = listed_admin_;
  struct Case {
    std::string name;
    Credential cred;
    HttpRequest request;
    int status;
    std::string allow_origin;  // the Access-Control-Allow-Origin answered
  };
  const Headers app = {{"Origin", "https://app.example"}};
  const Headers evil = {{"Origin", "https://evil.example"}};
  // Takes the headers by value and returns the extended copy, leaving app unchanged for the other
  // rows.
  auto with = [](Headers h, std::pair<std::string, std::string> more) {
    h.push_back(std::move(more));
    return h;
  };
  const std::string allowed = "https://app.example";
  const Case cases[] = {
      // Any credential from other origins is refused, on every group.
      {"v1 read, token", Credential::kToken, {"POST", "/api/v1/job/count", evil, "{}"}, 403, ""},
      {"old group read, token",
       Credential::kToken,
       {"GET", "/users/api/whoami", evil, ""},
       403,
       ""},
      {"v2 read, cookie", Credential::kCookie, {"GET", "/api/v2/user", evil, ""}, 403, ""},
      {"old solver group", Credential::kNone, {"GET", "/api/version", evil, ""}, 403, ""},
      {"job-token route",
       Credential::kNone,
       {"GET", "/api/v1/solution?token=x", evil, ""},
       403,
       ""},
      // Allowed origins are answered with the CORS headers.
      {"v1 read, token",
       Credential::kToken,
       {"POST", "/api/v1/job/count", app, "{}"},
       200,
       allowed},
      {"old group read, cookie",
       Credential::kCookie,
       {"GET", "/users/api/whoami", app, ""},
       200,
       allowed},
      {"v2 read, pattern",
       Credential::kCookie,
       {"GET", "/api/v2/user", {{"Origin", "https://a.tools.example"}}, ""},
       200,
       "https://a.tools.example"},
      {"old solver group", Credential::kNone, {"GET", "/api/version", app, ""}, 200, allowed},
      // Cookie writes from an allowed origin: not from another site.
      {"cookie write, allowed same-site origin",
       Credential::kCookie,
       {"POST", "/api/v1/token/count", with(app, {"Sec-Fetch-Site", "same-site"}), "{}"},
       200,
       allowed},
      {"cookie write, allowed origin, cross-site",
       Credential::kCookie,
       {"POST", "/api/v1/token/count", with(app, {"Sec-Fetch-Site", "cross-site"}), "{}"},
       403,
       allowed},
      {"cookie write, same-site, other origin",
       Credential::kCookie,
       {"POST", "/api/v1/token/count", {{"Sec-Fetch-Site", "same-site"}}, "{}"},
       403,
       ""},
      {"no origin headers",
       Credential::kCookie,
       {"POST", "/api/v1/token/count", {}, "{}"},
       200,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.request.target);
    HttpResponse r = Send(s, admin, c.cred, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allow_origin);
  }

  // A refused origin creates nothing, whatever the credential.
  for (Credential cred : {Credential::kCookie, Credential::kToken}) {
    // The names "listed-c" and "listed-t" differ, so a user created under one credential cannot be
    // taken for the other's.
    const std::string user = std::string("listed-") + (cred == Credential::kToken ? "t" : "c");
    HttpResponse r = Send(
        s, admin, cred,
        {"GET", "/users/api/user/create?userid=" + user + "&email=" + user + "@e.org", evil, ""});
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(UserExists(s, admin, user));
  }
}

// On a server with a list, an OPTIONS request that has both Origin and
// Access-Control-Request-Method is answered as a preflight: 204 for a listed origin, 403 for
// another. If one of the two is missing, or the server has no list, the answer is 404.
TEST_F(CrossSite, PreflightRequests) {
  struct Case {
    std::string name;
    const ServerProcess* server;
    std::string target;
    Headers headers;
    int status;
  };
  const Headers preflight = {{"Origin", "https://app.example"},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "content-type"}};
  const Case cases[] = {
      {"v1", listed_, "/api/v1/user/create", preflight, 204},
      {"old group", listed_, "/users/api/user/create", preflight, 204},
      {"v2", listed_, "/api/v2/user", preflight, 204},
      {"old solver group", listed_, "/api/submit", preflight, 204},
      {"other origin",
       listed_,
       "/api/v1/user/create",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       403},
      {"no preflight", listed_, "/api/v1/user/create", {{"Origin", "https://app.example"}}, 404},
      {"no origin", listed_, "/api/v1/version", {}, 404},
      {"no list", open_, "/api/v1/user/create", preflight, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent directly and without a credential, because browsers send preflights without cookies.
    // The answer must therefore not depend on a log-in.
    HttpResponse r = c.server->Send({"OPTIONS", c.target, c.headers, ""});
    EXPECT_EQ(r.status, c.status);
    // The CORS headers are checked only on accepted preflights; for the other rows the status is
    // the whole expectation.
    if (c.status != 204) continue;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "PUT, POST, GET");
    EXPECT_THAT(r.Header("Access-Control-Allow-Headers"), testing::HasSubstr("Content-Type"));
    // A page on an allowed origin can send this custom header only if the preflight answer lists
    // it; otherwise the browser drops the request.
    EXPECT_THAT(r.Header("Access-Control-Allow-Headers"),
                testing::HasSubstr("X-Zelvik-Access-Token"));
    // In seconds, so a browser may reuse the answer for up to 12 hours.
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "43200");
  }
}

// ---- log-in back-off ----

// A server that takes the client address from X-Forwarded-For, so that each case can be a
// client of its own.
class LoginBackOff : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess({"--unsafe", "--enable-user-api", "Http.TrustedProxies=127.0.0.1"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpResponse Login(const std::string& address, const std::string& user,
                            const std::string& password) {
    return server_->Send({"POST",
                          "/api/v1/login",
                          {{"X-Forwarded-For", address}},
                          json{{"Username", user}, {"Password", password}}.dump()});
  }
  static void MakeUser(const std::string& name, const std::string& password) {
    std::string admin =
        LoginCookie(*server_, "admin", AdminPassword(), {{"X-Forwarded-For", "192.0.2.1"}});
    ASSERT_FALSE(admin.empty()) << server_->Output();
    HttpResponse r = server_->Send({"POST",
                                    "/api/v1/user/create",
                                    {{"Cookie", admin}},
                                    json{{"Userid", name},
                                         {"Email", name + "@example.org"},
                                         {"Password", password},
                                         {"Permissions", {"login", "use-api"}}}
                                        .dump()});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Sleeps past the Retry-After of a refused answer.
  static void WaitOut(const HttpResponse& refused) {
    // The extra 100 ms avoids arriving right at the end of the window: a Retry-After of "1" sleeps
    // for 1.1 seconds. stoi throws if the header is missing, so pass only an answer that carries
    // it.
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(refused.Header("Retry-After"))) +
                                std::chrono::milliseconds(100));
  }

  static ServerProcess* server_;
};
ServerProcess* LoginBackOff::server_ = nullptr;

TEST_F(LoginBackOff, AnAccountWaitsAfterFailuresWhateverTheAddress) {
  MakeUser("alice", "alice pw");
  // The first five wrong passwords are answered normally; it is the sixth attempt that meets the
  // back-off.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("10.0.0.1", "alice", "wrong").status, 401) << i;

  HttpResponse refused = Login("10.0.0.1", "alice", "wrong");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  // The right password is not even looked at, from here or elsewhere.
  EXPECT_EQ(Login("10.0.0.1", "alice", "alice pw").status, 429);
  // This address has no failures of its own, so the refusal can come only from the account's
  // count.
  EXPECT_EQ(Login("10.0.0.2", "alice", "alice pw").status, 429);
  EXPECT_TRUE(Login("10.0.0.2", "alice", "alice pw").Header("Set-Cookie").empty());

  // After the window one more guess, and a window twice as long.
  WaitOut(refused);
  // A 401 instead of a 429 shows that the window has passed and the password was checked again.
  // The address is new, so that only the account's history matters.
  EXPECT_EQ(Login("10.0.0.3", "alice", "wrong").status, 401);
  // One failure after the window is enough to close it again, without another five, so even the
  // right password is refused here.
  refused = Login("10.0.0.3", "alice", "alice pw");
  EXPECT_EQ(refused.status, 429);
  // Up from 1 second to 2, and the attempts refused in between did not lengthen it further.
  EXPECT_EQ(refused.Header("Retry-After"), "2");

  WaitOut(refused);
  HttpResponse ok = Login("10.0.0.4", "alice", "alice pw");
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.Header("Set-Cookie").empty());
  // The log-in started the account's count over.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("10.0.0.5", "alice", "wrong").status, 401) << i;
  // Five more failures were allowed before this refusal. Had the earlier count survived the
  // log-in, a 429 would have come sooner. The fresh address keeps its own count out of the result.
  EXPECT_EQ(Login("10.0.0.5", "alice", "wrong").status, 429);
}

TEST_F(LoginBackOff, AnAddressWaitsAfterFailuresAcrossAccounts) {
  MakeUser("bob", "bob pw");
  // Unknown accounts count as failures just like wrong passwords.
  for (const char* user : {"bob", "nobody", "carol", "dave", "erin"}) {
    EXPECT_EQ(Login("10.0.1.1", user, "guess").status, 401) << user;
  }
  HttpResponse refused = Login("10.0.1.1", "bob", "bob pw");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  // This name has not been tried before, so the refusal is due to the address alone.
  EXPECT_EQ(Login("10.0.1.1", "frank", "guess").status, 429);
  // The right password works from another address, which shows that one failed guess did not hold
  // up the account.
  EXPECT_EQ(Login("10.0.1.2", "bob", "bob pw").status, 200);

  // Bodies that are no log-in at all are no failed log-in either.
  for (int i = 0; i < 10; ++i) {
    // The user name is a number and there is no password, so the body is rejected with 400. Ten
    // such requests are twice the number of failures that would start a back-off.
    HttpResponse bad = server_->Send(
        {"POST", "/api/v1/login", {{"X-Forwarded-For", "10.0.1.3"}}, "{\"Username\": 5}"});
    EXPECT_EQ(bad.status, 400);
  }
  // Would be 429 if the malformed bodies had been counted against this address.
  EXPECT_EQ(Login("10.0.1.3", "bob", "bob pw").status, 200);
}

// ---- password checks at once ----

// The peak resident memory of a process (VmHWM of /proc/<pid>/status), in KiB.
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A burst of failed log-ins, each a password check of 32 MiB, from one address or posing as
// many behind a trusted proxy: the checks beyond the bound are refused with 503 and a
// Retry-After, every request is answered, and the server's memory grows by a few checks at
// most, not by one check per request.
TEST(PasswordCheckBound, ABurstOfLogInsKeepsMemoryBounded) {
  constexpr int kBurst = 48;
  constexpr long kCheckKiB = 32 * 1024;
  // Two checks at a time, plus room for the sanitizer's quarantine of freed blocks (256 MiB),
  // far below the burst's kBurst checks.
  constexpr long kBoundKiB = 2 * kCheckKiB + 320 * 1024;
  static_assert(kBoundKiB < kBurst * kCheckKiB / 2);
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool forwarded;  // each request names a client address of its own
  } cases[] = {
      {"one address", {}, false},
      {"addresses named by a trusted proxy", {"Http.TrustedProxies=127.0.0.1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--unsafe", "--enable-user-api", "Http.MaxPasswordChecks=2",
                                        "Http.PasswordCheckWait=0s"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ServerProcess server(options);
    // The first check of the process, so that the peak before the burst holds one already.
    ASSERT_TRUE(LoginCookie(server, "admin", "wrong").empty());
    const long before = PeakResidentKiB(server.pid());
    ASSERT_GT(before, 0);

    std::vector<HttpResponse> answers(kBurst);
    std::vector<std::thread> clients;
    for (int i = 0; i < kBurst; ++i) {
      clients.emplace_back([&, i] {
        Headers headers;
        if (c.forwarded) headers.push_back({"X-Forwarded-For", "198.51.100." + std::to_string(i)});
        answers[i] = server.Send(
            {"POST", "/api/v1/login", headers,
             json{{"Username", "guess" + std::to_string(i)}, {"Password", "guess"}}.dump()});
      });
    }
    for (std::thread& t : clients) t.join();

    int refused = 0;
    for (const HttpResponse& r : answers) {
      if (r.status == 503) {
        ++refused;
        EXPECT_EQ(r.Header("Retry-After"), "1");
      } else if (r.status == 429) {  // the address backs off once its failures are counted
        EXPECT_FALSE(c.forwarded);
        EXPECT_FALSE(r.Header("Retry-After").empty());
      } else {
        EXPECT_EQ(r.status, 401);
      }
      EXPECT_TRUE(r.Header("Set-Cookie").empty());
    }
    EXPECT_GT(refused, 0);
    const long after = PeakResidentKiB(server.pid());
    EXPECT_LT(after - before, kBoundKiB)
        << "peak " << before << " KiB before, " << after << " KiB after";
    EXPECT_EQ(server.Send({"GET", "/api/v1/version", {}, ""}).status, 200) << server.Output();
  }
}

// ---- the administrator's password set from a shell ----

// `echo PASSWORD | orvane reset-admin` on the database of a running server: the next log-in
// takes the new password and refuses the old one.
TEST(ResetAdmin, APipedPasswordIsTheOneThatLogsIn) {
  // A server of its own, because the test replaces the administrator's password, which the shared
  // servers' fixtures still need.
  ServerProcess server({"--unsafe", "--enable-user-api"});
  // The command works on the server's database file while the server keeps running. The input ends
  // in a newline, which is not part of the password used below.
  RunResult reset =
      RunProgram({ORVANE_BIN, "-c", "-", "-M", "/nonexistent", "Database.Driver=sqlite",
                  "Database.Sqlite.Path=" + server.db_path(), "reset-admin"},
                 {}, "new admin pw\n");
  ASSERT_EQ(reset.status, 0) << reset.err;
  // There is no restart in between, so the running server has to notice the change in its
  // database.
  EXPECT_FALSE(LoginCookie(server, "admin", "new admin pw").empty()) << server.Output();
  // An empty cookie is the wanted result here: the old password must stop working, not merely be
  // joined by the new one.
  EXPECT_TRUE(LoginCookie(server, "admin", AdminPassword()).empty());
}

}  // namespace
}  // namespace orvane::e2e
