// Authentication and permission middleware of the API routes. The handlers look callers up in
// the database connection they are given, which must outlive them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "database/models/models.h"
#include "http/http.h"

namespace orvane::api {

// Where a route takes an access token from: the API's own header, or also the standard
// "Authorization: Bearer" header (for scrapers such as Prometheus, which can send no other).
enum class TokenHeaders { kZelvikOnly, kAlsoBearer };

// Finds the caller by access token (X-Zelvik-Access-Token, else "Authorization: Bearer" where
// allowed), else by session cookie, else takes the fallback user when there is one; otherwise
// 401. Credentials that cannot be checked against the database are answered 500
// (AnswerUnreadableAccounts). A session cookie on a request that http::SameOriginWrites marked
// as another site's write is refused with 403.
http::Handler AuthMiddleWare(database::Connection& db, std::string cookie_name,
                             std::optional<models::User> fallback,
                             TokenHeaders token_headers = TokenHeaders::kZelvikOnly);
// Every request acts as the given (anonymous) user.
http::Handler NoAuth(models::User anonymous);
// The enabled user of a valid login session named by the cookie; nullopt without one (no
// cookie, an unknown, expired or ended session, a user disabled or without the log-in right). An
// error when the session could not be looked up: that is no refusal, see AnswerUnreadableAccounts.
Result<std::optional<models::User>> SessionUser(const http::Context& c, database::Connection& db,
                                                const std::string& cookie_name);
// Answers a request whose credentials could not be checked because the account records could
// not be read (500 with a message; the details go to the log as an error): an outage, not a
// refusal, so no 401 and no failed log-in.
void AnswerUnreadableAccounts(http::Context& c, std::string_view what, const Error& e);
// Answers 503 with Retry-After when e says that no password check could start now (too many
// at once; database::ErrDerivationBusy) and returns true; false, answering nothing, otherwise.
bool AnswerBusyPasswordChecks(http::Context& c, const Error& e);
// Logs in with a JSON {Username, Password} body: a new session and its cookie.
// secure_cookie: the cookie carries Secure and HttpOnly (off only with --unsafe). Failed
// attempts back off per user name and client address (LoginThrottle): 429 with Retry-After.
http::Handler Login(database::Connection& db, std::string cookie_name,
                    std::chrono::nanoseconds session_timeout, bool secure_cookie);
// Permission checks of the authenticated user.
void APIVerify(http::Context& c);
void VerifySubmit(http::Context& c);

}  // namespace orvane::api
