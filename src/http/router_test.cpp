// Routing, middleware chains, context values, cookies, binding, proxies and cross-origin rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/bind.h"
#include "http/http.h"
#include "http/middleware.h"
#include "http/proxies.h"
#include "http/testing.h"
#include "http/urltext.h"

namespace orvane::http {
namespace {

using testing::Get;
using testing::RawClient;
using testing::Response;
using testing::TestServer;
using namespace std::chrono_literals;

// A stopping server waits until its last connection has closed, and a lingering one closes when
// its client does or at the linger deadline. That deadline is enforced by the reaper's sweep, so
// 200 ms with a sweep every 20 ms bounds how long such a connection can hold up the end of a test.
ServerOptions FastOptions() {
  ServerOptions o;
  o.linger_timeout = 200ms;
  o.reap_interval = 20ms;
  return o;
}

// A middleware that appends its name to the "trace" value, optionally stopping the chain.
Handler Step(std::string name, int stop_with = 0) {
  // Captured by value, as the handler lives in the router long after Step has returned.
  return [name, stop_with](Context& c) {
    const std::string* t = c.Get<std::string>("trace");
    // The new text is built in full from the old value before Set replaces it, so t is not used
    // after the value it points to has gone. The first step finds no value and adds no comma.
    c.Set("trace", (t ? *t + "," : "") + name);
    // The name is recorded before the abort, so a step that stops the chain still counts as run.
    if (stop_with != 0) c.AbortWithStatus(stop_with);
  };
}

// Ends a chain by sending the trace as the body; an empty body with status 200 means that no Step
// ran before it.
void Reply(Context& c) {
  const std::string* t = c.Get<std::string>("trace");
  c.String(200, t ? *t : "");
}

TEST(RouterTest, ChainsRunInRegistrationOrderAndStopOnAbort) {
  Router r;
  // Registered ahead of Use, so the global step is not part of this route's chain and the expected
  // body is empty.
  r.GET("/before-use", {Reply});
  r.Use(Step("global"));
  RouteGroup api = r.Group("/api", {Step("api")});
  // The prefix has no leading slash here; the group still serves "/api/v1/...", as the cases below
  // show.
  RouteGroup v1 = api.Group("v1");
  v1.Use(Step("v1"));
  v1.GET("/x", {Step("route"), Reply});
  // The abort in "auth" keeps both "never" and Reply from running, which is why the answer is a
  // 401 with an empty body instead of a trace.
  v1.GET("/denied", {Step("auth", 401), Step("never"), Reply});
  api.GET("/y", {Reply});  // the v1 middleware is not the api group's
  // Next() runs the rest of the chain and comes back.
  r.GET("/around", {[](Context& c) {
                      c.Set("trace", std::string("in"));
                      c.Next();
                      // A header can still be set after Next() because String only fills the
                      // response; the connection loop sends it once the whole chain has returned.
                      // The status read here is the 200 that Reply has set.
                      c.SetHeader("X-After", std::to_string(c.StatusCode()));
                    },
                    Reply});
  // The fallback runs behind the router's own middleware but not behind a group's: "/api/v1/x/"
  // differs from the route by its trailing slash, matches nothing, and yields "custom global"
  // without "api" or "v1".
  r.NoRoute([](Context& c) {
    const std::string* t = c.Get<std::string>("trace");
    c.String(404, "custom " + (t ? *t : ""));
  });

  TestServer s(r, FastOptions());
  RawClient c(s.port());
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/before-use", 200, ""},
      {"/api/v1/x", 200, "global,api,v1,route"},
      {"/api/v1/denied", 401, ""},
      {"/api/y", 200, "global,api"},
      {"/api/v1/x/", 404, "custom global"},
      {"/api/v%31/x", 200, "global,api,v1,route"},  // routing is on the decoded path
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::optional<Response> resp = c.Roundtrip(Get(tc.path));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, tc.status);
    EXPECT_EQ(resp->body, tc.body);
  }
  std::optional<Response> resp = c.Roundtrip(Get("/around"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "in");
  EXPECT_EQ(resp->Header("x-after"), "200");
}

TEST(RouterTest, ContextValuesTellMissingFromForeign) {
  Router r;
  r.GET("/v", {[](Context& c) {
          // The value is stored as an int. Asking for it as a string gives null, just as a missing
          // name does, so only Value() can tell a name that is set with another type from one that
          // is not set.
          c.Set("n", 42);
          std::string out;
          out += c.Get<int>("n") ? "int " : "no-int ";
          out += c.Get<std::string>("n") ? "string " : "no-string ";
          out += c.Value("n") ? "set " : "unset ";
          out += c.Value("missing") ? "set" : "unset";
          c.String(200, out);
        }});
  TestServer s(r, FastOptions());
  RawClient c(s.port());
  std::optional<Response> resp = c.Roundtrip(Get("/v"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "int no-string set unset");
}

TEST(RouterTest, QueryCookiesAndResponseHeaders) {
  Router r;
  r.GET("/q", {[](Context& c) {
          std::string out = c.req.Query("a").value_or("<none>") + "|" +
                            c.req.Query("b").value_or("<none>") + "|" +
                            std::to_string(c.req.QueryValues("a").size()) + "|" +
                            c.req.Cookie("sid").value_or("<none>") + "|" +
                            c.req.Cookie("other").value_or("<none>");
          // The line break in the value would start a second header if it were written as it is.
          // CR and LF are dropped, and the rest is quoted because it contains a blank.
          c.SetCookie({.name = "sid",
                       .value = "v\r\nSet-Cookie: evil=1",
                       .path = "/",
                       .max_age = 3600,
                       .secure = true,
                       .http_only = true,
                       .same_site = "Lax"});
          c.SetHeader("X-Split", "a\r\nInjected: yes");
          c.String(200, out);
        }});
  TestServer s(r, FastOptions());
  RawClient c(s.port());
  std::optional<Response> resp =
      c.Roundtrip(Get("/q?a=1+2%21&a=second&flag", "Cookie: x=1; sid=\"abc\"\r\n"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "1 2!|<none>|2|abc|<none>");
  EXPECT_EQ(resp->Header("set-cookie"),
            "sid=\"vSet-Cookie: evil=1\"; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(resp->Header("injected"), "");
  // In an ordinary header CR and LF each become a blank instead of vanishing, hence the two blanks
  // after "a". The text stays inside X-Split and no header named Injected appears.
  EXPECT_EQ(resp->Header("x-split"), "a  Injected: yes");
}

TEST(TextTest, QueryAndCookieParsing) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A name without "=" gets an empty value, and the empty part between "&&" is skipped. A pair
  // with a broken escape ("%zz", or "%2" cut short) is dropped alone, without spoiling its
  // neighbours.
  EXPECT_EQ(ParseQuery("a=1&b=&c&&d=%41+x&bad=%zz&e=%2"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "A x"}}));
  // Blanks around names and values and the quotes around a value are removed; a part without "="
  // or with an empty name is dropped.
  EXPECT_EQ(ParseCookies(" a=1;b=\"q\" ; junk; =x; c = 3"),
            (Pairs{{"a", "1"}, {"b", "q"}, {"c", "3"}}));
  // With false, "+" stays a plus, as paths need it. The connection loop decodes paths this way
  // before routing, so "%2F" becomes an ordinary slash there.
  EXPECT_EQ(PercentDecode("/a%2Fb+c", false), "/a/b+c");
  // A broken escape gives no result at all rather than a partial one; for a request path the
  // connection loop turns that into a 400.
  EXPECT_EQ(PercentDecode("%4", false), std::nullopt);
}

TEST(TextTest, RedactedTargetsHideSecretQueryValues) {
  // Key names match without regard to case, and the key keeps its original spelling in the output.
  // "oldpassword" is hidden but "keyword" is not, so containing "key" is not enough. An empty
  // value is still replaced, while a key without "=" has nothing to hide.
  const struct {
    std::string target;
    std::string want;
  } cases[] = {
      {"/api/v1/version", "/api/v1/version"},
      {"/a?userid=bob&enable=on", "/a?userid=bob&enable=on"},
      {"/a?password=pw&oldpassword=old&userid=bob",
       "/a?password=REDACTED&oldpassword=REDACTED&userid=bob"},
      {"/solve?token=0b7e4f6a-1111-4222-8333-944445555666", "/solve?token=REDACTED"},
      {"/a?NewPassword=x&ACCESS_TOKEN=y&client-secret=z&key=k&keyword=w",
       "/a?NewPassword=REDACTED&ACCESS_TOKEN=REDACTED&client-secret=REDACTED&key=REDACTED&"
       "keyword=w"},
      // Keys are compared as the server reads them: decoded, also with "+" for a blank.
      {"/a?pass%77ord=x&%70assword=y&my+token=z",
       "/a?pass%77ord=REDACTED&%70assword=REDACTED&"
       "my+token=REDACTED"},
      // A key the server cannot decode might be anything.
      {"/a?pa%zzss=x&name=n", "/a?pa%zzss=REDACTED&name=n"},
      {"/a?password&&token=&=v", "/a?password&&token=REDACTED&=v"},
      {"/a?", "/a?"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedTarget(c.target), c.want) << c.target;
}

TEST(CookieTest, HeaderValues) {
  struct Case {
    Cookie c;
    std::string want;
  };
  // Characters that would end the value or its quoting are removed ("x;y\"z" becomes "xyz"), while
  // a blank only causes quoting. A negative max_age is written as Max-Age=0, which makes the
  // browser delete the cookie; an unset one writes no Max-Age.
  const Case cases[] = {
      {{.name = "a", .value = "b"}, "a=b"},
      {{.name = "a", .value = "has space"}, "a=\"has space\""},
      {{.name = "a;b", .value = "x;y\"z"}, "ab=xyz"},
      {{.name = "gone", .value = "", .path = "/", .max_age = -1}, "gone=; Path=/; Max-Age=0"},
      {{.name = "d", .value = "1", .domain = "example.org"}, "d=1; Domain=example.org"},
  };
  for (const Case& tc : cases) EXPECT_EQ(CookieHeaderValue(tc.c), tc.want);
}

TEST(BindTest, JSONBodies) {
  // The numeric defaults of -1 make an untouched field visible: cases that leave First out, or
  // give it as null, expect -1 and not 0.
  struct Params {
    std::string Token;
    int64_t First = -1;
    int32_t Small = -1;
    bool Asc = false;
    double Ratio = 0;
    std::vector<std::string> Names;
  };
  struct Case {
    std::string body;
    bool ok;
    std::string token;
    int64_t first;
  };
  // Names match in any case, but an exact match wins over another spelling. A null, alone or as a
  // field's value, leaves the defaults, while an empty body is an error. Nothing is converted or
  // cut: "5" and 1.5 are no integers, 9223372036854775808 is one above the int64_t maximum, and
  // 4294967296 (2 to the 32nd) would become 0 if truncated to 32 bits.
  const Case cases[] = {
      {R"({"Token":"t","First":5})", true, "t", 5},
      {R"({"token":"lower","FIRST":7,"unknown":[1,2]})", true, "lower", 7},
      {R"({"TOKEN":"upper","Token":"exact"})", true, "exact", -1},
      {R"({"Token":null,"First":null})", true, "", -1},
      {"null", true, "", -1},
      {" null ", true, "", -1},
      {R"({"First":"5"})", false, "", -1},
      {R"({"First":1.5})", false, "", -1},
      {R"({"First":9223372036854775808})", false, "", -1},
      {R"({"Small":4294967296})", false, "", -1},
      {R"({"Asc":"true"})", false, "", -1},
      {R"({"Names":["a",1]})", false, "", -1},
      {R"([1,2])", false, "", -1},
      {"", false, "", -1},
      {"{not json", false, "", -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    Params p;
    Result<void> r = BindJSONText(tc.body, {{"Token", &p.Token},
                                            {"First", &p.First},
                                            {"Small", &p.Small},
                                            {"Asc", &p.Asc},
                                            {"Ratio", &p.Ratio},
                                            {"Names", &p.Names}});
    EXPECT_EQ(r.has_value(), tc.ok);
    // The fields are compared only after a success; what a failed bind leaves in them is not part
    // of the contract tested here.
    if (tc.ok) {
      EXPECT_EQ(p.Token, tc.token);
      EXPECT_EQ(p.First, tc.first);
    }
  }
}

// Nesting is bounded while parsing: a body as deep as the limit reads, one level more or a
// hundred thousand levels (which would exhaust a thread's stack once a tree is built) do not.
TEST(BindTest, JSONNestingIsBounded) {
  // Repeats open, then adds inner, then repeats close: "[", "", "]" at depth 2 gives "[[]]". With
  // an empty close it also builds flat text, such as "1,1,1," at depth 3.
  auto nested = [](const std::string& open, const std::string& inner, const std::string& close,
                   int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += inner;
    for (int i = 0; i < depth; ++i) out += close;
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested("[", "", "]", kJSONMaxDepth), true},
      {"arrays past the limit", nested("[", "", "]", kJSONMaxDepth + 1), false},
      {"objects at the limit", nested("{\"a\":", "1", "}", kJSONMaxDepth), true},
      {"objects past the limit", nested("{\"a\":", "1", "}", kJSONMaxDepth + 1), false},
      {"100,000 arrays", nested("[", "", "]", 100000), false},
      {"100,000 unclosed objects", nested("{\"a\":", "", "", 100000), false},
      {"deep after a long flat part",
       "[" + nested("1,", "", "", 100000) + nested("[", "", "]", 100000) + "]", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<nlohmann::json> doc = ParseJSON(tc.text);
    EXPECT_EQ(doc.has_value(), tc.ok);
    if (!tc.ok) {
      // The message matters, not just the failure: the unclosed objects would be refused as bad
      // syntax anyway, and only this text shows that the depth limit stopped the parser first.
      EXPECT_NE(doc.error().text().find("nested deeper"), std::string::npos);
    }
  }
}

TEST(BindTest, HandlersAnswerBadInputThemselves) {
  struct Params {
    std::string Owner;
    int64_t First = 0;
    bool Asc = false;
  };
  Router r;
  // The routes capture this lambda by reference, so it must outlive the server; it does, since the
  // server is declared later and destroyed first.
  auto reply = [](Context& c, const Params& p) {
    c.String(200, p.Owner + "/" + std::to_string(p.First) + "/" + (p.Asc ? "asc" : "desc"));
  };
  r.POST("/json", {[&](Context& c) {
           Params p;
           // On false the error answer has already been set, so the handler only returns. The last
           // argument bounds the body at 100 bytes, which the case with an owner of 200 characters
           // exceeds, giving 413 instead of 400.
           if (!BindJSON(c, {{"Owner", &p.Owner}, {"First", &p.First}, {"Asc", &p.Asc}}, 100)) {
             return;
           }
           reply(c, p);
         }});
  r.GET("/query", {[&](Context& c) {
          Params p;
          // The true marks "first" as required: the query that leaves it out is answered 400,
          // while a missing "asc" keeps its default. A repeated parameter binds its first value,
          // and "T" counts as a boolean but "yes" does not.
          if (!BindQuery(c, {{"owner", &p.Owner}, {"first", &p.First, true}, {"asc", &p.Asc}})) {
            return;
          }
          reply(c, p);
        }});
  TestServer s(r, FastOptions());
  auto post = [](const std::string& body) {
    return "POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {post(R"({"owner":"ann","first":3,"asc":true})"), 200, "ann/3/asc"},
      {post(""), 400, ""},
      {post("[]"), 400, ""},
      {post(R"({"first":true})"), 400, ""},
      {post(R"({"owner":")" + std::string(200, 'x') + R"("})"), 413, ""},
      {Get("/query?owner=bob&first=2&first=9&asc=T"), 200, "bob/2/asc"},
      {Get("/query?owner=bob&first=-4"), 200, "bob/-4/desc"},
      {Get("/query?owner=bob"), 400, ""},
      {Get("/query?first=x"), 400, ""},
      {Get("/query?first=1&asc=yes"), 400, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    // A new connection for each case, so that no answer depends on what an earlier bad request did
    // to the connection.
    RawClient c(s.port());
    std::optional<Response> resp = c.Roundtrip(tc.request);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, tc.status);
    EXPECT_EQ(resp->body, tc.body);
  }
}

TEST(ProxyTest, ClientAddressesThroughTrustedProxies) {
  // "localhost" is a name, not an address, and ends the list. The last entry is therefore not
  // trusted although it is well formed.
  TrustedProxies p = TrustedProxies::Parse({"10.0.0.0/8", "::1", "localhost", "192.168.1.1"});
  EXPECT_EQ(p.size(), 2u);  // the list ends at the entry that is no address
  EXPECT_TRUE(p.Trusted("10.200.3.4"));
  EXPECT_TRUE(p.Trusted("::1"));
  EXPECT_FALSE(p.Trusted("192.168.1.1"));
  EXPECT_FALSE(p.Trusted("11.0.0.1"));

  struct Case {
    std::string peer;
    std::vector<std::string> xff;
    std::string real_ip;
    std::string want;
  };
  // Reading from the right stops at the first hop that is not trusted. What stands further left
  // was reported by that hop and is ignored, as in the third case. If every hop is trusted, the
  // leftmost one is the client. X-Real-IP is used only when X-Forwarded-For yields no address, and
  // an untrusted peer's headers have no effect.
  const Case cases[] = {
      {"10.1.1.1", {"203.0.113.7"}, "", "203.0.113.7"},
      {"10.1.1.1", {"203.0.113.7, 10.2.2.2"}, "", "203.0.113.7"},
      {"10.1.1.1", {"198.51.100.1, 203.0.113.7"}, "", "203.0.113.7"},
      {"10.1.1.1", {"10.3.3.3, 10.2.2.2"}, "", "10.3.3.3"},
      {"10.1.1.1", {}, "203.0.113.9", "203.0.113.9"},
      {"10.1.1.1", {"not-an-ip"}, "203.0.113.9", "203.0.113.9"},
      {"10.1.1.1", {}, "", "10.1.1.1"},
      {"8.8.8.8", {"203.0.113.7"}, "203.0.113.9", "8.8.8.8"},  // untrusted peer
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.peer);
    EXPECT_EQ(p.ClientIP(tc.peer, tc.xff, tc.real_ip), tc.want);
  }
  EXPECT_EQ(TrustedProxies::Parse({}).ClientIP("10.1.1.1", {"1.2.3.4"}, ""), "10.1.1.1");
  // An IPv4 prefix ends at 32 bits, so "/33" makes the entry invalid and leaves the list empty.
  EXPECT_EQ(TrustedProxies::Parse({"10.0.0.0/33"}).size(), 0u);
}

TEST(ProxyTest, AccessLogShowsTheForwardedClient) {
  Router r;
  std::vector<std::string> lines;
  r.Use(AccessLog([&](std::string_view l) { lines.emplace_back(l); }));
  // The body shows both views of the client: the forwarded address, and the socket's own address
  // with its port. Status 201 lets the log check tell the handler's status from a default 200.
  r.GET("/x", {[](Context& c) { c.String(201, c.req.ClientIP() + " " + c.req.RemoteAddr()); }});
  ServerOptions o = FastOptions();
  // The test client connects over loopback, so trusting that address is what makes its
  // X-Forwarded-For count.
  o.trusted_proxies = {"127.0.0.1"};
  TestServer s(r, o);
  RawClient c(s.port());
  std::optional<Response> resp = c.Roundtrip(Get("/x?y=1", "X-Forwarded-For: 203.0.113.5\r\n"));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->body.starts_with("203.0.113.5 127.0.0.1:")) << resp->body;
  // The log callback appends to lines on a server thread without a lock, so the server is stopped
  // before the vector is read.
  s.Stop();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 201 |"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("203.0.113.5"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("GET     \"/x?y=1\""), std::string::npos) << lines[0];
}

