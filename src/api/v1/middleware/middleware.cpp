/*
 * Holds the checks that run ahead of the API handlers; each one either returns quietly, so that
 * the chain goes on, or ends it by aborting with a status. They pass data through the request
 * context: VerifyAdmin needs a user already stored under kUserKey, and OwnerMaySubmit needs the
 * job that JobAuth stores under kJobKey, so it has to come after JobAuth in a chain.
 */
#include "api/v1/middleware/middleware.h"

#include "api/auth.h"
#include "api/context.h"
#include "cluster/relay.h"
#include "database/connection.h"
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
  // The pointer form of any_cast gives null instead of throwing when the stored value is not a
  // User, so that case ends in a 500 too.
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
    // This comes before the job is stored: once Forward returns true the request has been dealt
    // with, and no job is left in the context here.
    if (relay != nullptr && relay->Forward(c, *job)) return;
    c.Set(kJobKey, std::move(*job));
  };
}

http::Handler OwnerMaySubmit(database::Connection& db) {
  return [&db](http::Context& c) {
    const models::Job* job = jobFromContext(c);
    if (job == nullptr) {
      logging::Error("OwnerMaySubmit: no job in the request");
      c.AbortWithStatus(500);
      return;
    }
    // The job code outlives the rights it was uploaded with: whoever holds it must not solve
    // the jobs of an account that has since been disabled or lost the submit right.
    auto owner = models::FindUser(db, models::UserQueryAttributes{job->UserID, "", ""});
    // A missing owner is not a read failure: it falls through to the 401 below, like a disabled
    // one.
    if (!owner && !owner.error().Is(database::ErrRecordNotFound)) {
      return AnswerUnreadableAccounts(c, logging::Sprintf("Owner of job %d", job->ID),
                                      owner.error());
    }
    if (!owner || owner->Disabled || !owner->PermSubmit) {
      logging::Debugf("Declined: job %d: its owner may not submit jobs now", job->ID);
      c.String(401,
               "The job's owner may not submit jobs now: the account is disabled or lacks "
               "the submit right");
      c.Abort();
    }
  };
}

}  // namespace orvane::api::middleware
