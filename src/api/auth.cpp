#include "api/auth.h"

#include "api/context.h"
#include "database/connection.h"
#include "database/types.h"
#include "http/bind.h"
#include "logging/serverlog.h"

namespace orvane::api {

const models::User& RequireUser(const http::Context& c) {
  const models::User* user = userFromContext(c);
  if (user == nullptr) throw std::logic_error("no authenticated user in the request context");
  return *user;
}

namespace {

std::optional<models::User> UserByToken(const http::Context& c) {
  std::string token = c.req.Header("X-Zelvik-Access-Token");
  if (token.empty()) return std::nullopt;
  auto user = models::FindUserByAuthToken(token);
  if (!user) {
    logging::Debugf("User authetication by access token: %s", user.error());
    return std::nullopt;
  }
  if (!user->PermUseAccessTokens && !user->PermAdmin) {
    logging::Debugf("User authetication by access token: User cannot use Tokens");
    return std::nullopt;
  }
  if (user->Disabled) {
    logging::Debugf("User authetication by access token: User Disabled");
    return std::nullopt;
  }
  return *user;
}

}  // namespace

std::optional<models::User> SessionUser(const http::Context& c, const std::string& cookie_name) {
  std::optional<std::string> cookie = c.req.Cookie(cookie_name);
  if (!cookie) return std::nullopt;
  auto code = database::UUID::Parse(*cookie);
  if (!code) return std::nullopt;
  auto user = models::FindUserBySession(*code);
  if (!user || user->Disabled) return std::nullopt;
  return *user;
}

http::Handler AuthMiddleWare(std::string cookie_name, std::optional<models::User> fallback) {
  return [cookie_name = std::move(cookie_name), fallback = std::move(fallback)](http::Context& c) {
    std::optional<models::User> user = UserByToken(c);
    if (!user) user = SessionUser(c, cookie_name);
    if (!user) user = fallback;
    if (!user) {
      c.AbortWithStatus(401);
      return;
    }
    c.Set(kUserKey, std::move(*user));
  };
}

http::Handler NoAuth(models::User anonymous) {
  return [anonymous = std::move(anonymous)](http::Context& c) { c.Set(kUserKey, anonymous); };
}

http::Handler Login(std::string cookie_name, std::chrono::nanoseconds session_timeout,
                    bool secure_cookie) {
  return [=](http::Context& c) {
    logging::Debug("---- Log in");
    std::string username, password;
    if (!http::BindJSON(c, {{"Username", &username}, {"Password", &password}})) return;
    models::UserQueryAttributes query;
    query.Username = username;
    auto user = models::FindUser(query);
    if (!user) {
      logging::Debug("Unauthorized: User not found");
      c.AbortWithStatus(401);
      return;
    }
    if (!user->PermLogin || user->Disabled) {
      logging::Debug("Unauthorized: User disabled");
      c.AbortWithStatus(401);
      return;
    }
    if (!user->ValidatePassword(password)) {
      logging::Debug("Unauthorized: User password check failed");
      c.AbortWithStatus(401);
      return;
    }
    auto session = user->CreateSession(session_timeout);
    if (!session) {
      logging::Debug("Unauthorized: Create serssion failed");
      c.AbortWithStatus(401);
      return;
    }
    logging::Debugf("LOGIN: %s : '-'", user->Username);
    http::Cookie cookie;
    cookie.name = cookie_name;
    cookie.value = session->Code.String();
    cookie.max_age = std::chrono::duration_cast<std::chrono::seconds>(session_timeout).count();
    cookie.path = "/";
    cookie.secure = secure_cookie;
    cookie.http_only = secure_cookie;
    cookie.same_site = "Lax";
    c.SetCookie(cookie);
    c.Set(kUserKey, std::move(*user));
  };
}

void APIVerify(http::Context& c) {
  const models::User& user = RequireUser(c);
  logging::Debugf("APIVerify: %s: UseAPI=%v, Admin=%v ", user.Username, user.PermUseAPI,
                  user.PermAdmin);
  if (user.PermUseAPI || user.PermAdmin) return;
  logging::Debugf("Declined: No API/Admin privileges: %q", user.Username);
  c.AbortWithStatus(401);
}

void VerifySubmit(http::Context& c) {
  const models::User& user = RequireUser(c);
  if (user.PermSubmit) return;
  logging::Debugf("Declined: No Submit privileges: %q", user.Username);
  c.AbortWithStatus(401);
}

http::Handler WithTaskManager(taskman::TaskManager* tm) {
  return [tm](http::Context& c) { c.Set(kTaskmanKey, tm); };
}

}  // namespace orvane::api