TEST(CorsTest, AllowAndRefuse) {
  CorsOptions list;
  list.allow_origins = {"https://app.example", "https://*.tools.example"};
  list.allow_methods = {"PUT", "POST", "GET"};
  list.allow_headers = {"Origin", "Content-Type"};
  list.expose_headers = {"Content-Type", "X-Token"};
  list.max_age = 12h;
  // Shares the methods, headers and max age with the list variant, but with every origin allowed
  // the answer names "*" instead of repeating the request's Origin.
  CorsOptions all = list;
  all.allow_all_origins = true;
  all.allow_origins.clear();
  Router r;
  r.Group("/list", {Cors(list)}).GET("/x", {[](Context& c) { c.String(200, "ok"); }});
  // A group's middleware runs only for routes that match, so the preflight needs an OPTIONS route
  // of its own for Cors to see it.
  r.Group("/list", {Cors(list)}).Handle("OPTIONS", "/x", {[](Context& c) { c.String(200, "ok"); }});
  r.Group("/all", {Cors(all)}).GET("/x", {[](Context& c) { c.String(200, "ok"); }});
  TestServer s(r, FastOptions());

  struct Case {
    std::string request;
    int status;
    std::string allow_origin;
    std::string expose;
  };
  const Case cases[] = {
      {Get("/list/x"), 200, "", ""},
      {Get("/list/x", "Origin: http://test\r\n"), 200, "", ""},  // the server itself
      {Get("/list/x", "Origin: https://app.example\r\n"), 200, "https://app.example",
       "Content-Type, X-Token"},
      {Get("/list/x", "Origin: https://a.tools.example\r\n"), 200, "https://a.tools.example",
       "Content-Type, X-Token"},
      {Get("/list/x", "Origin: https://evil.example\r\n"), 403, "", ""},
      {Get("/list/x", "Origin: http://app.example\r\n"), 403, "", ""},
      {Get("/all/x", "Origin: https://anything.example\r\n"), 200, "*", "Content-Type, X-Token"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawClient c(s.port());
    std::optional<Response> resp = c.Roundtrip(tc.request);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, tc.status);
    EXPECT_EQ(resp->Header("access-control-allow-origin"), tc.allow_origin);
    EXPECT_EQ(resp->Header("access-control-expose-headers"), tc.expose);
    if (tc.status == 403) {
      EXPECT_TRUE(resp->body.empty());
    }
  }

  RawClient c(s.port());
  std::optional<Response> pre =
      c.Roundtrip("OPTIONS /list/x HTTP/1.1\r\nHost: test\r\nOrigin: https://app.example\r\n\r\n");
  ASSERT_TRUE(pre);
  // The route's own handler would answer 200 with "ok"; the 204 shows that Cors answered the
  // preflight itself and stopped the chain.
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->Header("access-control-allow-methods"), "PUT, POST, GET");
  EXPECT_EQ(pre->Header("access-control-allow-headers"), "Origin, Content-Type");
  // The max age is sent in seconds: 12 h is 12 * 3600 = 43200.
  EXPECT_EQ(pre->Header("access-control-max-age"), "43200");
}

TEST(CorsTest, OriginEntriesAreValidated) {
  struct Case {
    std::string origin;
    bool ok;
  };
  const Case cases[] = {
      {"https://a.example", true}, {"http://a.example", true}, {"*", true},
      {"*.example", true},         {"a.example", false},       {"ftp://a.example", false}};
  for (const Case& tc : cases) {
    CorsOptions o;
    o.allow_origins = {tc.origin};
    EXPECT_EQ(ValidateCorsOptions(o).has_value(), tc.ok) << tc.origin;
  }
}

}  // namespace
}  // namespace orvane::http
