/*
 * Answers the account and status requests. The plain view and the handlers made by the factory
 * functions build their JSON on each call and send it as text; the factories' lambdas hold
 * references or pointers to the database, task manager and relay, but own their copies of the
 * cookie name and the solver list. The user-bound views start with RequireUser, whose result they
 * use without a check.
 */
#include "api/v1/view/views.h"

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "api/v1/action/negotiation.h"
#include "cluster/registry.h"
#include "cluster/relay.h"
#include "logging/serverlog.h"
#include "version/version.h"

namespace orvane::api::view {

using ordered_json = nlohmann::ordered_json;

// Both objects keep the order written here, as ordered_json does not sort. "enabled" is the
// inverse of "Disabled", so the two cannot contradict each other.
std::string whoAmIJSON(const models::User& user) {
  ordered_json permissions = {
      {"admin", user.PermAdmin},
      {"create-tokens", user.PermCreateAccessTokens},
      {"enabled", !user.Disabled},
      {"login", user.PermLogin},
      {"submit", user.PermSubmit},
      {"use-api", user.PermUseAPI},
      {"use-tokens", user.PermUseAccessTokens},
  };
  ordered_json reply = {
      {"Disabled", user.Disabled}, {"Email", user.Email},        {"Loggedin", true},
      {"Name", user.Name},         {"Permissions", permissions}, {"Userid", user.Username},
  };
  return reply.dump();
}

void UserWhoAmIView(http::Context& c) {
  const models::User& user = RequireUser(c);
  logging::Debugf("WhoAmI? %s", user.Username);
  c.Data(200, "application/json; charset=utf-8", whoAmIJSON(user));
}

http::Handler Logout(database::Connection& db, std::string cookie_name) {
  return [&db, cookie_name = std::move(cookie_name)](http::Context& c) {
    const models::User& user = RequireUser(c);
    // A request without the session cookie has nothing to delete and still gets 204.
    if (auto cookie = c.req.Cookie(cookie_name)) {
      // A session that was not deleted would still log its holder in.
      if (auto d = user.DeleteSession(db, *cookie); !d) {
        logging::Errorf("Logout of %q failed: %v", user.Username, d.error());
        c.AbortWithStatus(500);
        return;
      }
    }
    c.Status(204);
  };
}

http::Handler BasicVersion(std::vector<std::string> solver_versions) {
  // The list becomes a JSON array once, when the handler is made; each JSON reply copies it, so
  // the captured value stays unchanged between requests.
  return [zelvik = ordered_json(std::move(solver_versions))](http::Context& c) {
    // The first of the two supported types, in the order GetAccept returns them, decides. Other
    // types are passed over, and when neither appears the reply is plain text.
    for (const auto& mime : action::GetAccept(c.req.Header("Accept"))) {
      if (mime == "text/plain") break;
      if (mime == "application/json") {
        ordered_json reply = {{"version-str", version::VersionStr},
                              {"release", version::Release},
                              {"version", version::Version},
                              {"zelvik", zelvik}};
        c.Data(200, "application/json; charset=utf-8", reply.dump());
        return;
      }
    }
    c.String(200, version::VersionStr);
  };
}

http::Handler Stats(taskman::TaskManager& tm, const cluster::Relay* relay) {
  return [&tm, relay](http::Context& c) {
    taskman::Stats s = tm.GetStats();
    nlohmann::json reply{{"cpu-use-pct", s.cpuloadpct},
                         {"mem-use-kb", s.memloadkb},
                         {"queue-length", s.queued},
                         {"running-jobs", s.running}};
    // Without a relay the reply has no "cluster" member at all. With one, an unreadable registry
    // fails the whole request, even though the local figures are already at hand.
    if (relay != nullptr) {
      auto nodes = cluster::ListNodes(relay->db());
      if (!nodes) {
        logging::Error("Stats: the node registry cannot be read: ", nodes.error());
        c.String(500, "The cluster's node registry cannot be read now; try again later");
        return;
      }
      nlohmann::json list = nlohmann::json::array();
      for (const cluster::NodeInfo& n : *nodes) {
        // "alive" is worked out here from the age of the heartbeat: a node whose age has just
        // reached lost_after already counts as lost, because the comparison is strict. Such a node
        // stays in the list with "alive" false.
        list.push_back({{"name", n.name},
                        {"url", n.url},
                        {"heartbeat-age-ms", n.age.count()},
                        {"alive", n.age < relay->options().lost_after},
                        {"running", n.running},
                        {"queued", n.queued},
                        {"workers", n.workers}});
      }
      reply["cluster"] = {{"node", relay->options().name}, {"nodes", std::move(list)}};
    }
    c.Data(200, "application/json; charset=utf-8", reply.dump());
  };
}

}  // namespace orvane::api::view
