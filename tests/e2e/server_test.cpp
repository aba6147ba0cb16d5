// The server binary over real sockets: the solver API, authentication, cross-origin checks,
// TLS, shutdown and hostile input.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "database/connection.h"
#include "database/models/models.h"
#include "http/testing.h"
#include "http_client.h"
#include "problems.h"
#include "run.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using http::testing::RawClient;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

// Read while static objects are initialized, before any test runs. ReadFile does not report a
// missing file: the text would be empty and the submissions would fail.
const std::string kAfiro = TestData("netlib/afiro.mps");

// The first line of a message, which names its kind. Without a line break, find returns npos and
// substr keeps the whole text.
std::string Title(const std::string& message) { return message.substr(0, message.find('\n')); }

// One server is shared by the whole suite, so jobs, users and sessions made by one test still
// exist in the next. Tests therefore work with their own job tokens, and none of them may stop the
// server.
class Server : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Several tests lean on these options. Anonymous submission lets them upload without
    // credentials, the bodies of 1000001 bytes exceed Tasks.TaskSizeLimit by exactly one, and the
    // allowed origin is the one that VersionAndCrossOrigin sends.
    server_ = new ServerProcess({"--unsafe", "--enable-user-api", "--enable-anonymous-submit",
                                 "Tasks.NumWorkers=2", "Tasks.TaskSizeLimit=1000000",
                                 "Http.AccessControlAllowOrigin=https://allowed.example"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpResponse Call(HttpRequest r) { return server_->Send(r); }

  // Submits a problem and returns the job token.
  static std::string SubmitProblem(const std::string& body, const std::string& type) {
    HttpResponse r = Call({"POST", "/api/v1/submit", {{"Content-Type", type}}, body});
    // EXPECT, because ASSERT only compiles in functions that return void. After a failure the
    // caller goes on with a body that is no token.
    EXPECT_EQ(r.status, 200) << server_->Output();
    return r.body;
  }

  static ServerProcess* server_;
};
ServerProcess* Server::server_ = nullptr;

TEST_F(Server, SubmitAndSolveInEveryAcceptFormat) {
  struct Case {
    std::string accept;
    std::string content_type;
  };
  const Case cases[] = {
      {"text/plain", "text/plain"},
      {"", "application/x-zelvik-task"},
      {"application/json", "application/json"},
      {"application/x-zelvik-jtask+gzip", "application/x-zelvik-jtask+gzip"},
      {"application/x-zelvik-b+zstd", "application/x-zelvik-b+zstd"},
      {"*/*;q=0.1, application/x-zelvik-task;q=0.2, application/json;q=0.9", "application/json"},
  };
  for (const auto& c : cases) {
    HttpRequest req{
        "POST", "/api/v1/submit+solve", {{"Content-Type", "application/x-zelvik-mps"}}, kAfiro};
    if (!c.accept.empty()) req.headers.push_back({"Accept", c.accept});
    HttpResponse r = Call(req);
    ASSERT_EQ(r.status, 200) << c.accept << "\n" << server_->Output();
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.Header("X-Zelvik-Res-Code"), "ZVX_RES_OK");
    EXPECT_EQ(r.Header("X-Zelvik-Trm-Code"), "ZVX_RES_OK");
    EXPECT_EQ(r.Header("X-Zelvik-Ver"), ZELVIK_VERSION);
    // A token has the length of a UUID in text form: 32 hexadecimal digits and four hyphens. The
    // solve reports it under two header names, which must agree.
    EXPECT_EQ(r.Header("X-Zelvik-Token").size(), 36u);
    EXPECT_EQ(r.Header("X-Zelvik-Token"), r.Header("X-Zelvik-Job-Token"));
    // regex_match has to cover the whole value: "0.012345" passes, while "0.01" or a value with a
    // unit fails.
    EXPECT_TRUE(std::regex_match(r.Header("X-Zelvik-Process-Time"), std::regex(R"(\d+\.\d{6})")))
        << r.Header("X-Zelvik-Process-Time");
    EXPECT_FALSE(r.body.empty());
    if (c.content_type == "text/plain") {
      EXPECT_THAT(r.body, HasSubstr("Objective:   -464.7531"));
    }
    if (c.content_type == "application/json") {
      auto j = nlohmann::json::parse(r.body);
      // The optimum of afiro is about -464.75314, which lies within the tolerance of 0.0001 around
      // the four decimals given here.
      EXPECT_NEAR(j["objective"].get<double>(), -464.7531, 1e-4);
    }
    if (c.content_type.ends_with("+gzip")) {
      // These are the bytes that open a gzip stream. They show that the body really is compressed
      // and not merely labelled so; the zstd check below does the same with that format's magic
      // number.
      EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
    }
    if (c.content_type.ends_with("+zstd")) {
      EXPECT_EQ(r.body.substr(0, 4), "\x28\xb5\x2f\xfd");
    }
  }
}

