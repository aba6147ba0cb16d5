// The user API over real sockets on every database engine: an administrator and ordinary users
// with tokens of different permission masks manage users, tokens and jobs, and read the table
// endpoint. One server per engine is shared by the cases; each case makes its own users.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "problems.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using json = nlohmann::json;
using testing::HasSubstr;

// Read once during static initialization, before the first test runs. The Jobs case later compares
// the downloaded problem and the reported Filesize with these same bytes.
const std::string kAfiro = TestData("netlib/afiro.mps");
constexpr const char* kMps = "application/x-zelvik-mps";

// Credentials a request carries: a session cookie or an access token (or none).
struct Who {
  // The "name=value" part of Set-Cookie, sent back unchanged in a Cookie header. Empty means no
  // session, which is also how a failed log-in shows.
  std::string cookie;
  // The secret from a token/create reply, sent as X-Zelvik-Access-Token. If both fields are set,
  // Call sends both headers.
  std::string token;
};

// Runs a case against the server of its engine parameter. The helpers build on each other: Login
// and MakeToken yield a Who, Call turns a Who into request headers, and Post, PostOK, Submit and
// Info go through Call. Because servers outlive a case, users and jobs of earlier cases are still
// there, so cases compare totals with a count taken beforehand or look at their own users'
// records.
class Views : public testing::TestWithParam<Engine> {
 protected:
  // Starts the engine's server on first use and logs the administrator in anew for the case. Both
  // the skip and a fatal failure here keep the test body from running, so a body can rely on
  // server_ and admin_ being set.
  void SetUp() override {
    if (!EngineAvailable(GetParam())) GTEST_SKIP() << "test database server variables not set";
    // A reference into the map: operator[] adds an empty pointer for a new engine, and assigning
    // through slot is what keeps the server for later cases.
    auto& slot = servers_[GetParam()];
    if (!slot) {
      // The old routes, the problem download and the two-hour token limit are all relied on by the
      // cases below. Changing the limit also means changing the 7200 seconds expected in Tokens.
      slot = std::make_unique<ServerProcess>(
          std::vector<std::string>{"--unsafe", "--enable-user-api", "API.EnableV0API=true",
                                   "API.EnableGetProblem=true", "Tasks.NumWorkers=2",
                                   "API.AccessTokenMaxExpiry=2h"},
          GetParam());
    }
    server_ = slot.get();
    admin_ = Login("admin", AdminPassword());
    ASSERT_FALSE(admin_.cookie.empty()) << server_->Output();
  }
  // Stops the servers after the last case of the suite, while the test program is still running
  // normally, rather than leaving them to the destruction of statics at exit.
  static void TearDownTestSuite() { servers_.clear(); }

  // Sends one request to the current server. An empty Who, written {} at the call, adds no
  // credentials and makes the request anonymous. The headers are taken by value so the credentials
  // can be appended without touching the caller's list.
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
  // A JSON reply; fails the test for another status.
  json PostOK(const std::string& target, const Who& who, const json& body) {
    HttpResponse r = Post(target, who, body);
    EXPECT_EQ(r.status, 200) << target << " " << body.dump();
    // A null value stands in for a failed reply, since parsing an error body could throw.
    // Subscripting the null yields null again and its size is 0, so the caller's checks fail
    // normally.
    return r.status == 200 ? json::parse(r.body) : json();
  }

  // Returns a Who with just the cookie set. A refused log-in does not fail the test: the cookie
  // stays empty, and cases check for that to show that a password or a user no longer works.
  Who Login(const std::string& user, const std::string& password) {
    HttpResponse r = Post("/api/v1/login", {}, {{"Username", user}, {"Password", password}});
    std::string set = r.Header("Set-Cookie");
    // Keeps what stands before the first ';', dropping attributes such as Path. Without a ';' find
    // gives npos and substr takes the whole header.
    return {r.status == 200 ? set.substr(0, set.find(';')) : "", ""};
  }

  // A user unique to this test and engine, with a session; name "<test>-<suffix>".
  std::string Name(const std::string& suffix) {
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    // The running test's name has the form "Case/Engine". Cutting at '/' or after 12 characters
    // turns "Tokens/..." into "Tokens-w" and "UserAdministration/..." into "UserAdminist-w". The
    // engine is not part of the result; engines are kept apart by their separate servers. Two
    // cases sharing their first 12 characters would collide on equal suffixes, as a taken name is
    // refused.
    return test.substr(0, std::min<size_t>(12, test.find('/'))) + "-" + suffix;
  }
  // Creates the user as administrator, then logs in as that user. Cases rebuild the password
  // ("pw-" and the name) and the e-mail address (the name at example.org) from Name(suffix), so
  // those patterns must stay as they are. Without the "login" word in permissions the returned
  // session would be empty.
  Who MakeUser(const std::string& suffix, const json& permissions) {
    const std::string name = Name(suffix);
    PostOK("/api/v1/user/create", admin_,
           {{"Userid", name},
            {"Email", name + "@example.org"},
            {"Password", "pw-" + name},
            {"Permissions", permissions}});
    return Login(name, "pw-" + name);
  }
  // Returns the secret, which the create reply carries under "Name". The 3600 seconds stay below
  // the server's two-hour limit, so the lifetime is not cut.
  std::string MakeToken(const Who& who, const json& permissions) {
    json t = PostOK("/api/v1/token/create", who, {{"Expires", 3600}, {"Permissions", permissions}});
    return t.value("Name", "");
  }
  // Returns the reply body, which is the job's code: the value that later requests pass as token.
  std::string Submit(const Who& who, const std::string& body, const std::string& type) {
    HttpResponse r = Call("POST", "/api/v1/submit", who, body, {{"Content-Type", type}});
    EXPECT_EQ(r.status, 200) << server_->Output();
    return r.body;
  }
  // Gives the job's information, or the bare HTTP status as a JSON number when the job is not
  // visible, so that a case can compare with json(404). Subscripting such a number throws, so use
  // Info(...)["..."] where the job is expected to exist.
  json Info(const Who& who, const std::string& code) {
    HttpResponse r = Post("/api/v1/job/info", who, {{"Token", code}});
    return r.status == 200 ? json::parse(r.body) : json(r.status);
  }

