// The request-context values the middleware sets and the handlers read.
#pragma once

#include "database/models/job_model.h"
#include "database/models/models.h"
#include "http/http.h"

namespace orvane::api {

inline constexpr const char* kUserKey = "User";
inline constexpr const char* kJobKey = "Job";
inline constexpr const char* kTokenKey = "AccessToken";

// The access token a request was authenticated by. Without one the request acts with its user's
// full current rights (a session, a log-in, the anonymous user); with one, the user's flags are
// already narrowed by the token, and the token bounds what the request may hand on.
struct TokenGrant {
  models::PermissionMask permissions = 0;
  models::Time expiry{};
};
inline const TokenGrant* tokenFromContext(const http::Context& c) {
  return c.Get<TokenGrant>(kTokenKey);
}

// The authenticated user, or nullptr when none was set (or something else was).
inline const models::User* userFromContext(const http::Context& c) {
  return c.Get<models::User>(kUserKey);
}
inline const models::Job* jobFromContext(const http::Context& c) {
  return c.Get<models::Job>(kJobKey);
}

// The user, for handlers behind the authentication middleware; a missing user is a wiring
// fault, answered 500 by the recovery middleware.
const models::User& RequireUser(const http::Context& c);

}  // namespace orvane::api
