// Every duration setting at its extremes: the server still solves, logs in, hands out tokens and
// stops. The largest value the configuration accepts once overflowed where it became a deadline
// (now + timeout), which put the deadline in the past.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_client.h"
#include "problems.h"
#include "server.h"

namespace orvane::e2e {
namespace {

using json = nlohmann::json;
using testing::HasSubstr;

// The largest duration the configuration accepts (2^63 - 1 nanoseconds, in whole seconds).
constexpr char kLargest[] = "9223372036 seconds";

const char* const kDurationSettings[] = {
    "Http.SessionCookieTimeout",
    "Http.StrictTransportSecurity",
    "API.AccessTokenMaxExpiry",
    "Tasks.SolveTimeout",
    "Tasks.Timeout",
    "Tasks.TimeLimit",
    "Tasks.CPUTimeLimit",
    "Tasks.KeepJobMinAge",
    "Tasks.HousekeepingDelay",
    "Tasks.StopGracePeriod",
    "Tasks.HardTimeoutGrace",
    "Cluster.HeartbeatInterval",
    "Cluster.NodeLostAfter",
    "Slurm.StartTimeout",
};

// A token of the longest lifetime allowed (Expires 0), or "" when none was made.
std::string LongestToken(const ServerProcess& server, const std::string& cookie) {
  HttpResponse r =
      server.Send({"POST",
                   "/api/v1/token/create",
                   {{"Cookie", cookie}},
                   json{{"Expires", 0}, {"Permissions", {"admin", "use-api"}}}.dump()});
  return r.status == 200 ? json::parse(r.body).value("Name", "") : "";
}

TEST(DurationSettings, AfiroSolvesAtEveryExtreme) {
  const std::string afiro = TestData("netlib/afiro.mps");
  for (const char* setting : kDurationSettings) {
    for (const char* value : {"0s", "1ns", kLargest}) {
      const std::string word = std::string(setting) + "=" + value;
      SCOPED_TRACE(word);
      const std::string name(setting);
      const bool zero = std::string(value) == "0s";
      const bool tiny = !zero && std::string(value) == "1ns";
      const std::vector<std::string> args = {"--unsafe", "--enable-user-api",
                                             "--enable-anonymous-submit", word};
      if (name == "Slurm.StartTimeout" && zero) {
        try {
          ServerProcess refused(args);
          ADD_FAILURE() << "the server started";
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("Slurm.StartTimeout must be positive"));
        }
        continue;
      }
      ServerProcess server(args);

      HttpResponse r =
          server.Send({"POST",
                       "/api/v1/submit+solve",
                       {{"Content-Type", "application/x-zelvik-mps"}, {"Accept", "text/plain"}},
                       afiro});
      ASSERT_EQ(r.status, 200) << server.Output();
      const std::string res = r.Header("X-Zelvik-Res-Code");
      if (name == "Tasks.SolveTimeout" && tiny) {
        // The hard limit passes at once: the solver is asked to stop and may or may not have
        // finished afiro by then; either way the job ends with an answer.
        EXPECT_THAT(res, testing::AnyOf("ZVX_RES_OK", "ZVX_RES_ERR_SERVER_HARD_TIMEOUT"))
            << server.Output();
      } else {
        EXPECT_EQ(res, "ZVX_RES_OK") << r.body << server.Output();
        EXPECT_EQ(r.Header("X-Zelvik-Trm-Code"), "ZVX_RES_OK");
        EXPECT_THAT(r.body, HasSubstr("Objective:   -464.7531"));
      }

      // A session and a token of the longest lifetime are good at once, unless that lifetime
      // is (next to) nothing.
      const std::string cookie = LoginCookie(server);
      ASSERT_FALSE(cookie.empty()) << server.Output();
      const bool session_lasts = name != "Http.SessionCookieTimeout" || (!zero && !tiny);
      EXPECT_EQ(server.Send({"GET", "/api/v1/whoami", {{"Cookie", cookie}}, ""}).status,
                session_lasts ? 200 : 401);
      if (session_lasts) {
        const std::string token = LongestToken(server, cookie);
        ASSERT_FALSE(token.empty()) << server.Output();
        const bool token_lasts = name != "API.AccessTokenMaxExpiry" || (!zero && !tiny);
        EXPECT_EQ(
            server.Send({"GET", "/api/v1/whoami", {{"X-Zelvik-Access-Token", token}}, ""}).status,
            token_lasts ? 200 : 401);
      }

      EXPECT_EQ(server.Terminate(), 0) << server.Output();
    }
  }
}

}  // namespace
}  // namespace orvane::e2e
