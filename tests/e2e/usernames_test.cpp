// User names through the real server's user-create routes: names that hide or disguise what
// they say, or read like a name already taken, are refused and leave no user behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_client.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using json = nlohmann::json;

std::string PercentEncoded(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", ch);
    out += buf;
  }
  return out;
}

class Usernames : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess({"--unsafe", "--enable-user-api", "API.EnableV0API=true"});
    cookie_ = LoginCookie(*server_);
    ASSERT_FALSE(cookie_.empty()) << server_->Output();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Creates a user by the JSON route (json_route) or the old group's query route, with an e-mail
  // address of its own (the addresses are unique too).
  static HttpResponse Create(const std::string& name, bool json_route) {
    const std::string email = "u" + std::to_string(++users_) + "@example.org";
    if (json_route) {
      return server_->Send(
          {"POST",
           "/api/v1/user/create",
           {{"Cookie", cookie_}},
           json{{"Userid", name}, {"Email", email}, {"Password", "secret pw"}}.dump()});
    }
    return server_->Send({"GET",
                          "/users/api/user/create?userid=" + PercentEncoded(name) +
                              "&email=" + PercentEncoded(email),
                          {{"Cookie", cookie_}},
                          ""});
  }

  static std::vector<std::string> Names() {
    HttpResponse r =
        server_->Send({"POST", "/api/v1/user/list", {{"Cookie", cookie_}}, json::object().dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    if (r.status == 200) {
      for (const json& u : json::parse(r.body)) out.push_back(u.value("Userid", ""));
    }
    return out;
  }

  static ServerProcess* server_;
  static std::string cookie_;
  static int users_;
};
ServerProcess* Usernames::server_ = nullptr;
std::string Usernames::cookie_;
int Usernames::users_ = 0;

TEST_F(Usernames, HostileNamesAreRefusedByEveryCreateRoute) {
  struct Case {
    const char* what;
    std::string name;
    bool json = true;  // JSON text can carry it
  };
  const Case cases[] = {
      {"zero-width space after a name", "admin\u200b"},
      {"ideographic space alone", "\u3000"},
      {"no-break space alone", "\u00a0"},
      {"no-break space after a name", "admin\u00a0"},
      {"right-to-left override", "\u202eadmin"},
      {"right-to-left override in a name", "ad\u202enimda"},
      {"first strong isolate", "\u2068admin"},
      {"zero-width joiner", "ad\u200dmin"},
      {"byte order mark", "\ufeffadmin"},
      {"Hangul filler", "\u3164"},
      {"soft hyphen", "ad\u00admin"},
      {"blank", "   "},
      {"trailing space", "admin "},
      {"control character", "ad\x01min"},
      {"Cyrillic a", "\u0430dmin"},
      {"capitals", "ADMIN"},
      {"Cyrillic and Greek look-alikes", "\u0430\u0501m\u0456n"},
      {"not UTF-8", "adm\xc3\x28in", false},
  };
  const std::vector<std::string> before = Names();
  for (const Case& c : cases) {
    for (bool json_route : {true, false}) {
      if (json_route && !c.json) continue;
      SCOPED_TRACE(std::string(c.what) + (json_route ? " (JSON)" : " (query)"));
      HttpResponse r = Create(c.name, json_route);
      EXPECT_EQ(r.status, 406) << r.body;
    }
  }
  EXPECT_EQ(Names(), before);
}

TEST_F(Usernames, NamesAreStoredInNormalFormAndTheirLookAlikesRefused) {
  // "jose" with a combining acute accent is stored as the single letter é.
  HttpResponse decomposed = Create("jose\u0301", true);
  ASSERT_EQ(decomposed.status, 200) << decomposed.body;
  EXPECT_EQ(json::parse(decomposed.body).value("Userid", ""), "jos\u00e9");
  EXPECT_THAT(Names(), testing::Contains("jos\u00e9"));

  struct Case {
    std::string name;
    int status;
  };
  const Case cases[] = {
      {"jos\u00e9", 406},       // the name itself
      {"JOS\u00c9", 406},       // in capitals
      {"j\u043es\u00e9", 406},  // with a Cyrillic o
      {"jose", 200},            // another name: no accent
      {"Ada Lovelace", 200},
      {"ada lovelace", 406},
      {"\u0410da Lovelace", 406},  // Cyrillic capital A
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Create(c.name, false).status, c.status);
  }
}

}  // namespace
}  // namespace orvane::e2e
