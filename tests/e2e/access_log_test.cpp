// The verbose access log of the real server: it names every request with its query, but never
// the values of keys that carry secrets (passwords, job codes, keys).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using json = nlohmann::json;

// Whether the server's output holds text, waiting for it to be written (the line of a request
// is written once its answer went out).
bool OutputShows(const ServerProcess& server, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(AccessLog, SecretQueryValuesAreRedacted) {
  ServerProcess server({"--unsafe", "--enable-user-api", "API.EnableV0API=true", "-v"});
  const std::string cookie = LoginCookie(server);
  ASSERT_FALSE(cookie.empty()) << server.Output();

  const struct {
    std::string target;
    std::vector<std::string> secrets;  // must not appear anywhere in the output
    std::string logged;                // the target as the log must show it
  } cases[] = {
      {"/users/api/user/create?userid=logcarol&email=c%40example.org&password=Secret-1-pw"
       "&permissions=login",
       {"Secret-1-pw"},
       "/users/api/user/create?userid=logcarol&email=c%40example.org&password=REDACTED"
       "&permissions=login"},
      {"/users/api/user/update?userid=admin&password=Secret-2-new&oldpassword=Secret-3-old",
       {"Secret-2-new", "Secret-3-old"},
       "/users/api/user/update?userid=admin&password=REDACTED&oldpassword=REDACTED"},
      {"/users/api/user/update?userid=logcarol&newpassword=Secret-4-np&name=Carol",
       {"Secret-4-np"},
       "/users/api/user/update?userid=logcarol&newpassword=REDACTED&name=Carol"},
      {"/api/v1/solution?token=6d1f0c52-8f3a-4b7e-9c2d-1e5a7b9c0d3f",
       {"6d1f0c52-8f3a-4b7e-9c2d-1e5a7b9c0d3f"},
       "/api/v1/solution?token=REDACTED"},
      {"/api/log?token=Secret-5-job&offset=0",
       {"Secret-5-job"},
       "/api/log?token=REDACTED&offset=0"},
      {"/api/v1/version?key=Secret-6&secret=Secret-7&access_token=Secret-8&Api_Key=Secret-9"
       "&PASSWORD=Secret-10&pass%77ord=Secret-11&monkey=visible",
       {"Secret-6", "Secret-7", "Secret-8", "Secret-9", "Secret-10", "Secret-11"},
       "/api/v1/version?key=REDACTED&secret=REDACTED&access_token=REDACTED&Api_Key=REDACTED"
       "&PASSWORD=REDACTED&pass%77ord=REDACTED&monkey=visible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = server.Send({"GET", c.target, {{"Cookie", cookie}}, ""});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(OutputShows(server, "\"" + c.logged + "\"")) << server.Output();
  }
  const std::string output = server.Output();
  for (const auto& c : cases) {
    for (const std::string& secret : c.secrets) {
      EXPECT_THAT(output, testing::Not(testing::HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace orvane::e2e
