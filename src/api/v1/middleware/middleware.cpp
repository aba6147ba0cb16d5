/*
 * Two checks that run ahead of a route's handler: one lets administrators through, the other turns
 * a job token into the job that later handlers read from the context under kJobKey.
 */
#include "api/v1/middleware/middleware.h"

#include "api/context.h"
#include "cluster/relay.h"
#include "database/types.h"
#include "logging/serverlog.h"

namespace orvane::api::middleware {

void VerifyAdmin(http::Context& c) {
  const std::any* value = c.Value(kUserKey);
  if (value == nullptr) {
    logging::Debugf("Declined: No Admin privileges: %q", "");
    c.AbortWithStatus(500);
    return;
  }
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so
  // that case can be answered below.
  const models::User* user = std::any_cast<models::User>(value);
  if (user == nullptr) {
    logging::Debug("Unauthorized: Not admin");
    c.AbortWithStatus(500);
    return;
  }
  if (!user->PermAdmin) {
    logging::Debug("Unauthorized: Not admin");
    c.AbortWithStatus(401);
  }
}

http::Handler JobAuth(database::Connection& db, const cluster::Relay* relay) {
  return [&db, relay](http::Context& c) {
    std::string token = c.req.Header("X-Zelvik-Token");
    if (token.empty()) token = c.req.Header("X-Zelvik-Job-Token");
    if (token.empty()) token = c.req.Query("token").value_or("");
    if (token.empty()) {
      logging::Debug("Unauthorized: Job auth");
      c.AbortWithStatus(401);
      return;
    }
    auto job = models::FindJobByToken(db, token);
    if (!job) {
      c.AbortWithStatus(404);
      return;
    }
    // Must come before the job is stored: a relayed request is already answered, and no local
    // handler may find a job for it.
    if (relay != nullptr && relay->Forward(c, *job)) return;
    c.Set(kJobKey, std::move(*job));
  };
}

}  // namespace orvane::api::middleware
