/*
 * Identifies the caller of a request and guards the routes behind it. AuthMiddleWare or NoAuth
 * runs first and stores a user in the request context under kUserKey; the permission checks then
 * read it through RequireUser, so they must come later in the chain. Login creates the session
 * whose code SessionUser later looks up from the cookie. Throughout, a refusal (an empty optional
 * or a 401) is kept apart from a failure to read the accounts, which travels as an error and ends
 * in a 500.
 */
#include "api/auth.h"

#include <memory>
#include <variant>

#include "api/context.h"
#include "api/login_throttle.h"
#include "database/connection.h"
#include "database/derivation_slots.h"
#include "database/types.h"
#include "http/bind.h"
#include "http/middleware.h"
#include "logging/serverlog.h"
#include "utils/text.h"

namespace orvane::api {

// A missing user means the route was set up without a handler that stores one, which is a
// programming error and not a client's, hence the exception instead of a 401.
const models::User& RequireUser(const http::Context& c) {
  const models::User* user = userFromContext(c);
  if (user == nullptr) throw std::logic_error("no authenticated user in the request context");
  return *user;
}

// The client gets a fixed sentence and the cause goes to the log alone. Abort is needed because a
// handler that merely returns, as AuthMiddleWare does on success, lets the request go on.
void AnswerUnreadableAccounts(http::Context& c, std::string_view what, const Error& e) {
  logging::Errorf("%s: the account records cannot be read: %v", what, e);
  c.String(500, "The server cannot check credentials now: its account records cannot be read");
  c.Abort();
}

// Callers try this before AnswerUnreadableAccounts, so that a passing overload is answered as
// worth retrying after a second and not as an outage.
bool AnswerBusyPasswordChecks(http::Context& c, const Error& e) {
  if (!e.Is(database::ErrDerivationBusy)) return false;
  logging::Debugf("Declined: %s", e);
  c.SetHeader("Retry-After", "1");
  c.AbortWithStatus(503);
  return true;
}

namespace {

// The enabled owner of the request's access token with the token's grant; nullopt without one
// or for a refused one.
Result<std::optional<models::TokenCredential>> UserByToken(const http::Context& c,
                                                           database::Connection& db,
                                                           TokenHeaders token_headers) {
  std::string token = c.req.Header("X-Zelvik-Access-Token");
  // The API's own header wins; Authorization is considered when that one is empty. The scheme
  // matches in any letter case and takes 7 characters with its space, so "Bearer abc" yields
  // "abc", while "Bearer " alone fails the length test and leaves the token empty.
  if (std::string bearer = c.req.Header("Authorization");
      token.empty() && token_headers == TokenHeaders::kAlsoBearer && bearer.size() > 7 &&
      utils::ToLower(bearer.substr(0, 7)) == "bearer ") {
    token = bearer.substr(7);
  }
  if (token.empty()) return std::nullopt;
  auto found = models::FindTokenCredential(db, token);
  if (!found) {
    // An unknown or expired token is an ordinary refusal; any other error means the lookup itself
    // failed and must reach the caller as such.
    if (!found.error().Is(database::ErrRecordNotFound) &&
        !found.error().Is(models::ErrAuthTokenExpired)) {
      return Fail(found.error());
    }
    logging::Debugf("User authetication by access token: %s", found.error());
    return std::nullopt;
  }
  const models::User& user = found->user;
  // Administrators may use tokens without the explicit right, but the Disabled test below applies
  // to them too.
  if (!user.PermUseAccessTokens && !user.PermAdmin) {
    logging::Debugf("User authetication by access token: User cannot use Tokens");
    return std::nullopt;
  }
  if (user.Disabled) {
    logging::Debugf("User authetication by access token: User Disabled");
    return std::nullopt;
  }
  return std::move(*found);
}

}  // namespace

Result<std::optional<models::User>> SessionUser(const http::Context& c, database::Connection& db,
                                                const std::string& cookie_name) {
  std::optional<std::string> cookie = c.req.Cookie(cookie_name);
  if (!cookie) return std::nullopt;
  // A cookie that is no UUID cannot name a session, so it counts as absent and costs no database
  // query.
  auto code = database::UUID::Parse(*cookie);
  if (!code) return std::nullopt;
  auto user = models::FindUserBySession(db, *code);
  if (!user) {
    if (user.error().Is(database::ErrRecordNotFound) ||
        user.error().Is(models::SessionExpiredError))
      return std::nullopt;
    return Fail(user.error());
  }
  // Checked on every request: taking the right away ends the sessions it opened.
  if (user->Disabled || !user->PermLogin) return std::nullopt;
  return *user;
}

// The handler keeps a reference to db but its own copies of the other arguments.
http::Handler AuthMiddleWare(database::Connection& db, std::string cookie_name,
                             std::optional<models::User> fallback, TokenHeaders token_headers) {
  return [&db, cookie_name = std::move(cookie_name), fallback = std::move(fallback),
          token_headers](http::Context& c) {
    // A refused token counts as no token: the session cookie is tried next, then the fallback.
    Result<std::optional<models::TokenCredential>> by_token = UserByToken(c, db, token_headers);
    if (!by_token) return AnswerUnreadableAccounts(c, "Access token", by_token.error());
    std::optional<models::User> user;
    if (*by_token) {
      user = std::move((*by_token)->user);
      // Stored for token callers alone, so later handlers can tell a token's narrower grant from a
      // session. Moving the user out above leaves these two fields intact.
      c.Set(kTokenKey, TokenGrant{(*by_token)->Permissions, (*by_token)->ExpiryDate});
    } else {
      Result<std::optional<models::User>> found = SessionUser(c, db, cookie_name);
      if (!found) return AnswerUnreadableAccounts(c, "Session cookie", found.error());
      user = std::move(*found);
      // A browser sends the cookie along with requests that other sites make it send.
      if (user && http::IsCrossSiteWrite(c)) {
        logging::Debugf("Declined: cross-site request with the session of %q", user->Username);
        c.AbortWithStatus(403);
        return;
      }
    }
    // The fallback is copied for each request, because the handler must keep its own for the next
    // one.
    if (!user) user = fallback;
    if (!user) {
      c.AbortWithStatus(401);
      return;
    }
    c.Set(kUserKey, std::move(*user));
  };
}

// Credentials in the request are not looked at; storing the user is what lets RequireUser succeed
// further down the chain.
http::Handler NoAuth(models::User anonymous) {
  return [anonymous = std::move(anonymous)](http::Context& c) { c.Set(kUserKey, anonymous); };
}

http::Handler Login(database::Connection& db, std::string cookie_name,
                    std::chrono::nanoseconds session_timeout, bool secure_cookie) {
  // Held by shared pointer so that copies of the handler count failures together; each call of
  // Login starts a separate throttle.
  auto throttle = std::make_shared<LoginThrottle>();
  return [=, &db](http::Context& c) {
    logging::Debug("---- Log in");
    std::string username, password;
    if (!http::BindJSON(c, {{"Username", &username}, {"Password", &password}})) return;
    auto admitted = throttle->Admit(username, c.req.ClientIP(), LoginThrottle::Clock::now());
    if (auto* refused = std::get_if<LoginThrottle::RetryAfter>(&admitted)) {
      // Answered before the password is looked at, so the answer says nothing about it.
      logging::Debugf("Too many failed log-ins: user %q, address %s", username, c.req.ClientIP());
      c.SetHeader("Retry-After", std::to_string(refused->wait.count()));
      c.AbortWithStatus(429);
      return;
    }
    // Refers into admitted, which lives until the handler returns. The paths below report Failed,
    // Succeeded or, when the password could not be judged, neither.
    LoginThrottle::Attempt& attempt = std::get<LoginThrottle::Attempt>(admitted);
    // Every refusal looks the same to the client, a bare 401, and counts as a failed attempt; the
    // reason is written to the debug log.
    auto refuse = [&](const char* why) {
      logging::Debug(why);
      attempt.Failed(LoginThrottle::Clock::now());
      c.AbortWithStatus(401);
    };
    models::UserQueryAttributes query;
    query.Username = username;
    // An account that cannot be read ends the attempt undecided: an outage must not count
    // against the account or the address.
    auto user = models::FindUser(db, query);
    if (!user && !user.error().Is(database::ErrRecordNotFound)) {
      return AnswerUnreadableAccounts(c, logging::Sprintf("Log-in of %q", username), user.error());
    }
    if (!user || !user->PermLogin || user->Disabled) {
      // As slow as a wrong password, so that the time does not tell which it was.
      if (Result<void> spent = models::SpendPasswordCheck(password);
          !spent && AnswerBusyPasswordChecks(c, spent.error())) {
        return;
      }
      return refuse(!user ? "Unauthorized: User not found" : "Unauthorized: User disabled");
    }
    // An error means the check could not be carried out, while a false value means a wrong
    // password; only the latter counts against the user.
    Result<bool> password_ok = user->ValidatePassword(db, password);
    if (!password_ok) {
      if (AnswerBusyPasswordChecks(c, password_ok.error())) return;
      return AnswerUnreadableAccounts(c, logging::Sprintf("Log-in of %q", username),
                                      password_ok.error());
    }
    if (!*password_ok) return refuse("Unauthorized: User password check failed");
    // Reported before the session is stored, so a failure to store it answers 500 without counting
    // as a wrong password.
    attempt.Succeeded();
    auto session = user->CreateSession(db, session_timeout);
    if (!session) {
      logging::Errorf("Log-in of %q failed: no session stored: %v", user->Username,
                      session.error());
      c.AbortWithStatus(500);
      return;
    }
    logging::Debugf("LOGIN: %s : '-'", user->Username);
    http::Cookie cookie;
    cookie.name = cookie_name;
    cookie.value = session->Code.String();
    // The cast drops fractions of a second, so 90.5 s becomes 90 and the cookie's age does not
    // exceed the session timeout.
    cookie.max_age = std::chrono::duration_cast<std::chrono::seconds>(session_timeout).count();
    cookie.path = "/";
    cookie.secure = secure_cookie;
    cookie.http_only = secure_cookie;
    cookie.same_site = "Lax";
    c.SetCookie(cookie);
    // Lets handlers after the log-in use RequireUser. The move comes last because the log lines
    // above still read the user.
    c.Set(kUserKey, std::move(*user));
  };
}

// Passing means returning without an answer, so the chain continues.
void APIVerify(http::Context& c) {
  const models::User& user = RequireUser(c);
  logging::Debugf("APIVerify: %s: UseAPI=%v, Admin=%v ", user.Username, user.PermUseAPI,
                  user.PermAdmin);
  if (user.PermUseAPI || user.PermAdmin) return;
  logging::Debugf("Declined: No API/Admin privileges: %q", user.Username);
  c.AbortWithStatus(401);
}

// Unlike APIVerify this makes no exception for administrators: one without PermSubmit is refused.
void VerifySubmit(http::Context& c) {
  const models::User& user = RequireUser(c);
  if (user.PermSubmit) return;
  logging::Debugf("Declined: No Submit privileges: %q", user.Username);
  c.AbortWithStatus(401);
}

}  // namespace orvane::api