// The two requests differ in nothing but the header name, Accept or Accepts, so a different form
// of reply can only come from that name.
TEST_F(Server, SubmitReplies) {
  HttpResponse plain =
      Call({"POST",
            "/api/v1/submit",
            {{"Content-Type", "application/x-zelvik-mps"}, {"Accept", "application/json"}},
            kAfiro});
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.size(), 36u);  // Accept does not choose the submit reply; Accepts does
  EXPECT_THAT(plain.Header("Content-Type"), StartsWith("text/plain"));

  HttpResponse json =
      Call({"POST",
            "/api/v1/submit",
            {{"Content-Type", "application/x-zelvik-mps"}, {"Accepts", "application/json"}},
            kAfiro});
  ASSERT_EQ(json.status, 200);
  // A client may take the token from the body or from the header, so both must name the same job.
  EXPECT_EQ(nlohmann::json::parse(json.body)["Token"], json.Header("X-Zelvik-Token"));
}

TEST_F(Server, BadSubmissionsAndTokens) {
  struct Case {
    HttpRequest req;
    int status;
  };
  // The statuses separate the reasons: 406 for a missing or unsupported content type, 413 for a
  // body one byte over the limit, 401 for a request without a job token, and 404 for a malformed
  // or unknown token, an unknown path or an OPTIONS request on this route.
  const Case cases[] = {
      {{"POST", "/api/v1/submit", {}, kAfiro}, 406},
      {{"POST", "/api/v1/submit", {{"Content-Type", "text/plain"}}, kAfiro}, 406},
      {{"POST", "/api/v1/submit", {{"Content-Type", "application/x-zelvik-doc"}}, kAfiro}, 406},
      {{"POST",
        "/api/v1/submit",
        {{"Content-Type", "application/x-zelvik-mps"}},
        std::string(1000001, 'x')},
       413},
      // The size is judged after the type (and the caller, below).
      {{"POST", "/api/v1/submit", {{"Content-Type", "text/plain"}}, std::string(1000001, 'x')},
       406},
      {{"GET", "/api/v1/solve", {}, ""}, 401},
      {{"GET", "/api/v1/solution?token=not-a-token", {}, ""}, 404},
      {{"GET",
        "/api/v1/solution",
        {{"X-Zelvik-Token", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"}},
        ""},
       404},
      {{"GET", "/api/v1/nothing-here", {}, ""}, 404},
      {{"OPTIONS", "/api/v1/version", {}, ""}, 404},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and the method and target printed with
    // it tell which case it was.
    HttpResponse r = Call(c.req);
    EXPECT_EQ(r.status, c.status) << c.req.method << " " << c.req.target;
  }
}

TEST_F(Server, BackgroundSolveWithLogPolling) {
  std::string token = SubmitProblem(TestData("miplib/p0033.mps"), "application/x-zelvik-mps");
  ASSERT_EQ(token.size(), 36u);
  // This has to precede solve-background: once the job is queued, the solver could finish before
  // the request arrives and the status would no longer be predictable.
  HttpResponse early = Call({"GET", "/api/v1/solution?token=" + token, {}, ""});
  EXPECT_EQ(early.status, 204);  // not solved yet
  EXPECT_EQ(early.Header("X-Zelvik-Token"), token);

  HttpResponse bg = Call({"GET", "/api/v1/solve-background", {{"X-Zelvik-Token", token}}, ""});
  ASSERT_EQ(bg.status, 204);
  HttpResponse again = Call({"GET", "/api/v1/solve-background", {{"X-Zelvik-Token", token}}, ""});
  EXPECT_EQ(again.status, 500);  // a job is solved once

  std::string log;
  long offset = 0;
  // At most 3000 polls with pauses of 20 ms, so the loop gives up after a minute of pauses plus
  // the time of the requests.
  for (int i = 0; i < 3000; ++i) {
    HttpResponse r = Call({"GET",
                           "/api/v1/log?offset=" + std::to_string(offset),
                           {{"X-Zelvik-Job-Token", token}},
                           ""});
    ASSERT_EQ(r.status, 200);
    // The header repeats the offset at which this piece starts, and the next piece starts after
    // its bytes: 100 bytes read from offset 0 make the next request ask for offset=100. Replies
    // without the header add nothing to the log.
    if (r.HasHeader("X-Zelvik-Log-Offset")) {
      EXPECT_EQ(std::stol(r.Header("X-Zelvik-Log-Offset")), offset);
      offset += static_cast<long>(r.body.size());
      log += r.body;
    }
    if (r.Header("X-Zelvik-Job-State") == "done") {
      // One more read after "done" collects whatever text the last reply did not hold yet. Without
      // it, the comparison with the whole log below could miss the tail.
      HttpResponse last = Call({"GET",
                                "/api/v1/log?offset=" + std::to_string(offset),
                                {{"X-Zelvik-Job-Token", token}},
                                ""});
      log += last.body;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  HttpResponse full = Call({"GET", "/api/v1/solverlog?token=" + token, {}, ""});
  EXPECT_EQ(full.body, log);  // the pieces add up to the whole log
  EXPECT_FALSE(log.empty());
  // The offset is a signed decimal ("%2B" is a plus sign; a bare "+" in a query is a blank);
  // what does not parse reads as 0.
  const std::pair<std::string, std::string> offsets[] = {
      {"3", log.substr(3)}, {"%2B3", log.substr(3)}, {"+3", log},
      {"x3", log},          {"%2B%2B3", log},        {"%2B-3", log}};
  for (const auto& [text, body] : offsets) {
    EXPECT_EQ(Call({"GET", "/api/v1/log?token=" + token + "&offset=" + text, {}, ""}).body, body)
        << text;
  }

  HttpResponse sol =
      Call({"GET", "/api/v1/solution?token=" + token, {{"Accept", "text/plain"}}, ""});
  ASSERT_EQ(sol.status, 200);
  EXPECT_THAT(sol.body, HasSubstr("Objective:   3089"));
  // HEAD answers 204 although a solution exists, so the test looks at the result headers. No
  // Accept header is sent, hence the task format as the type.
  HttpResponse head = Call({"HEAD", "/api/v1/solution?token=" + token, {}, ""});
  EXPECT_EQ(head.status, 204);
  EXPECT_EQ(head.Header("X-Zelvik-Res-Code"), "ZVX_RES_OK");
  EXPECT_EQ(head.Header("Content-Type"), "application/x-zelvik-task");
}

TEST_F(Server, StreamingSolveCarriesLogAndFinalAnswer) {
  std::string token = SubmitProblem(TestData("own/own_mip.lp"), "application/x-zelvik-lp");
  HttpResponse r = Call({"GET",
                         "/api/v1/solve?token=" + token,
                         {{"Accept", "application/x-zelvik-multiplex"},
                          {"X-Zelvik-Stream", "LOG"},
                          {"X-Zelvik-Callback", "simple"}},
                         ""});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-zelvik-multiplex");
  std::vector<std::string> messages = Messages(r.body);
  ASSERT_FALSE(messages.empty());
  std::vector<std::string> titles;
  // Log and callback messages may come in any mixture, so the test only asks that both kinds
  // occur. The position is fixed for "ok" alone, which must be last.
  for (const auto& m : messages) titles.push_back(Title(m));
  EXPECT_THAT(titles, testing::Contains("log"));
  EXPECT_THAT(titles, testing::Contains("cb-intsol"));
  EXPECT_EQ(titles.back(), "ok");
  const std::string& ok = messages.back();
  EXPECT_THAT(ok, HasSubstr("\nres:ZVX_RES_OK\n"));
  // The final message consists of text lines, an empty line and then the bytes of the solution.
  // Adding 2 to the position skips the two line breaks, so the comparison starts at the first byte
  // of the solution.
  size_t blank = ok.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(ok.substr(blank + 2, 4), "\x28\xb5\x2f\xfd");  // the stored solution, zstd

  // A job is solved once: a second streaming solve cannot be queued and says so plainly.
  HttpResponse again = Call(
      {"GET", "/api/v1/solve?token=" + token, {{"Accept", "application/x-zelvik-multiplex"}}, ""});
  // The stream is refused before it begins: the client gets a plain 500 with an empty body instead
  // of a framed error message.
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "");

  // Without a log stream request the client gets no log messages.
  HttpResponse q = Call(
      {"POST",
       "/api/v1/submit+solve",
       {{"Content-Type", "application/x-zelvik-lp"}, {"Accept", "application/x-zelvik-multiplex"}},
       TestData("own/own_lp.lp")});
  for (const auto& m : Messages(q.body)) EXPECT_NE(Title(m), "log");
  EXPECT_EQ(Title(Messages(q.body).back()), "ok");
}

TEST_F(Server, BreakStopsALongSolve) {
  // Six equations over 50 binary variables with a fixed seed, so each run submits the same
  // problem. It keeps the solver busy long enough for the break to arrive during the solve.
  std::string token = SubmitProblem(MarketSplit(6, 50, 7), "application/x-zelvik-lp");
  ASSERT_EQ(Call({"GET", "/api/v1/solve-background?token=" + token, {}, ""}).status, 204);
  // Wait until the solver runs (it has written some log), then break.
  for (int i = 0; i < 3000; ++i) {
    HttpResponse log = Call({"GET", "/api/v1/log?token=" + token, {}, ""});
    if (!log.body.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Call({"GET", "/api/v1/break?token=" + token, {}, ""}).status, 204);
  HttpResponse sol;
  // The break request can return before the solver has ended. Until then the solution route
  // answers 204, so the loop polls until the status changes.
  for (int i = 0; i < 3000; ++i) {
    sol = Call({"GET", "/api/v1/solution?token=" + token, {{"Accept", "text/plain"}}, ""});
    if (sol.status != 204) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sol.status, 200);
  // A solve that ran to its end reports ZVX_RES_OK here, as the first test shows. This code proves
  // that the break ended the solve, and the 200 above that its result was still stored.
  EXPECT_EQ(sol.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");
}

TEST_F(Server, VersionAndCrossOrigin) {
  HttpResponse plain = Call({"GET", "/api/v1/version", {}, ""});
  EXPECT_EQ(plain.body, "3.0.22");
  HttpResponse json = Call({"GET", "/api/v1/version", {{"Accept", "application/json"}}, ""});
  auto j = nlohmann::json::parse(json.body);
  EXPECT_EQ(j["zelvik"], nlohmann::json::array({ZELVIK_VERSION}));
  // Position 1 is right behind the opening brace, so this is the first member. The raw text is
  // searched because the parsed object sorts its keys and would hide the order.
  EXPECT_EQ(json.body.find("\"version-str\""), 1u);  // members in their fixed order

  HttpResponse allowed =
      Call({"GET", "/api/v1/version", {{"Origin", "https://allowed.example"}}, ""});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin"), "https://allowed.example");
  EXPECT_THAT(allowed.Header("Access-Control-Expose-Headers"), HasSubstr("X-Zelvik-Token"));
  EXPECT_THAT(allowed.Header("Access-Control-Expose-Headers"), HasSubstr("X-Zelvik-Check"));
  // An origin that is neither configured nor the server's own is refused, even for a harmless read
  // such as the version.
  HttpResponse refused = Call({"GET", "/api/v1/version", {{"Origin", "https://evil.example"}}, ""});
  EXPECT_EQ(refused.status, 403);
  // The server's own origin passes without being configured. It includes the port, which is chosen
  // at start-up, so the value is put together here.
  HttpResponse self = Call({"GET",
                            "/api/v1/version",
                            {{"Origin", "http://127.0.0.1:" + std::to_string(server_->port())}},
                            ""});
  EXPECT_EQ(self.status, 200);
  // Every group has the same origin rules.
  HttpResponse v2 = Call({"GET", "/api/v2/user", {{"Origin", "https://evil.example"}}, ""});
  EXPECT_EQ(v2.status, 403);
}

// Users and tokens made directly in the server's database.
class Accounts {
 public:
  explicit Accounts(const std::string& db_path) : db_(db_path) {}

  models::User MakeUser(const std::string& name, bool api, bool submit, bool tokens,
                        bool disabled = false) {
    models::User u;
    u.Username = name;
    u.Email = name + "@example.org";
    u.Password = "pw-" + name;
    u.PermLogin = true;
    u.PermUseAPI = api;
    u.PermSubmit = submit;
    u.PermUseAccessTokens = tokens;
    u.Disabled = disabled;
    auto created = u.Create(db_.conn());
    if (!created) throw std::runtime_error(created.error().text());
    return *created;
  }
  // Makes a token that is valid for one hour and returns its secret, the text that a client sends.
  // The mask limits what the token allows and adds nothing that its owner lacks: the token of
  // "dave" carries a full mask and is still refused.
  std::string Token(const models::User& u, models::PermissionMask mask) {
    auto t = u.CreateAccessToken(db_.conn(), std::chrono::hours(1), mask);
    if (!t) throw std::runtime_error(t.error().text());
    return t->Secret;
  }

 private:
  ServerDatabase db_;
};

// Turns a Set-Cookie value into what a client sends back: "name=value; SameSite=Lax" becomes
// "name=value". The attributes after the first semicolon are meant for the browser and do not
// belong in a Cookie header.
std::string LoginCookie(const HttpResponse& r) {
  std::string set = r.Header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

TEST_F(Server, Authentication) {
  // The server is already running when these users are added to its database file, so the log-ins
  // below succeed only if it looks accounts up there. "carol" has every permission, and each of
  // the others differs from her in one point.
  Accounts accounts(server_->db_path());
  models::User full = accounts.MakeUser("carol", true, true, true);
  models::User no_tokens = accounts.MakeUser("dave", true, true, false);
  models::User no_api = accounts.MakeUser("erin", false, true, true);
  models::User off = accounts.MakeUser("frank", true, true, true, /*disabled=*/true);
  // Inverting zero sets all bits, so this token restricts nothing and the permissions of "carol"
  // decide. The narrow token keeps two permissions and leaves out the use of access tokens, so it
  // is refused although she has that permission herself.
  const std::string full_token = accounts.Token(full, ~models::PermissionMask{0});
  const std::string narrow_token =
      accounts.Token(full, models::PermissionCanLogIn | models::PermissionCanUseAPI);
  const std::string dave_token = accounts.Token(no_tokens, ~models::PermissionMask{0});

  auto login = [](const std::string& user, const std::string& pw) {
    return Call({"POST",
                 "/api/v1/login",
                 {{"Content-Type", "application/json"}},
                 nlohmann::json{{"username", user}, {"password", pw}}.dump()});
  };
  HttpResponse good = login("carol", "pw-carol");
  ASSERT_EQ(good.status, 200);
  EXPECT_EQ(nlohmann::json::parse(good.body)["Userid"], "carol");
  EXPECT_THAT(good.Header("Set-Cookie"), HasSubstr("SameSite=Lax"));
  const std::string carol_cookie = LoginCookie(good);
  // A wrong password, an unknown name and a disabled account with the right password all give 401.
  // A body that is not JSON gives 400 further down, because it holds no credentials to judge.
  EXPECT_EQ(login("carol", "wrong").status, 401);
  EXPECT_EQ(login("nobody", "x").status, 401);
  EXPECT_EQ(login("frank", "pw-frank").status, 401);
  HttpResponse no_api_login = login("erin", "pw-erin");
  EXPECT_EQ(no_api_login.status, 401);                      // refused by the API check...
  EXPECT_FALSE(no_api_login.Header("Set-Cookie").empty());  // ...after the session was made
  EXPECT_EQ(Call({"POST", "/api/v1/login", {}, "not json"}).status, 400);

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string whoami;  // "" for 401
  };
  // A token is tried before the cookie, and a refused token does not end the search: with the
  // token of "dave" and the cookie of "carol", the request runs as "carol".
  const Case cases[] = {
      {"no credentials", {}, ""},
      {"cookie", {{"Cookie", carol_cookie}}, "carol"},
      {"token", {{"X-Zelvik-Access-Token", full_token}}, "carol"},
      {"narrowed token lacks token use", {{"X-Zelvik-Access-Token", narrow_token}}, ""},
      {"owner cannot use tokens", {{"X-Zelvik-Access-Token", dave_token}}, ""},
      {"refused token falls through to the cookie",
       {{"X-Zelvik-Access-Token", dave_token}, {"Cookie", carol_cookie}},
       "carol"},
      {"unknown token", {{"X-Zelvik-Access-Token", "nonsense"}}, ""},
      {"bad cookie",
       {{"Cookie", "zelvik-orvane-session=6ba7b810-9dad-41d1-80b4-00c04fd430c8"}},
       ""},
  };
  for (const auto& c : cases) {
    HttpResponse r = Call({"GET", "/api/v1/whoami", c.headers, ""});
    if (c.whoami.empty()) {
      EXPECT_EQ(r.status, 401) << c.name;
    } else {
      // ASSERT ends the test before the parse below, which would throw on an error body that is
      // not JSON.
      ASSERT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(nlohmann::json::parse(r.body)["Userid"], c.whoami) << c.name;
    }
  }

  // Anonymous submission: no or bad credentials run as "<anon>".
  HttpResponse anon =
      Call({"POST",
            "/api/v1/submit",
            {{"Content-Type", "application/x-zelvik-mps"}, {"X-Zelvik-Access-Token", "nonsense"}},
            kAfiro});
  EXPECT_EQ(anon.status, 200);

  // Log-out ends the session.
  EXPECT_EQ(Call({"GET", "/api/v1/logout", {{"Cookie", carol_cookie}}, ""}).status, 204);
  // The cookie sent is the one accepted above, so the refusal shows that the session ended on the
  // server and not just in the client. Checks that need this session have to come before the
  // log-out.
  EXPECT_EQ(Call({"GET", "/api/v1/whoami", {{"Cookie", carol_cookie}}, ""}).status, 401);
}

TEST_F(Server, CommandLineClient) {
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port());
  const std::string afiro = std::string(TESTDATA_DIR) + "/netlib/afiro.mps";
  // The client runs as a separate program and passes no credentials, so it depends on the suite's
  // anonymous submission.
  RunResult solve = RunProgram({CLIENT_BIN, "-s", url, "-a", "text/plain", "solve", afiro});
  EXPECT_EQ(solve.status, 0) << solve.err;
  EXPECT_THAT(solve.out, HasSubstr("Objective:   -464.7531"));

  RunResult stream = RunProgram({CLIENT_BIN, "-s", url, "stream", afiro});
  EXPECT_EQ(stream.status, 0) << stream.err;
  EXPECT_THAT(stream.err, HasSubstr("Clp"));  // the solver log, relayed live

  RunResult missing =
      RunProgram({CLIENT_BIN, "-s", url, "solution", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"});
  // The token is well formed but names no job. The client turns the server's refusal into exit
  // status 1 and shows the HTTP status on standard error.
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("404"));
}

TEST_F(Server, HostileInput) {
  const uint16_t port = server_->port();
  // Pipelined requests are answered in order.
  std::string two =
      SendRaw(port,
              "GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n"
              "GET /api/v1/version HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n"
              "Connection: close\r\n\r\n");
  size_t used = 0;
  // `used` receives the number of bytes that the first response takes, so the second is parsed
  // from there. One request asks for plain text and the other for JSON, so that answers in the
  // wrong order would be noticed.
  HttpResponse first = ParseResponse(two, &used);
  HttpResponse second = ParseResponse(two.substr(used));
  EXPECT_EQ(first.body, "3.0.22");
  EXPECT_THAT(second.body, StartsWith("{\"version-str\""));

  std::string many_headers;
  // The lines come to about 119 KB together, yet none is longer than 12 bytes. A limit on the
  // length of a single line would not stop them.
  for (int i = 0; i < 10000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Requests with two lengths, or with a length and chunked coding, leave open where the body ends
  // and the next request begins, so they must be refused and not interpreted. The chunk size F4241
  // is hexadecimal for 1000001, one byte over the limit; without a Content-Length, the server
  // finds this out only from the chunks.
  const Case cases[] = {
      {"huge header",
       "GET /api/v1/version HTTP/1.1\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n", 431},
      {"length and chunked",
       "POST /api/v1/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-zelvik-mps\r\n"
       "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"unknown coding",
       "POST /api/v1/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"two lengths",
       "POST /api/v1/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-zelvik-mps\r\n"
       "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
       400},
      {"10,000 headers", "GET /api/v1/version HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n",
       431},
      {"chunked past the limit",
       "POST /api/v1/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-zelvik-mps\r\n"
       "Transfer-Encoding: chunked\r\n\r\nF4241\r\n" +
           std::string(1000001, 'x') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    std::string answer = SendRaw(port, c.bytes);
    // An empty answer means that the connection ended without a response. That is a failure of its
    // own, reported before anything is parsed.
    ASSERT_FALSE(answer.empty()) << c.name;
    EXPECT_EQ(ParseResponse(answer).status, c.status) << c.name;
  }
  // An encoded line break in a header value stays text: it never starts a header of its own.
  HttpResponse injected = ParseResponse(
      SendRaw(port,
              "GET /api/v1/solution HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
              "X-Zelvik-Job-Token: 6ba7b810-9dad-41d1-80b4-00c04fd430c8%0D%0AInjected: 1\r\n"
              "Origin: https://allowed.example%0D%0AInjected: 2\r\n\r\n"));
  // Any error status will do; what matters is that the response does not carry the header.
  EXPECT_GE(injected.status, 400);
  EXPECT_FALSE(injected.HasHeader("Injected"));
  // The server still serves.
  EXPECT_EQ(Call({"GET", "/api/v1/version", {}, ""}).status, 200);
}

// Resident memory of a process in KiB, from its /proc status file. For "VmRSS:    5120 kB" the
// text after the label goes to stol, which skips the blanks, stops at the unit and gives 5120.
// Returns -1 when there is no such line, for example because the process has ended.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(Server, EndlessHeaderLineIsRefusedAndCostsNoMemory) {
  const long before = RssKiB(server_->pid());
  ASSERT_GT(before, 0);
  RawClient c(server_->port());
  std::optional<http::testing::Response> answer;
  // The server answers while the header is still being sent, so a second thread reads at the same
  // time. Reading only after the last send could lose the answer if the connection is reset by
  // then.
  std::thread reader([&] { answer = c.Read(); });
  // 300 MB of one header line without its end, until the server stops taking it.
  const std::string mib(1 << 20, 'a');
  bool sending = c.Send("GET /api/v1/version HTTP/1.1\r\nX-Big: ");
  for (int i = 0; i < 300 && sending; ++i) sending = c.Send(mib);
  // The reader thread writes `answer`, so it may be looked at only after the join.
  reader.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
  // The values are in KiB, so the bound is 32 MiB, about a tenth of the data offered. A server
  // that stored the whole line would exceed it.
  EXPECT_LT(RssKiB(server_->pid()) - before, 32 * 1024);
  EXPECT_EQ(Call({"GET", "/api/v1/version", {}, ""}).status, 200);
}

// The header deadline is 30 seconds: a client sending one header byte every two seconds is cut
// off then, while everybody else is served.
TEST_F(Server, SlowHeaderClientIsCutOffWhileOthersAreServed) {
  RawClient slow(server_->port());
  const std::string request = "GET /api/v1/version HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
  bool cut = false;
  // At most 40 of the 138 bytes are sent, so the header never becomes complete. With waits of up
  // to two seconds, 40 rounds last about 80 seconds, well beyond the deadline.
  for (size_t i = 0; i < 40 && !cut; ++i) {
    if (!slow.Send(request.substr(i, 1))) {
      cut = true;
      break;
    }
    EXPECT_EQ(Call({"GET", "/api/v1/version", {}, ""}).status, 200);
    // This wait also sets the pace of the client: it lasts up to two seconds, unless the server
    // closes the connection earlier.
    cut = slow.ClosedByServer(2000);
  }
  EXPECT_TRUE(cut);
}

TEST(ServerLifecycle, AnOversizedUploadWithoutCredentialsIsRefusedForTheCredentials) {
  // The upload breaks two rules here: it is over the limit of 1000 bytes, and this server does not
  // enable anonymous submission. The 401 shows that the caller is judged before the size.
  ServerProcess server({"--unsafe", "--enable-user-api", "Tasks.TaskSizeLimit=1000"});
  const HttpRequest upload{
      "POST", "/api/v1/submit", {{"Content-Type", "application/x-zelvik-mps"}}, kAfiro};
  EXPECT_EQ(server.Send(upload).status, 401);
}

TEST(ServerLifecycle, JobDirectoryAndItsNewParentsAreTheOwnersAlone) {
  char tmpl[] = "/tmp/orvane-jobdir-XXXXXX";
  const fs::path base = mkdtemp(tmpl);
  const fs::path tasks = base / "new" / "parents" / "tasks";
  {
    // The job directory lies outside the server's own directory, below two parents that do not
    // exist yet. All three levels must be there when the constructor returns, since it waits until
    // the server listens.
    ServerProcess server({"Paths.TaskBaseDir=" + tasks.string()});
    for (const fs::path& dir : {base / "new", base / "new" / "parents", tasks}) {
      struct stat st {};
      ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
      // st_mode also holds the file type, so the mask keeps only the permission bits. The
      // directory `base` is left out because mkdtemp made it, not the server.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
  }
  // The server ended with the block above, so nothing uses the directory any more.
  fs::remove_all(base);
}

TEST(ServerLifecycle, ShutdownByKey) {
  ServerProcess server;
  // The server writes its key to the file named by -S. The constructor returns only after the
  // listening line, and the key is expected to be there by then.
  const std::string key = ReadFile(server.key_file());
  ASSERT_EQ(key.size(), 36u);
  // The key has to match exactly: a line break at the end makes 37 bytes and is refused, as are 64
  // extra bytes and an empty body. The wrong attempts come first because the right key ends the
  // server.
  EXPECT_EQ(server.Send({"POST", "/api/v1/shutdown", {}, key + "\n"}).status, 401);
  EXPECT_EQ(server.Send({"PUT", "/api/v1/shutdown", {}, key + std::string(64, 'x')}).status, 401);
  EXPECT_EQ(server.Send({"POST", "/api/v1/shutdown", {}, ""}).status, 401);
  EXPECT_EQ(server.Send({"POST", "/api/v1/shutdown", {}, key}).status, 200);
  // Waiting for the exit first means that the search for the key below covers everything the
  // server wrote, including its last lines.
  EXPECT_EQ(server.WaitExit(), 0) << server.Output();
  EXPECT_THAT(server.Output(), Not(HasSubstr(key)));  // the key is never logged
}

// The solve in flight is asked to stop and answers with the best solution it found (all of
// p0033's, when it was quicker than the stop).
TEST(ServerLifecycle, SigtermAnswersInFlightSolveAndExitsZero) {
  ServerProcess server;
  // The request blocks until the solve is answered, so it needs a thread of its own. The thread
  // uses `server` by reference and must be joined before that object goes away.
  std::thread solve([&] {
    HttpResponse r =
        server.Send({"POST",
                     "/api/v1/submit+solve",
                     {{"Content-Type", "application/x-zelvik-mps"}, {"Accept", "text/plain"}},
                     TestData("miplib/p0033.mps")});
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("Objective:"));
  });
  // Once the solver has taken the job (it created the job's log), stop the server.
  auto started = [&] {
    std::error_code ec;
    // With an error code, the iterator of a directory that does not exist yet is simply the end,
    // so the function returns false and the caller polls again.
    for (const auto& job : fs::directory_iterator(server.dir() / "tasks", ec)) {
      if (fs::exists(job.path() / "solver.log", ec)) return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !started(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // EXPECT, not ASSERT: leaving the test here would destroy a thread that is still joinable, which
  // terminates the whole test program.
  EXPECT_TRUE(started());
  // The stop arrives while the request is open. Status 0 means that the server ended in its own
  // way; death by the signal would give 143 (128 + 15).
  EXPECT_EQ(server.Terminate(), 0) << server.Output();
  solve.join();
}

TEST(ServerLifecycle, StopClosesIdleConnectionsAtOnceWhileASolveFinishes) {
  // The solve cannot finish the problem (the time limit only bounds the test): the stop ends
  // it with the best solution found.
  ServerProcess server({"Tasks.TimeLimit=10s"});
  RawClient idle(server.port());
  // A complete exchange comes first, so the connection is between requests when the stop arrives,
  // not waiting for its first one.
  std::optional<http::testing::Response> version =
      idle.Roundtrip("GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(version);
  ASSERT_EQ(version->status, 200);  // now idle, kept alive

  RawClient busy(server.port());
  const std::string problem = MarketSplit(6, 50, 3);
  ASSERT_TRUE(
      busy.Send("POST /api/v1/submit+solve HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                "Content-Type: application/x-zelvik-lp\r\nContent-Length: " +
                std::to_string(problem.size()) + "\r\n\r\n" + problem));
  std::optional<http::testing::Response> solved;
  std::thread reader([&] { solved = busy.Read(); });
  // Once the solver has written to the job's log, stop the server.
  auto solving = [&] {
    std::error_code ec;
    for (const auto& job : fs::directory_iterator(server.dir() / "tasks", ec)) {
      // file_size answers -1 (with ec set) while the log does not exist yet.
      std::error_code size_ec;
      // This asks for more than the existence of the log: text in it shows that the solver is at
      // work, so the stop meets a running solve.
      const auto size = fs::file_size(job.path() / "solver.log", size_ec);
      if (!size_ec && size > 0) return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !solving(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(solving());
  // Terminate would block until the server has ended. RequestStop returns at once, so the idle
  // connection can be checked while the solve is still being wound up.
  server.RequestStop();
  EXPECT_TRUE(idle.ClosedByServer(5000));
  reader.join();
  ASSERT_TRUE(solved);
  EXPECT_EQ(solved->status, 200) << solved->body << "\n" << server.Output();
  // The same code as after a break request: the solve was stopped, and its client still got a full
  // answer.
  EXPECT_EQ(solved->Header("x-zelvik-trm-code"), "ZVX_RES_TRM_STOPPED");
  EXPECT_EQ(server.WaitExit(), 0) << server.Output();
}

TEST(ServerLifecycle, UserApiNeedsTlsOrUnsafe) {
  ServerProcess server({"--enable-user-api"});
  // The status is 404 and not 401, because without TLS or --unsafe the route does not exist at
  // all. The server still starts with the option given.
  EXPECT_EQ(server.Send({"GET", "/api/v1/whoami", {}, ""}).status, 404);
  // Without the user API every submission runs as the anonymous user, which may submit.
  EXPECT_EQ(
      server
          .Send({"POST", "/api/v1/submit", {{"Content-Type", "application/x-zelvik-mps"}}, kAfiro})
          .status,
      200);
}

TEST(ServerLifecycle, Https) {
  char tmpl[] = "/tmp/orvane-tls-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  RunResult gen = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                              "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                              "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  ServerProcess server({"Http.UseTLS=true", "Http.TLSCertFile=" + cert, "Http.TLSKeyFile=" + key,
                        "Http.TLSMinVersion=1.3"});
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/version";
  // --cacert makes curl accept this certificate with its verification left on, so the success also
  // covers the certificate that the server presents.
  RunResult ok = RunProgram({"/usr/bin/curl", "-s", "--cacert", cert, url});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "3.0.22");
  // The client offers at most TLS 1.2 and the server demands 1.3, so the handshake must fail and
  // curl ends with an error status.
  RunResult old = RunProgram({"/usr/bin/curl", "-s", "--cacert", cert, "--tls-max", "1.2", url});
  EXPECT_NE(old.status, 0);  // below the minimum version
  // Browsers are told to keep to HTTPS (the default Http.StrictTransportSecurity, 9125 hours).
  RunResult head =
      RunProgram({"/usr/bin/curl", "-s", "-D", "-", "-o", "/dev/null", "--cacert", cert, url});
  // The header counts in seconds: 9125 hours times 3600 is 32850000. curl writes the headers to
  // standard output and discards the body, and the line end in the pattern makes sure that nothing
  // follows the number.
  EXPECT_THAT(head.out, HasSubstr("Strict-Transport-Security: max-age=32850000\r\n"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::e2e