  // One server per engine, filled by SetUp and emptied by TearDownTestSuite. It is static because
  // the framework makes a new fixture object for each test.
  static std::map<Engine, std::unique_ptr<ServerProcess>> servers_;
  // Not owned; points into servers_ and is set again by each SetUp.
  ServerProcess* server_ = nullptr;
  Who admin_;
};
std::map<Engine, std::unique_ptr<ServerProcess>> Views::servers_;

// An ordinary user with everything the cases need except "admin". DataEndpoint checks the numeric
// mask that results from this list, so adding a word here changes the sum expected there.
const json kWorker = json::array({"login", "submit", "use-api", "use-tokens", "create-tokens"});

TEST_P(Views, WhoAmIStatsAndLogout) {
  Who w = MakeUser("w", kWorker);
  HttpResponse me = Call("GET", "/api/v1/whoami", w);
  ASSERT_EQ(me.status, 200);
  // Compares the text, not parsed JSON, so key order and the absence of blanks are part of the
  // check. "enabled" is true although kWorker does not name it, and "Name" is empty because
  // MakeUser sends none.
  EXPECT_EQ(me.body, "{\"Disabled\":false,\"Email\":\"" + Name("w") +
                         "@example.org\",\"Loggedin\":true,\"Name\":\"\",\"Permissions\":{"
                         "\"admin\":false,\"create-tokens\":true,\"enabled\":true,\"login\":true,"
                         "\"submit\":true,\"use-api\":true,\"use-tokens\":true},\"Userid\":\"" +
                         Name("w") + "\"}");
  json stats = json::parse(Call("GET", "/api/v1/stats", w).body);
  EXPECT_TRUE(stats["cpu-use-pct"].is_number_integer());
  EXPECT_TRUE(stats["mem-use-kb"].is_number_integer());
  EXPECT_TRUE(stats["queue-length"].is_number_integer());
  EXPECT_TRUE(stats["running-jobs"].is_number_integer());
  EXPECT_EQ(Call("GET", "/users/api/whoami", w).status, 200);

  EXPECT_EQ(Call("GET", "/api/v1/logout", w).status, 204);
  // The same cookie is sent again: logging out has to end the session on the server, not just
  // clear the cookie at the client.
  EXPECT_EQ(Call("GET", "/api/v1/whoami", w).status, 401);
  // Without a session cookie (by token) logout still answers 204.
  Who again = Login(Name("w"), "pw-" + Name("w"));
  Who by_token{"", MakeToken(again, json::array({"use-api"}))};
  EXPECT_EQ(Call("GET", "/api/v1/logout", by_token).status, 204);
  // The token and this session belong to the same user, so a logout by token must leave the user's
  // sessions alone.
  EXPECT_EQ(Call("GET", "/api/v1/whoami", again).status, 200);
}

TEST_P(Views, UserAdministration) {
  json count = PostOK("/api/v1/user/list", admin_, json::object());
  // The baseline for the counts below. Users made by earlier cases on this server are included, so
  // a fixed number would depend on which cases ran before.
  const size_t before = count.size();
  EXPECT_EQ(json::parse(Call("GET", "/api/v1/user/count", admin_).body)["Count"], before);

  // A permission list may mix words and [word, boolean] pairs.
  Who w = MakeUser("w", json::array({"login", "use-api", "submit", json::array({"admin", false})}));
  json me = json::parse(Call("GET", "/api/v1/whoami", w).body);
  EXPECT_EQ(me["Permissions"]["submit"], true);
  EXPECT_EQ(me["Permissions"]["admin"], false);

  // Refused requests create nothing.
  struct Refusal {
    // Raw text rather than json, because some entries are not JSON at all.
    std::string body;
    int status;
  };
  const Refusal refusals[] = {
      {R"({"Userid":"x1","Permissions":[42]})", 406},
      {R"({"Userid":"x2","Permissions":[["admin"]]})", 406},
      {"{\"Userid\":\"" + Name("w") + "\",\"Email\":\"other@example.org\"}", 406},  // taken
      {"{\"Userid\":\"x3\",\"Email\":\"" + Name("w") + "@example.org\"}", 406},     // taken
      {R"({"Userid":5})", 400},
      // User names nobody could type at a log-in prompt.
      {R"({"Userid":""})", 406},
      {R"({"Userid":"   "})", 406},
      {R"({"Userid":"tab\there"})", 406},
      {R"({"Userid":"new\nline"})", 406},
      {R"({"Userid":"del\u007f"})", 406},
      {"{\"Userid\":\"" + std::string(129, 'n') + "\"}", 406},
      {R"(not json)", 400},
      {"", 400},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(Call("POST", "/api/v1/user/create", admin_, r.body).status, r.status) << r.body;
  }
  // One more than before: the user "w". A refused request that had still left a record would show
  // up here.
  EXPECT_EQ(PostOK("/api/v1/user/list", admin_, json::object()).size(), before + 1);
  // Only administrators administer users.
  EXPECT_EQ(Post("/api/v1/user/create", w, {{"Userid", "x4"}}).status, 401);
  EXPECT_EQ(Post("/api/v1/user/list", w, json::object()).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/user/count", w).status, 401);

  // The list: paging and order, internal users only on request.
  json page = PostOK("/api/v1/user/list", admin_,
                     {{"First", 0}, {"Count", 1}, {"OrderBy", "userid"}, {"OrderAscending", true}});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["Loggedin"], false);
  // "enabled" belongs to the whoami reply, whose exact text is checked in WhoAmIStatsAndLogout;
  // the list leaves it out.
  EXPECT_FALSE(page[0]["Permissions"].contains("enabled"));
  json all = PostOK("/api/v1/user/list", admin_, {{"IncludeInternal", true}});
  EXPECT_EQ(all.size(), before + 2);  // and "<anon>"

  // The old GET form: permission words in a comma list.
  HttpResponse q = Call("GET",
                        "/users/api/user/create?userid=" + Name("q") + "&email=" + Name("q") +
                            "@e.org&password=p&permissions=login,use-api",
                        admin_);
  ASSERT_EQ(q.status, 200);
  EXPECT_EQ(json::parse(q.body)["Permissions"]["use-api"], true);
  // "submit" was not in the comma list. Words not named come back as false rather than being left
  // out of the reply.
  EXPECT_EQ(json::parse(q.body)["Permissions"]["submit"], false);
  // A word with blanks around it is no permission word.
  HttpResponse blanks = Call("GET",
                             "/users/api/user/create?userid=" + Name("b") + "&email=" + Name("b") +
                                 "@e.org&password=p&permissions=login,%20submit,use-api%20",
                             admin_);
  // The list decodes to "login", " submit" and "use-api ". The request still succeeds; the two
  // words with blanks are passed over and just "login" is granted.
  ASSERT_EQ(blanks.status, 200);
  EXPECT_EQ(json::parse(blanks.body)["Permissions"]["login"], true);
  EXPECT_EQ(json::parse(blanks.body)["Permissions"]["submit"], false);
  EXPECT_EQ(json::parse(blanks.body)["Permissions"]["use-api"], false);

  // Disabling (user/delete) stops log-ins and token use; an administrator cannot disable itself.
  Who v = MakeUser("v", kWorker);
  Who v_token{"", MakeToken(v, json::array({"use-api"}))};
  // The session and the token were both made before this call, so the checks that follow show that
  // disabling reaches existing credentials as well as new log-ins.
  EXPECT_EQ(Post("/api/v1/user/delete", admin_, {{"Userid", Name("v")}}).status, 204);
  EXPECT_EQ(Call("GET", "/api/v1/whoami", v).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/whoami", v_token).status, 401);
  EXPECT_TRUE(Login(Name("v"), "pw-" + Name("v")).cookie.empty());
  EXPECT_EQ(Post("/api/v1/user/delete", admin_, {{"Userid", "admin"}}).status, 204);
  // For an administrator a request that names nobody means itself. Both this call and the one
  // naming "admin" answer 204 without effect, which the whoami after them confirms.
  EXPECT_EQ(Post("/api/v1/user/delete", admin_, json::object()).status, 204);
  EXPECT_EQ(Call("GET", "/api/v1/whoami", admin_).status, 200);
  EXPECT_EQ(Post("/api/v1/user/delete", admin_, {{"Userid", "nobody-here"}}).status, 404);
  EXPECT_EQ(Call("GET", "/users/api/user/delete", admin_).status, 406);

  // Re-enabled by the administrator through the old form ("enable" in any case).
  EXPECT_EQ(
      Call("GET", "/users/api/user/update?userid=" + Name("v") + "&enable=YES", admin_).status,
      200);
  EXPECT_FALSE(Login(Name("v"), "pw-" + Name("v")).cookie.empty());
  json off = json::parse(
      Call("GET", "/users/api/user/update?userid=" + Name("v") + "&enable=OFF", admin_).body);
  EXPECT_EQ(off["Disabled"], true);
  json same = json::parse(
      Call("GET", "/users/api/user/update?userid=" + Name("v") + "&enable=maybe", admin_).body);
  // An unknown word leaves the flag as it was. The call before switched the user off, so Disabled
  // is still true here.
  EXPECT_EQ(same["Disabled"], true);
}

TEST_P(Views, UpdatesAndPasswordChanges) {
  Who w = MakeUser("w", kWorker);
  const std::string name = Name("w");
  // A user may change its own name and e-mail, but not its rights.
  json me = PostOK("/api/v1/user/update", w,
                   {{"Userid", name}, {"Name", "Walter"}, {"Permissions", {"admin"}}});
  EXPECT_EQ(me["Name"], "Walter");
  // The forbidden part is dropped without an error: the request answers 200, the name changes and
  // the right does not.
  EXPECT_EQ(me["Permissions"]["admin"], false);
  HttpResponse old_form =
      Call("GET", "/users/api/user/update?userid=" + name + "&permissions-on=admin&name=W2", w);
  EXPECT_EQ(json::parse(old_form.body)["Permissions"]["admin"], false);
  EXPECT_EQ(json::parse(old_form.body)["Name"], "W2");

  struct Case {
    std::string what;
    Who who;
    json body;
    int status;
  };
  Who other = MakeUser("o", kWorker);
  // Naming nobody means different things: for an administrator it is itself, so the password case
  // fails on the missing old password with 401, while an ordinary user gets 404. Naming another
  // user also gives an ordinary user 404, the same answer an administrator gets for a user that
  // does not exist.
  const Case cases[] = {
      {"non-admin names nobody", w, {{"Name", "x"}}, 404},
      {"non-admin names another user", w, {{"Userid", Name("o")}, {"Name", "x"}}, 404},
      {"own password without old one", w, {{"Userid", name}, {"Password", "new"}}, 401},
      {"own password with a wrong old one",
       w,
       {{"Userid", name}, {"Password", "new"}, {"Oldpassword", "wrong"}},
       401},
      {"admin's own password without old one", admin_, {{"Password", "new"}}, 401},
      {"admin names a missing user", admin_, {{"Userid", "nobody-here"}}, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/api/v1/user/update", c.who, c.body).status, c.status) << c.what;
  }
  // Valid JSON, but an array where an object is needed.
  EXPECT_EQ(Call("POST", "/api/v1/user/update", w, "[1]").status, 400);
  // Nothing of the refused requests reached the records.
  EXPECT_EQ(json::parse(Call("GET", "/api/v1/whoami", other).body)["Name"], "");
  // Two of the cases tried to set the password to "new"; the first password must still open a
  // session.
  EXPECT_FALSE(Login(name, "pw-" + name).cookie.empty());

  // An administrator cannot take its own administrator right away.
  json admin = PostOK("/api/v1/user/update", admin_,
                      {{"Permissions", json::array({json::array({"admin", false})})}});
  // The request answers 200, but the right stays. Without this rule the shared server would have
  // no administrator for the cases that follow.
  EXPECT_EQ(admin["Permissions"]["admin"], true);
  // ...but may change another user's rights without any password.
  json granted = PostOK(
      "/api/v1/user/update", admin_,
      {{"Userid", Name("o")}, {"Permissions", json::array({json::array({"submit", false})})}});
  EXPECT_EQ(granted["Permissions"]["submit"], false);

  // A password change ends every session of the target.
  Who second = Login(name, "pw-" + name);
  // Sent with the session w, which the change itself ends. The session "second" was opened just
  // before so that the check covers one that did not make the request.
  PostOK("/api/v1/user/update", w,
         {{"Userid", name}, {"Password", "fresh"}, {"Oldpassword", "pw-" + name}});
  EXPECT_EQ(Call("GET", "/api/v1/whoami", w).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/whoami", second).status, 401);
  EXPECT_TRUE(Login(name, "pw-" + name).cookie.empty());
  Who third = Login(name, "fresh");
  EXPECT_EQ(Call("GET", "/api/v1/whoami", third).status, 200);
  // Also when an administrator sets it.
  PostOK("/api/v1/user/update", admin_, {{"Userid", name}, {"Password", "by-admin"}});
  // "third" was opened with the password "fresh", and the administrator's request needed no
  // Oldpassword to replace it.
  EXPECT_EQ(Call("GET", "/api/v1/whoami", third).status, 401);
}

TEST_P(Views, Tokens) {
  Who w = MakeUser("w", kWorker);
  Who p = MakeUser("p", json::array({"login", "use-api", "use-tokens"}));  // cannot create
  const std::string wn = Name("w");

  json created = PostOK("/api/v1/token/create", w,
                        {{"Expires", 100000000},
                         {"Description", "ci"},
                         {"Owner", "admin"},  // ignored for non-administrators
                         {"Permissions", {"create-tokens"}}});
  EXPECT_EQ(created["Owner"], wn);
  // An exact comparison, so extra keys such as "login" would fail it. The request named just
  // create-tokens, yet use-api and use-tokens are granted too, while submit stays false although
  // the owner has it.
  EXPECT_EQ(created["Permissions"], json({{"admin", false},
                                          {"submit", false},
                                          {"create-tokens", true},
                                          {"use-api", true},
                                          {"use-tokens", true}}));
  const std::string secret = created["Name"];
  // Call leaves out the header for an empty token. With an empty secret the 401 checks below would
  // pass for an anonymous request and say nothing about the mask.
  ASSERT_FALSE(secret.empty());
  // Expires is in seconds since the epoch, so the current time is taken in the same unit. The
  // tolerance of 60 seconds covers the time between the server's reading of the clock and this
  // one.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Capped at the maximum lifetime (2 hours here); 0 asks for the maximum too.
  EXPECT_NEAR(created["Expires"].get<int64_t>(), now + 7200, 60);
  json zero = PostOK("/api/v1/token/create", w, {{"Expires", 0}});
  EXPECT_NEAR(zero["Expires"].get<int64_t>(), now + 7200, 60);

  // The token acts with the owner's rights narrowed by its mask.
  Who by_token{"", secret};
  json as_token = json::parse(Call("GET", "/api/v1/whoami", by_token).body);
  // The owner can submit, so a false here comes from the token's mask alone.
  EXPECT_EQ(as_token["Permissions"]["submit"], false);
  EXPECT_EQ(as_token["Permissions"]["use-api"], true);
  // Submitting needs the submit right, in the old group as in the current one.
  for (const char* path : {"/api/v1/submit", "/api/submit", "/api/submit+solve"}) {
    EXPECT_EQ(Call("POST", path, by_token, kAfiro, {{"Content-Type", kMps}}).status, 401) << path;
  }
  // The reverse of by_token: it may submit but not use the API. The two checks that follow show
  // that neither right brings the other with it.
  Who no_api{"", MakeToken(w, json::array({"submit"}))};
  EXPECT_EQ(Call("GET", "/api/v1/whoami", no_api).status, 401);
  EXPECT_EQ(Call("POST", "/api/v1/submit", no_api, kAfiro, {{"Content-Type", kMps}}).status, 200);

  // Rights the owner lacks are not the token's either, in the reply and in the list.
  json beyond = PostOK("/api/v1/token/create", w, {{"Permissions", {"admin", "use-api"}}});
  EXPECT_EQ(beyond["Permissions"]["admin"], false);
  EXPECT_EQ(beyond["Permissions"]["use-api"], true);
  for (const json& t : PostOK("/api/v1/token/list", w, json::object())) {
    // The list holds w's other tokens as well; the serial number picks out the one made above.
    if (t["Serial"] == beyond["Serial"]) {
      EXPECT_EQ(t["Permissions"]["admin"], false);
    }
  }
  // Removed so that w is left with three tokens (created, zero and no_api), the number the counts
  // below expect.
  EXPECT_EQ(Post("/api/v1/token/delete", w, {{"Serials", {beyond["Serial"]}}}).status, 204);

  // Refusals.
  EXPECT_EQ(Post("/api/v1/token/create", p, {{"Expires", 60}}).status, 401);
  EXPECT_EQ(Post("/api/v1/token/create", w, {{"Expires", "soon"}}).status, 400);
  // A missing owner is a bad request here (400), whereas user/update and user/delete answer 404
  // for a missing user.
  EXPECT_EQ(Post("/api/v1/token/create", admin_, {{"Owner", "nobody-here"}}).status, 400);
  EXPECT_EQ(Call("GET", "/users/api/token/create", w).status, 406);
  EXPECT_EQ(Call("GET", "/users/api/token/create?expires=-5", w).status, 400);
  EXPECT_EQ(Call("GET", "/users/api/token/delete?token-serial=x", w).status, 400);
  EXPECT_EQ(Call("GET", "/users/api/token/delete", w).status, 400);

  // An administrator may make tokens for others, or for itself when it names nobody.
  json for_p = PostOK("/api/v1/token/create", admin_, {{"Owner", Name("p")}, {"Expires", 60}});
  EXPECT_EQ(for_p["Owner"], Name("p"));
  EXPECT_EQ(PostOK("/api/v1/token/create", admin_, {{"Expires", 60}})["Owner"], "admin");

  // Counting and listing: own tokens only, secrets never shown.
  EXPECT_EQ(PostOK("/api/v1/token/count", w, json::object())["Count"], 3);
  EXPECT_EQ(PostOK("/api/v1/token/count", w, {{"Owner", wn}})["Count"], 3);
  EXPECT_EQ(Post("/api/v1/token/count", w, {{"Owner", Name("p")}}).status, 401);
  EXPECT_EQ(PostOK("/api/v1/token/count", admin_, {{"Owner", Name("p")}})["Count"], 1);
  EXPECT_EQ(json::parse(Call("GET", "/users/api/token/count", p).body)["Count"], 1);
  // The foreign Owner is ignored and w gets its own three tokens, while token/count answers 401
  // for the same Owner.
  json list = PostOK("/api/v1/token/list", w, {{"Owner", Name("p")}, {"OrderBy", "id"}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_THAT(list.dump(), testing::Not(HasSubstr(secret)));
  for (const auto& t : list) {
    EXPECT_EQ(t["Name"], "");
    EXPECT_EQ(t["Owner"], wn);
    // The create reply does contain "use-tokens"; the list leaves it out.
    EXPECT_FALSE(t["Permissions"].contains("use-tokens"));
  }
  json page =
      json::parse(Call("GET", "/users/api/token/list?first=1&count=1&orderby=id&asc=YES", w).body);
  ASSERT_EQ(page.size(), 1u);
  // Skipping one of three and taking one gives the middle entry whether the order is ascending or
  // descending, so this checks paging and not direction.
  EXPECT_EQ(page[0]["Serial"], list[1]["Serial"]);  // the middle one either way round
  EXPECT_EQ(PostOK("/api/v1/token/list", admin_, {{"Owner", Name("p")}}).size(), 1u);

  // Deleting: another user's token number is passed over; one's own token stops working.
  const uint64_t p_serial = for_p["Serial"];
  // A foreign serial number is answered with 204 like a successful deletion; that p's token
  // survived shows only in the count on the next line.
  EXPECT_EQ(Post("/api/v1/token/delete", w, {{"Serial", p_serial}}).status, 204);
  EXPECT_EQ(PostOK("/api/v1/token/count", p, json::object())["Count"], 1);
  EXPECT_EQ(Post("/api/v1/token/invalidate", w, {{"Serials", {created["Serial"], zero["Serial"]}}})
                .status,
            204);
  EXPECT_EQ(Call("GET", "/api/v1/whoami", by_token).status, 401);
  // Of the three tokens, created and zero are gone and no_api remains.
  EXPECT_EQ(PostOK("/api/v1/token/count", w, json::object())["Count"], 1);
  EXPECT_EQ(Post("/api/v1/token/delete", w, {{"Serial", -1}}).status, 400);
  EXPECT_EQ(Call("GET", "/users/api/token/delete?token-serial=" + std::to_string(p_serial), admin_)
                .status,
            204);
  EXPECT_EQ(PostOK("/api/v1/token/count", p, json::object())["Count"], 0);
}

TEST_P(Views, Jobs) {
  Who a = MakeUser("a", kWorker);
  Who b = MakeUser("b", kWorker);
  // Submitting with a token makes the job its owner's: both jobs sent this way are counted for a
  // below.
  Who a_tok{"", MakeToken(a, json::array({"submit", "use-api"}))};
  const std::string a1 = Submit(a_tok, kAfiro, kMps);
  // Accepted, because the problem is not read at submission. The job is never solved here, which
  // keeps it in the "Submitted" state for the checks below.
  const std::string a2 = Submit(a_tok, "garbage", kMps);
  const std::string b1 = Submit(b, kAfiro, kMps);
  // Sent without credentials: the job's code is enough to solve it. This route answers when the
  // solve is over, so a1 is finished from here on.
  ASSERT_EQ(Call("GET", "/api/v1/solve?token=" + a1, {}).status, 200);

  // Counting and listing: own jobs; an administrator every job unless it names an owner.
  EXPECT_EQ(PostOK("/api/v1/job/count", a, json::object())["Count"], 2);
  // The foreign Owner is ignored and a's own two jobs are counted; token/count refuses the same
  // kind of request with 401.
  EXPECT_EQ(PostOK("/api/v1/job/count", a, {{"Owner", Name("b")}})["Count"], 2);
  EXPECT_EQ(json::parse(Call("GET", "/users/api/jobs/count", b).body)["Count"], 1);
  const int64_t total = PostOK("/api/v1/job/count", admin_, json::object())["Count"];
  // At least the three jobs of this case. Jobs of earlier cases on the same server may add to the
  // total, so equality would depend on the order of the run.
  EXPECT_GE(total, 3);
  EXPECT_EQ(PostOK("/api/v1/job/count", admin_, {{"Owner", "x"}})["Count"], 0);
  // Without a Count the list is not cut to a page, so its size must match the total. This needs
  // nothing to be submitted between the two requests.
  EXPECT_EQ(PostOK("/api/v1/job/list", admin_, json::object()).size(), static_cast<size_t>(total));
  json list = PostOK("/api/v1/job/list", a,
                     {{"OrderBy", "SubmitTime"}, {"OrderAscending", true}, {"Count", 5}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["Code"], a1);
  EXPECT_EQ(list[0]["Username"], Name("a"));
  // The list gives the state as a number and job/info as a word: 5 is the finished a1
  // ("Completed"), 1 the untouched a2 ("Submitted").
  EXPECT_EQ(list[0]["Status"], 5);
  EXPECT_EQ(list[1]["Status"], 1);
  json page = json::parse(
      Call("GET", "/users/api/jobs/list?first=1&count=1&orderby=SubmitTime&asc=true", a).body);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["Code"], a2);
  // This route refuses "yes" for asc, while token/list in the case above accepts "YES".
  EXPECT_EQ(Call("GET", "/users/api/jobs/list?asc=yes", a).status, 400);
  EXPECT_EQ(Call("GET", "/users/api/jobs/list?count=ten", a).status, 400);
  EXPECT_EQ(Post("/api/v1/job/list", a, {{"First", "1"}}).status, 400);

  // Job information; a foreign job looks exactly like a missing one.
  json info = Info(a, a1);
  EXPECT_EQ(info["Ownerid"], Name("a"));
  EXPECT_EQ(info["Taskid"], a1);
  EXPECT_EQ(info["Status"], "Completed");
  EXPECT_EQ(info["Filesize"], kAfiro.size());
  EXPECT_EQ(info["ResCode"], "ZVX_RES_OK");
  EXPECT_EQ(info["Starttime"], info["SubmittimeNano"]);
  // The value changes from run to run, so just the length of the text is checked.
  EXPECT_EQ(info["Submittime"].get<std::string>().size(), 19u);
  EXPECT_EQ(Info(a, a2)["Status"], "Submitted");
  EXPECT_EQ(Info(admin_, b1)["Ownerid"], Name("b"));
  EXPECT_EQ(PostOK("/api/v1/job/info", a, {{"ID", info["ID"]}})["Taskid"], a1);
  struct Missing {
    std::string what;
    json body;
  };
  // The serial number of b's job is fetched as b, since a cannot see it. Status and empty body are
  // both compared for every entry, so a foreign job cannot be told from one that does not exist.
  const Missing missing[] = {
      {"foreign by code", {{"Token", b1}}},
      {"foreign by id", {{"ID", Info(b, b1)["ID"]}}},
      {"unknown code", {{"Token", "00000000-0000-4000-8000-000000000000"}}},
      {"unparsable code", {{"Token", "nope"}}},
      {"nothing", json::object()},
  };
  for (const auto& m : missing) {
    HttpResponse r = Post("/api/v1/job/info", a, m.body);
    EXPECT_EQ(r.status, 404) << m.what;
    EXPECT_EQ(r.body, "") << m.what;
  }
  EXPECT_EQ(Post("/api/v1/job/info", a, {{"ID", -1}}).status, 400);
  // The old form without a token is a bad request (400), whereas the POST form with an empty
  // object counts as a missing job (404).
  EXPECT_EQ(Call("GET", "/users/api/jobs/info", a).status, 400);
  EXPECT_EQ(json::parse(Call("GET", "/users/api/jobs/info?token=" + a1, a).body)["Taskid"], a1);

  // Problem download.
  HttpResponse problem = Post("/api/v1/job/problem", a, {{"token", a1}});
  EXPECT_EQ(problem.status, 200);
  EXPECT_EQ(problem.body, kAfiro);
  EXPECT_EQ(problem.Header("Content-Type"), kMps);
  EXPECT_EQ(Call("GET", "/users/api/jobs/problem?token=" + a1, admin_).body, kAfiro);
  EXPECT_EQ(Post("/api/v1/job/problem", b, {{"token", a1}}).status, 404);
  EXPECT_EQ(Post("/api/v1/job/problem", a, {{"Token", a1}}).status, 400);  // exact key only
  EXPECT_EQ(Post("/api/v1/job/problem", a, {{"token", 7}}).status, 400);
  EXPECT_EQ(Post("/api/v1/job/problem", a, {{"token", "nope"}}).status, 404);

  // Delete: foreign jobs are out of reach; the token wins over the serial.
  EXPECT_EQ(Post("/api/v1/job/delete", a, {{"Token", b1}}).status, 404);
  EXPECT_EQ(Post("/api/v1/job/delete", a, {{"Serial", Info(b, b1)["ID"]}}).status, 404);
  // Asked as b, the owner: both refused deletions must have left the job in place.
  EXPECT_EQ(Info(b, b1)["Taskid"], b1);
  EXPECT_EQ(Post("/api/v1/job/delete", a, json::object()).status, 404);
  EXPECT_EQ(Post("/api/v1/job/delete", a, {{"Serial", "1"}}).status, 400);
  // The token names a's own job and the serial number b's. The checks that follow find a2 gone and
  // b1 still there, so the serial number was not used.
  EXPECT_EQ(Post("/api/v1/job/delete", a, {{"Token", a2}, {"Serial", Info(b, b1)["ID"]}}).status,
            204);
  EXPECT_EQ(Info(a, a2), json(404));
  EXPECT_EQ(Info(b, b1)["Taskid"], b1);
  EXPECT_EQ(Call("GET", "/users/api/jobs/delete?token=" + b1, admin_).status, 204);
  EXPECT_EQ(Info(b, b1), json(404));
  // Deleting a job also ends access by its code, which otherwise needs no credentials.
  EXPECT_EQ(Call("GET", "/api/v1/solution?token=" + b1, {}).status, 404);
}

TEST_P(Views, StopReachesOnlyOwnRunningJobs) {
  Who a = MakeUser("a", kWorker);
  Who b = MakeUser("b", kWorker);
  // Has to be hard enough to be still running after the refused stops below; a problem that solves
  // quickly would break the checks for "Running".
  const std::string code = Submit(b, MarketSplit(6, 50, 11), "application/x-zelvik-lp");
  ASSERT_EQ(Call("GET", "/api/v1/solve-background?token=" + code, {}).status, 204);
  // The solve was started in the background, so the state changes some time after the 204. The
  // loop waits at least 3000 times 20 ms, that is 60 seconds, before the assertion after it
  // reports the failure.
  for (int i = 0; i < 3000 && Info(b, code)["Status"] != "Running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Info(b, code)["Status"], "Running");
  EXPECT_EQ(Post("/api/v1/job/stop", a, {{"Token", code}}).status, 404);
  EXPECT_EQ(Call("GET", "/users/api/jobs/stop?token=" + code, a).status, 404);
  // Both refused stops, by the current and the old route, must have had no effect on the solve.
  EXPECT_EQ(Info(b, code)["Status"], "Running");
  EXPECT_EQ(Post("/api/v1/job/stop", b, {{"Token", code}}).status, 204);
  HttpResponse sol;
  for (int i = 0; i < 3000; ++i) {
    sol = Call("GET", "/api/v1/solution?token=" + code, {}, "", {{"Accept", "text/plain"}});
    // 204 means that the solve is still going on; another status is the outcome. As above, the
    // wait is bounded to about 60 seconds plus the time of the requests.
    if (sol.status != 204) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sol.status, 200);
  EXPECT_EQ(sol.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");
  // The job is already finished, found here by serial number; stopping it again is no error.
  EXPECT_EQ(Post("/api/v1/job/stop", b, {{"Serial", Info(b, code)["ID"]}}).status, 204);
}

TEST_P(Views, DataEndpoint) {
  Who a = MakeUser("a", kWorker);
  Who b = MakeUser("b", kWorker);
  const std::string a1 = Submit(a, kAfiro, kMps);
  ASSERT_EQ(Call("GET", "/api/v1/solve?token=" + a1, {}).status, 200);
  // A job of another user, there to show that a's views leave it out; its code is not needed.
  Submit(b, kAfiro, kMps);
  // "data" is the position in the reply's rows, independent of the order of this list: ID lands at
  // 0, the unknown name at 1 and Duration at 2. An unknown column yields null instead of an error.
  const json cols = json::array({{{"data", 2}, {"name", "Duration"}},
                                 {{"data", 0}, {"name", "ID"}},
                                 {{"data", 1}, {"name", "Bogus"}}});
  json mine = PostOK("/api/v1/data", a, {{"request", "my-jobs"}, {"draw", 3}, {"columns", cols}});
  EXPECT_EQ(mine["recordsTotal"], 1);
  ASSERT_EQ(mine["data"].size(), 1u);
  EXPECT_EQ(mine["data"][0][0], Info(a, a1)["ID"]);
  EXPECT_TRUE(mine["data"][0][1].is_null());
  // The table gives the duration in units a thousand times larger than job/info, with the rest cut
  // off: 1999 there would be 1 here.
  EXPECT_EQ(mine["data"][0][2], Info(a, a1)["Duration"].get<int64_t>() / 1000);
  // "jobs" is scoped to the caller for non-administrators, everything for administrators.
  EXPECT_EQ(PostOK("/api/v1/data", a, {{"request", "jobs"}, {"columns", cols}})["recordsTotal"], 1);
  const int64_t all = PostOK("/api/v1/job/count", admin_, json::object())["Count"];
  json every = PostOK("/api/v1/data", admin_,
                      {{"request", "jobs"},
                       {"start", 0},
                       {"length", 1},
                       {"order", {{{"column", 0}, {"asc", false}}}},
                       {"columns", cols}});
  // recordsTotal counts the matching jobs before paging, while "data" holds just the one row that
  // length asked for.
  EXPECT_EQ(every["recordsTotal"], all);
  EXPECT_EQ(every["data"].size(), 1u);
  // With nothing but the unknown column left there is no row to build. The reply is still 200,
  // with a message in "error" and null for "data".
  json none = PostOK("/api/v1/data", a, {{"request", "my-jobs"}, {"columns", {cols[2]}}});
  EXPECT_EQ(none["error"], "Empty query result");
  EXPECT_TRUE(none["data"].is_null());

  // Users: administrators only. Tokens: own rows for others, and never the secret.
  const json user_cols =
      json::array({{{"data", 0}, {"name", "Login"}}, {{"data", 1}, {"name", "Permissions"}}});
  EXPECT_EQ(Post("/api/v1/data", a, {{"request", "users"}, {"columns", user_cols}}).status, 401);
  json users = PostOK("/api/v1/data", admin_, {{"request", "users"}, {"columns", user_cols}});
  // Without this flag the loop would pass when no row belongs to a.
  bool seen = false;
  for (const auto& row : users["data"]) {
    if (row[0] != Name("a")) continue;
    seen = true;
    // The mask as a sum of bits, 123. Its six bits match the six rights that whoami reports as
    // true for such a user: the five words of kWorker and "enabled".
    EXPECT_EQ(row[1], 1 + 2 + 8 + 16 + 32 + 64);
  }
  EXPECT_TRUE(seen);
  MakeToken(a, json::array({"submit"}));
  // Gives the administrator a token of its own, so that its two views below have something to tell
  // apart.
  MakeToken(admin_, json::array());
  const json token_cols = json::array({{{"data", 0}, {"name", "Username"}},
                                       {{"data", 1}, {"name", "Permissions"}},
                                       {{"data", 2}, {"name", "Expires"}}});
  json tokens = PostOK("/api/v1/data", a, {{"request", "access-tokens"}, {"columns", token_cols}});
  ASSERT_EQ(tokens["data"].size(), 1u);
  EXPECT_EQ(tokens["data"][0][0], Name("a"));
  // 25, a part of the user's 123. Three bits are set although the token was asked for with just
  // "submit".
  EXPECT_EQ(tokens["data"][0][1], 8 + 16 + 1);
  EXPECT_TRUE(tokens["data"][0][2].is_number_integer());
  EXPECT_THAT(tokens.dump(), testing::Not(HasSubstr("Secret")));
  json admin_own =
      PostOK("/api/v1/data", admin_, {{"request", "my-access-tokens"}, {"columns", token_cols}});
  for (const auto& row : admin_own["data"]) EXPECT_EQ(row[0], "admin");
  // "access-tokens" shows an administrator the tokens of other users too, so a's token makes it
  // larger than the administrator's own list.
  EXPECT_GT(PostOK("/api/v1/data", admin_,
                   {{"request", "access-tokens"}, {"columns", token_cols}})["recordsTotal"],
            admin_own["recordsTotal"]);

  // Bad requests.
  json many_columns = json::array(), many_keys = json::array();
  // Each entry is well formed by itself: the positions run from 0 to 4999 within a list of 5000,
  // and the sort keys name column 0, which exists. What remains to refuse is their number.
  for (int i = 0; i < 5000; ++i) {
    many_columns.push_back({{"data", i}, {"name", "ID"}});
    many_keys.push_back({{"column", 0}, {"asc", true}});
  }
  // Besides the two oversized lists, these cover an unknown request name, positions beyond the
  // single column given (5 and 3), a negative start, values of the wrong type and a body that is
  // not an object.
  const std::string bad[] = {
      json{{"request", "jobs"}, {"columns", many_columns}}.dump(),
      json{{"request", "jobs"}, {"columns", {{{"data", 0}, {"name", "ID"}}}}, {"order", many_keys}}
          .dump(),
      R"({"request":"tokens","columns":[]})",
      R"({"request":"jobs","columns":[{"data":5,"name":"ID"}]})",
      R"({"request":"jobs","columns":[{"data":0,"name":"ID"}],"order":[{"column":3}]})",
      R"({"request":"jobs","start":-1})",
      R"({"request":"jobs","columns":"ID"})",
      R"({"request":7})",
      "[]",
  };
  for (const auto& body : bad) {
    // The message is cut to 100 characters because two of the bodies hold 5000 entries.
    EXPECT_EQ(Call("POST", "/api/v1/data", a, body).status, 400) << body.substr(0, 100);
  }
  // Leaving out "columns" is allowed, so the same body without credentials on the next line gets
  // its 401 for the missing credentials.
  EXPECT_EQ(Call("POST", "/users/api/data", a, R"({"request":"my-jobs"})").status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/data", {}, R"({"request":"my-jobs"})").status, 401);
}

// Names all engines; SetUp skips those whose database is not available in this environment.
INSTANTIATE_TEST_SUITE_P(Engines, Views,
                         testing::Values(Engine::kSqlite, Engine::kPostgres, Engine::kMySql),
                         [](const testing::TestParamInfo<Engine>& info) {
                           // Becomes the part of the test name after '/', which Name cuts off.
                           // GoogleTest accepts just letters, digits and underscores here.
                           return EngineName(info.param);
                         });

// Problem download is off unless API.EnableGetProblem is set; the old group needs
// API.EnableV0API.
TEST(ViewsSettings, ProblemDownloadAndOldGroupAreOffByDefault) {
  // A server of its own, outside the Views fixture, because the shared ones are started with both
  // settings on.
  ServerProcess server({"--unsafe", "--enable-user-api", "--enable-anonymous-submit"});
  HttpResponse login =
      server.Send({"POST",
                   "/api/v1/login",
                   {},
                   json{{"Username", "admin"}, {"Password", AdminPassword()}}.dump()});
  ASSERT_EQ(login.status, 200);
  std::string set = login.Header("Set-Cookie");
  // The same trimming as in Views::Login, done by hand since the fixture's helpers are not
  // available here.
  std::vector<std::pair<std::string, std::string>> cookie = {
      {"Cookie", set.substr(0, set.find(';'))}};
  HttpResponse submitted =
      server.Send({"POST", "/api/v1/submit", {{"Content-Type", kMps}}, kAfiro});
  ASSERT_EQ(submitted.status, 200);
  HttpResponse problem =
      server.Send({"POST", "/api/v1/job/problem", cookie, json{{"token", submitted.body}}.dump()});
  // The caller is an administrator and the job exists, a request that succeeds on the shared
  // servers, so the 404 comes from the setting.
  EXPECT_EQ(problem.status, 404);
  EXPECT_EQ(problem.body, "");
  EXPECT_EQ(server.Send({"GET", "/users/api/jobs/count", cookie, ""}).status, 404);
  // The same session on the current route, to show that the 404 before it is due to the old group
  // being off and not to the log-in.
  EXPECT_EQ(server.Send({"POST", "/api/v1/job/count", cookie, "{}"}).status, 200);
}

}  // namespace
}  // namespace orvane::e2e
