/*
 * Serves the administration routes for users and access tokens. Most routes come as a pair, one
 * handler reading a JSON body and one reading the query string; both fill the same values and pass
 * them to one shared function, which works on the store and writes the reply. Those shared
 * functions, except createUser and listUsers, take the caller from RequireUser, so a user must be
 * in the request context before they run. User updates travel as values plus a mask of the columns
 * to change, which keeps fields that a request did not name as they were. The handlers hold db by
 * reference, and create_user_mu is the one piece of changing state that requests share here.
 */
#include "api/v1/view/admin.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "api/auth.h"
#include "api/context.h"
#include "api/v1/view/params.h"
#include "api/v1/view/views.h"
#include "database/connection.h"
#include "database/models/username.h"
#include "logging/serverlog.h"
#include "utils/mutex.h"
#include "utils/text.h"

namespace orvane::api::view {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using models::User;

// ---- permission words ----

struct PermissionWord {
  const char* word;
  // A pointer to member, so that one row serves any user object: u.*(w->flag) reads or sets the
  // flag that the word names. The mask beside it marks the same flag as changed in an update.
  bool models::UserFields::*flag;
  models::UserPropMask mask;
};

// Each row ties a request word to its flag and its update bit, and FindWord and copyMasked work
// from these rows alone. PermissionsMap dereferences what it looks up without a null test, so the
// six words it lists must all stay in this table.
constexpr PermissionWord kPermissionWords[] = {
    {"admin", &models::UserFields::PermAdmin, models::UserPropMaskPermAdmin},
    {"login", &models::UserFields::PermLogin, models::UserPropMaskPermLogin},
    {"submit", &models::UserFields::PermSubmit, models::UserPropMaskPermSubmit},
    {"use-api", &models::UserFields::PermUseAPI, models::UserPropMaskPermUseAPI},
    {"use-tokens", &models::UserFields::PermUseAccessTokens,
     models::UserPropMaskPermUseAccessTokens},
    {"create-tokens", &models::UserFields::PermCreateAccessTokens,
     models::UserPropMaskPermCreateAccessTokens},
};

// The comparison is exact, case included: "submit" finds its row, "Submit" gives nullptr. The
// request handlers pass over a word that gives nullptr, so an unknown word neither fails the
// request nor changes a flag.
const PermissionWord* FindWord(std::string_view word) {
  for (const PermissionWord& w : kPermissionWords) {
    if (word == w.word) return &w;
  }
  return nullptr;
}

// One item of a JSON permission list: a word (granted) or [word, boolean].
struct PermissionItem {
  std::string word;
  bool value = true;
};

// "submit" gives {submit, true} and ["submit", false] gives {submit, false}. Other shapes, such as
// ["submit"] or ["submit", 1], give nullopt. The word itself is not checked here; that is left to
// FindWord.
std::optional<PermissionItem> ParsePermissionItem(const json& item) {
  if (item.is_string()) return PermissionItem{item.get<std::string>(), true};
  if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_boolean()) {
    return PermissionItem{item[0].get<std::string>(), item[1].get<bool>()};
  }
  return std::nullopt;
}

// In the order of the who-am-I reply (sorted by word).
ordered_json PermissionsMap(const models::UserFields& u) {
  ordered_json out = ordered_json::object();
  for (const char* word : {"admin", "create-tokens", "login", "submit", "use-api", "use-tokens"}) {
    const PermissionWord* w = FindWord(word);
    out[word] = u.*(w->flag);
  }
  return out;
}

// ---- users ----

void ReplyWhoami(http::Context& c, const User& user) { http::JSONText(c, 200, whoAmIJSON(user)); }

// An unknown name and a failed look-up both come back as nullopt, so callers give one answer for
// the two: 404 in deleteUser, 400 in createToken.
std::optional<User> FindByName(database::Connection& db, const std::string& name) {
  models::UserQueryAttributes q;
  q.Username = name;
  auto u = models::FindUser(db, q);
  if (!u) return std::nullopt;
  return std::move(*u);
}

// Whether the store refused the values themselves (a taken name or address, invalid text),
// rather than failing to store them.
bool IsRefusedValue(const Error& e) {
  return e.Is(models::ErrUserInvalidUTF8) || e.Is(database::ErrConstraintViolation);
}

// A user that was not created: 406 for values refused as such, 500 (logged) otherwise.
void AnswerCreateUserFailure(http::Context& c, const std::string& name, const Error& e,
                             bool refused) {
  if (refused) {
    logging::Debugf("CreateUser failed: %v", e);
    c.AbortWithStatus(406);
  } else {
    logging::Errorf("CreateUser %q failed: %v", name, e);
    c.AbortWithStatus(500);
  }
}

// Makes the look-up of names that read alike and the insert one step among this server's
// requests; the unique index still guards the exact name.
Mutex create_user_mu;

// The name is normalized first because the look-alike check, the insert and the log lines must all
// see the same form of it. A name that cannot be normalized is answered with 406 before the lock
// is taken.
void createUser(http::Context& c, database::Connection& db, User user) {
  auto normal = models::NormalizeUsername(user.Username);
  if (!normal) {
    logging::Debugf("CreateUser failed: %v", normal.error());
    c.AbortWithStatus(406);
    return;
  }
  user.Username = std::move(*normal);
  // Held until the function returns, so it covers the check and Create together. Of two
  // simultaneous requests for names that read alike, the second one looks only after the first has
  // stored its user or failed.
  MutexLock lock(&create_user_mu);
  if (auto distinct = models::CheckUsernameDistinct(db, user.Username); !distinct) {
    return AnswerCreateUserFailure(c, user.Username, distinct.error(),
                                   distinct.error().Is(models::ErrUsernameConfusable));
  }
  auto created = user.Create(db);
  if (!created) {
    // True means that the reply has already been written, so the 406 or 500 below must not follow.
    if (AnswerBusyPasswordChecks(c, created.error())) return;
    return AnswerCreateUserFailure(c, user.Username, created.error(),
                                   IsRefusedValue(created.error()));
  }
  ReplyWhoami(c, *created);
}

// A user is never removed here, only disabled, and the mask limits the write to that one column.
// An empty userid stands for the caller. The caller's own account is left unchanged, and the reply
// is 204 in that case as well.
void deleteUser(http::Context& c, database::Connection& db, const std::string& userid) {
  const User& caller = RequireUser(c);
  User target = caller;
  if (!userid.empty()) {
    auto found = FindByName(db, userid);
    if (!found) {
      c.AbortWithStatus(404);
      return;
    }
    target = std::move(*found);
  }
  if (target.ID != caller.ID) {
    target.Disabled = true;
    if (auto r = target.Update(db, models::UserPropMaskDisabled); !r) {
      logging::Errorf("Delete user %q failed: %v", target.Username, r.error());
      c.AbortWithStatus(500);
      return;
    }
  }
  c.Status(204);
}

// The values of a user update: which columns (mask), their new values, and who.
struct UserUpdate {
  std::string userid;
  // Needed only when callers change their own password.
  std::string oldpassword;
  models::UserFields values;
  // Says which members of values count. Without it, a flag that is false because nobody mentioned
  // it could not be told from one that the request wants cleared.
  models::UserPropMask mask = 0;
};

// The permission flags go through the table, so a new row there is carried over without a change
// here. With a mask of Email and PermSubmit, for instance, those two are taken from the source and
// everything else in the target keeps its value.
void copyMasked(const models::UserFields& from, models::UserPropMask mask, User& to) {
  if (mask & models::UserPropMaskPassword) to.Password = from.Password;
  if (mask & models::UserPropMaskEmail) to.Email = from.Email;
  if (mask & models::UserPropMaskName) to.Name = from.Name;
  if (mask & models::UserPropMaskDisabled) to.Disabled = from.Disabled;
  for (const PermissionWord& w : kPermissionWords) {
    if (mask & w.mask) to.*(w.flag) = from.*(w.flag);
  }
}

// A token speaks for its owner only as far as its bits say; an account is its owner's to change
// with the password (through a session), and anyone's with an administrator's own credential.
// So a token changes no account, its owner's included, unless it carries the administrator
// right itself (the flags are narrowed by the token already).
bool MayChangeAccounts(const http::Context& c, const User& caller) {
  // A session carries no token and passes here; updateUser then still holds callers without the
  // administrator right to their own account.
  return tokenFromContext(c) == nullptr || caller.PermAdmin;
}

// Deleting tokens is managing them, as creating them is: a token needs that right of its own, or
// a token for a scraper could revoke every other token of its owner.
bool MayManageTokens(const http::Context& c, const User& caller) {
  // The two rights are needed together, the same pair that createToken asks of its caller.
  return tokenFromContext(c) == nullptr || caller.PermAdmin ||
         (caller.PermUseAPI && caller.PermCreateAccessTokens);
}

// The order matters: refuse tokens, load the target, check the old password where one is needed,
// narrow the mask, and only then copy and store. copyMasked and Update act on whatever bits are
// left, so a narrowing placed after them would have no effect.
void updateUser(http::Context& c, database::Connection& db, const UserUpdate& u) {
  const User& caller = RequireUser(c);
  if (!MayChangeAccounts(c, caller)) {
    logging::Debugf("UpdateUser declined: a token of %q without the administrator right",
                    caller.Username);
    c.AbortWithStatus(401);
    return;
  }
  // The caller's own account is looked up by ID, not by name, which also covers an empty userid.
  const bool self = u.userid.empty() || u.userid == caller.Username;
  models::UserQueryAttributes q;
  if (self) {
    q.ID = caller.ID;
  } else {
    q.Username = u.userid;
  }
  auto found = models::FindUser(db, q);
  if (!found) {
    c.AbortWithStatus(404);
    return;
  }
  User target = std::move(*found);
  models::UserPropMask mask = u.mask;
  // Answers the refusal itself: 401 for a wrong old password, 500 when it cannot be checked.
  auto oldPasswordGood = [&] {
    // An empty old password is refused at once, without the work of a password check.
    if (u.oldpassword.empty()) {
      c.AbortWithStatus(401);
      return false;
    }
    // Wherever this is called the target is the caller's own account, so the password checked is
    // the one about to be replaced.
    Result<bool> good = caller.ValidatePassword(db, u.oldpassword);
    if (!good) {
      if (AnswerBusyPasswordChecks(c, good.error())) return false;
      logging::Errorf("UpdateUser %q: the old password cannot be checked: %v", caller.Username,
                      good.error());
      c.AbortWithStatus(500);
      return false;
    }
    if (!*good) c.AbortWithStatus(401);
    return *good;
  };
  if (!caller.PermAdmin) {
    // Someone else's name gets the same 404 as a name that does not exist, so this reply does not
    // reveal which names are taken.
    if (u.userid != caller.Username) {
      c.AbortWithStatus(404);
      return;
    }
    if ((mask & models::UserPropMaskPassword) && !oldPasswordGood()) return;
    // Bits outside the modifiable set are dropped, not refused. If none is left, nothing is stored
    // and the reply shows the account as it stands.
    mask &= models::UserPropMaskUserModifiable;
  } else if (target.ID == caller.ID) {
    // Only an administrator who changes another account's password gets by without the old one.
    if ((mask & models::UserPropMaskPassword) && !oldPasswordGood()) return;
    // An administrator can neither give up its own rights nor lock itself out.
    mask &= ~(models::UserPropMaskPermAdmin | models::UserPropMaskDisabled);
  }
  copyMasked(u.values, mask, target);
  if (mask != 0) {
    if (auto r = target.Update(db, mask); !r) {
      if (AnswerBusyPasswordChecks(c, r.error())) return;
      if (IsRefusedValue(r.error())) {
        logging::Debugf("UpdateUser failed: %v", r.error());
        c.AbortWithStatus(406);
      } else {
        logging::Errorf("UpdateUser %q failed: %v", target.Username, r.error());
        c.AbortWithStatus(500);
      }
      return;
    }
    // The mask has been narrowed by now, so sessions are ended only when a new password was really
    // stored.
    if (mask & models::UserPropMaskPassword) {
      // The new password is stored, but whoever held the old one would stay logged in.
      if (auto r = target.InvalidateAllSessions(db); !r) {
        logging::Errorf("UpdateUser: sessions of %q not ended: %v", target.Username, r.error());
        c.AbortWithStatus(500);
        return;
      }
    }
  }
  // Read again so that the reply shows what the store holds. If that read fails, the reply is
  // built from target, which already has the new values copied in.
  if (auto fresh = models::FindUser(db, models::UserQueryAttributes{target.ID, "", ""})) {
    target = std::move(*fresh);
  }
  ReplyWhoami(c, target);
}

void listUsers(http::Context& c, database::Connection& db,
               const models::ListUserQueryAttributes& attributes) {
  auto users = models::ListUsers(db, attributes);
  if (!users) {
    logging::Debug("ListUsers Failed: ", users.error());
    c.AbortWithStatus(500);
    return;
  }
  ordered_json list = ordered_json::array();
  for (const User& u : *users) {
    list.push_back(ordered_json{{"Userid", u.Username},
                                {"Name", u.Name},
                                {"Email", u.Email},
                                {"Permissions", PermissionsMap(u)},
                                {"Loggedin", false},
                                {"Disabled", u.Disabled}});
  }
  ReplyJSON(c, 200, list);
}

// ---- tokens ----

using models::PermissionMask;

// The right to use tokens is in every result, even for an empty list. "create-tokens" brings the
// API right along, because createToken refuses a caller that has only one of the two: the single
// word "create-tokens" thus gives three bits. Words without a line here, such as "login", add
// nothing.
PermissionMask TokenBits(const std::vector<std::string>& words) {
  PermissionMask bits = models::PermissionCanUseAccessTokens;
  for (const std::string& w : words) {
    if (w == "admin") bits |= models::PermissionAdmin;
    if (w == "submit") bits |= models::PermissionCanSubmit;
    if (w == "use-api") bits |= models::PermissionCanUseAPI;
    if (w == "create-tokens") {
      bits |= models::PermissionCanCreateAccessTokens | models::PermissionCanUseAPI;
    }
  }
  return bits;
}

// The reply to a creation asks for the "use-tokens" key; the token list leaves it out.
ordered_json TokenPermissions(PermissionMask bits, bool with_use_tokens) {
  ordered_json out = {{"admin", (bits & models::PermissionAdmin) != 0},
                      {"submit", (bits & models::PermissionCanSubmit) != 0},
                      {"create-tokens", (bits & models::PermissionCanCreateAccessTokens) != 0},
                      {"use-api", (bits & models::PermissionCanUseAPI) != 0}};
  if (with_use_tokens) out["use-tokens"] = (bits & models::PermissionCanUseAccessTokens) != 0;
  return out;
}

// The cast drops fractions of a second: 12.9 seconds after the epoch gives 12.
std::int64_t UnixSeconds(models::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Filled by both forms of token creation. A negative lifetime can arrive only through JSON, since
// the query form reads the number with NonNegative.
struct TokenRequest {
  std::int64_t expires = 0;  // lifetime in seconds
  std::vector<std::string> permissions;
  std::string description;
  // Counts for administrators only; for other callers createToken passes it over and the token
  // becomes their own.
  std::string owner;
};

void createToken(http::Context& c, database::Connection& db, const TokenRequest& r,
                 std::chrono::nanoseconds max_expiry) {
  const User& caller = RequireUser(c);
  const std::int64_t max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(max_expiry).count();
  std::int64_t lifetime = r.expires;
  // Zero asks for the longest lifetime allowed, and larger wishes are cut to it. With a maximum of
  // 3600 seconds, 0 and 7200 both become 3600, 600 stays 600, and -50 becomes -1 in the next step.
  if (lifetime == 0 || lifetime >= max_seconds) lifetime = max_seconds;
  // Any negative lifetime makes an expired token; one second keeps the expiry date in range.
  if (lifetime < 0) lifetime = -1;
  // When the caller came with a token, these flags are already narrowed by it, so the token itself
  // must carry the rights, not just its owner.
  if (!caller.PermAdmin && !(caller.PermUseAPI && caller.PermCreateAccessTokens)) {
    c.AbortWithStatus(401);
    return;
  }
  User owner = caller;
  if (caller.PermAdmin && !r.owner.empty()) {
    auto found = FindByName(db, r.owner);
    if (!found) {
      c.AbortWithStatus(400);
      return;
    }
    owner = std::move(*found);
  }
  // As an example of the narrowing below, take the words "admin" and "submit" for an owner who may
  // submit but is no administrator. TokenBits gives use-tokens, admin and submit; the intersection
  // with the owner's rights drops admin and keeps the other two.
  models::AccessToken token;
  token.Description = r.description;
  // A token only ever narrows its owner's rights, so it is stored (and listed) without those
  // the owner lacks; the right to use tokens is what makes it a token at all.
  token.Permissions =
      TokenBits(r.permissions) & (owner.Permissions() | models::PermissionCanUseAccessTokens);
  token.UserID = owner.ID;
  token.ExpiryDate = database::Now() + std::chrono::seconds(lifetime);
  // A token made with a token would otherwise outlast or outrank the one that made it, and
  // so undo its narrowing and its expiry.
  if (const TokenGrant* grant = tokenFromContext(c)) {
    // Both limits apply to administrators too, and also when the new token belongs to someone
    // else. If the token in use ends in ten minutes and an hour is asked for, the new one ends in
    // ten minutes as well.
    token.Permissions &= grant->permissions;
    token.ExpiryDate = std::min(token.ExpiryDate, grant->expiry);
  }
  if (auto created = token.Create(db); !created) {
    logging::Errorf("createToken for %q failed: %v", owner.Username, created.error());
    c.AbortWithStatus(500);
    return;
  }
  // This reply hands out the secret, under "Name"; the token list sends an empty "Name" instead.
  // The permissions and the expiry are those left after narrowing, which may be less than was
  // asked for.
  ReplyJSON(c, 200,
            ordered_json{{"Serial", token.ID},
                         {"Name", token.Secret},
                         {"Owner", owner.Username},
                         {"Expires", UnixSeconds(token.ExpiryDate)},
                         {"Description", token.Description},
                         {"Permissions", TokenPermissions(token.Permissions, true)}});
}

void deleteToken(http::Context& c, database::Connection& db,
                 const std::vector<std::uint64_t>& ids) {
  const User& caller = RequireUser(c);
  if (!MayManageTokens(c, caller)) {
    logging::Debugf("deleteToken declined: a token of %q without the right to manage tokens",
                    caller.Username);
    c.AbortWithStatus(401);
    return;
  }
  // Administrators delete by serial alone, whoever owns the token. Other callers go through their
  // own User object.
  auto deleted =
      caller.PermAdmin ? models::DeleteAccessTokens(db, ids) : caller.DeleteAccessTokens(db, ids);
  if (!deleted) {
    logging::Errorf("deleteToken of %q failed: %v", caller.Username, deleted.error());
    c.AbortWithStatus(500);
    return;
  }
  c.Status(204);
}

// An administrator's count runs on a blank User that carries just the requested name, so the
// administrator's own ID plays no part in it. Other callers may leave the owner out or give their
// own name; a different name is answered with 401.
void countToken(http::Context& c, database::Connection& db, const std::string& owner) {
  const User& caller = RequireUser(c);
  Result<std::int64_t> n = 0;
  if (caller.PermAdmin) {
    User scope;
    scope.Username = owner;
    n = scope.GetAccessTokenCount(db);
    if (!n) {
      // With a name given, a failed count is answered as an unknown owner; without one there is
      // nothing to be unknown, so it is a server error.
      c.AbortWithStatus(owner.empty() ? 500 : 404);
      return;
    }
  } else {
    if (!owner.empty() && owner != caller.Username) {
      c.AbortWithStatus(401);
      return;
    }
    n = caller.GetAccessTokenCount(db);
    if (!n) {
      c.AbortWithStatus(500);
      return;
    }
  }
  ReplyCount(c, *n);
}

struct TokenListParams {
  std::string Owner;
  std::int64_t First = 0;
  std::int64_t Count = 0;
  std::string OrderBy;
  bool OrderAscending = false;
};

// An administrator's list runs on a blank User with just the requested owner name. For other
// callers the owner is ignored and the list is their own, where countToken would answer 401 for a
// foreign name.
void listToken(http::Context& c, database::Connection& db, const TokenListParams& p) {
  const User& caller = RequireUser(c);
  User scope = caller;
  if (caller.PermAdmin) {
    scope = User{};
    scope.Username = p.Owner;
  }
  models::AccessTokenQueryAttributes attributes;
  attributes.First = p.First;
  attributes.Count = p.Count;
  attributes.OrderBy = p.OrderBy;
  attributes.OrderAscending = p.OrderAscending;
  // All four bits are passed on every call, so a value that the request left out still goes along,
  // as zero, empty or false.
  auto tokens = scope.ListAccessTokens(
      db, attributes,
      models::AccessTokenQueryFirst | models::AccessTokenQueryCount |
          models::AccessTokenQueryOrderBy | models::AccessTokenerOrderAscending);
  if (!tokens) {
    logging::Errorf("listToken of %q failed: %v", caller.Username, tokens.error());
    c.AbortWithStatus(500);
    return;
  }
  ordered_json list = ordered_json::array();
  for (const models::AccessTokenInfo& t : *tokens) {
    list.push_back(ordered_json{{"Serial", t.ID},
                                {"Name", ""},
                                {"Owner", t.Username},
                                {"Expires", UnixSeconds(t.ExpiryDate)},
                                {"Description", t.Description},
                                {"Permissions", TokenPermissions(t.Permissions, false)}});
  }
  ReplyJSON(c, 200, list);
}

// A decimal integer of at least 0, as the token routes' query form wants it.
std::optional<std::int64_t> NonNegative(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be the number: "12" gives 12, while "12x" stops early and is refused.
  // from_chars takes no leading plus sign, so "+5" fails, and a number too large for 64 bits comes
  // back as an error in ec. "-1" parses and is turned away by the last test.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

// ---- handlers ----

http::Handler CreateUser_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    std::optional<json> body = ReadJSONBody(c);
    if (!body) return;
    User user;
    if (!BindFields(c, *body,
                    {{"Userid", &user.Username},
                     {"Name", &user.Name},
                     {"Email", &user.Email},
                     {"Password", &user.Password}})) {
      return;
    }
    // A list that is not an array is answered with 400 and an item of the wrong shape with 406.
    // Both happen before createUser is called, so a refused request stores nothing.
    if (const json* perms = MemberFold(*body, "Permissions")) {
      if (!perms->is_array()) {
        c.AbortWithStatus(400);
        return;
      }
      for (const json& item : *perms) {
        std::optional<PermissionItem> p = ParsePermissionItem(item);
        if (!p) {
          c.AbortWithStatus(406);
          return;
        }
        // A pair with false is accepted but sets nothing, as does an unknown word.
        if (const PermissionWord* w = FindWord(p->word); w && p->value) user.*(w->flag) = true;
      }
    }
    createUser(c, db, std::move(user));
  };
}

http::Handler CreateUser_Query(database::Connection& db) {
  return [&db](http::Context& c) {
    User user;
    std::string permissions;
    if (!http::BindQuery(c, {{"userid", &user.Username},
                             {"name", &user.Name},
                             {"email", &user.Email},
                             {"password", &user.Password},
                             {"permissions", &permissions}})) {
      return;
    }
    // The query form has no way to write false, so each known word grants its right.
    for (const std::string& word : SplitWords(permissions)) {
      if (const PermissionWord* w = FindWord(word)) user.*(w->flag) = true;
    }
    createUser(c, db, std::move(user));
  };
}

http::Handler DeleteUser_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    std::string userid;
    if (!http::BindJSON(c, {{"Userid", &userid}})) return;
    logging::Debugf("Delete user %s", userid);
    deleteUser(c, db, userid);
  };
}

http::Handler DeleteUser_Query(database::Connection& db) {
  return [&db](http::Context& c) {
    std::optional<std::string> userid = c.req.Query("userid");
    // Only a missing userid is refused here; an empty one goes on to deleteUser, where it stands
    // for the caller.
    if (!userid) {
      c.AbortWithStatus(406);
      return;
    }
    deleteUser(c, db, *userid);
  };
}

http::Handler UpdateUser_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    std::optional<json> body = ReadJSONBody(c);
    if (!body) {
      logging::Debug("UpdateUser: body is not a JSON object");
      return;
    }
    UserUpdate u;
    // Keys match exactly here, and a value of another type is passed over.
    auto text = [&](const char* key, std::string& out) {
      auto it = body->find(key);
      if (it == body->end() || !it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    text("Oldpassword", u.oldpassword);
    text("Userid", u.userid);
    // A true result means that the key was there with a string, even an empty one, so "Name": ""
    // asks for an empty name, while a missing key or a null leaves the name alone. Userid and
    // Oldpassword above have no mask bit, as they are not values to store.
    if (text("Name", u.values.Name)) u.mask |= models::UserPropMaskName;
    if (text("Email", u.values.Email)) u.mask |= models::UserPropMaskEmail;
    if (text("Password", u.values.Password)) u.mask |= models::UserPropMaskPassword;
    if (auto it = body->find("Enable"); it != body->end() && it->is_boolean()) {
      // The request says "enabled" and the column says "disabled", hence the negation.
      u.values.Disabled = !it->get<bool>();
      u.mask |= models::UserPropMaskDisabled;
    }
    if (auto it = body->find("Permissions"); it != body->end() && it->is_array()) {
      for (const json& item : *it) {
        std::optional<PermissionItem> p = ParsePermissionItem(item);
        // Unlike in CreateUser_JSON, an item of the wrong shape is skipped and the rest still
        // count. For a word named twice the last item wins: ["submit", ["submit", false]] clears
        // the right.
        if (!p) continue;
        if (const PermissionWord* w = FindWord(p->word)) {
          u.values.*(w->flag) = p->value;
          u.mask |= w->mask;
        }
      }
    }
    updateUser(c, db, u);
  };
}

http::Handler UpdateUser_Query(database::Connection& db) {
  return [&db](http::Context& c) {
    UserUpdate u;
    const http::Request& r = c.req;
    u.userid = r.Query("userid").value_or("");
    u.oldpassword = r.Query("oldpassword").value_or("");
    // Presence decides here as well, so an empty "name=" asks for an empty name.
    if (auto v = r.Query("name")) u.values.Name = *v, u.mask |= models::UserPropMaskName;
    if (auto v = r.Query("email")) u.values.Email = *v, u.mask |= models::UserPropMaskEmail;
    if (auto v = r.Query("password"))
      u.values.Password = *v, u.mask |= models::UserPropMaskPassword;
    if (auto v = r.Query("enable")) {
      // The words count in any letter case. Something else, such as "enable=maybe", leaves the
      // mask untouched and so changes nothing, without an error.
      const std::string word = utils::ToLower(*v);
      if (word == "no" || word == "off" || word == "false") {
        u.values.Disabled = true;
        u.mask |= models::UserPropMaskDisabled;
      } else if (word == "on" || word == "yes" || word == "true") {
        u.values.Disabled = false;
        u.mask |= models::UserPropMaskDisabled;
      }
    }
    // The order of the two keys settles conflicts: a word found in both is first set to true and
    // then to false, so it ends up off.
    for (const auto& [key, value] :
         {std::pair{"permissions-on", true}, {"permissions-off", false}}) {
      for (const std::string& word : SplitWords(r.Query(key).value_or(""))) {
        if (const PermissionWord* w = FindWord(word)) {
          u.values.*(w->flag) = value;
          u.mask |= w->mask;
        }
      }
    }
    updateUser(c, db, u);
  };
}

http::Handler ListUsers_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    models::ListUserQueryAttributes a;
    if (!http::BindJSON(c, {{"First", &a.First},
                            {"Count", &a.Count},
                            {"OrderBy", &a.OrderBy},
                            {"OrderAscending", &a.OrderAscending},
                            {"IncludeInternal", &a.IncludeInternal}})) {
      return;
    }
    listUsers(c, db, a);
  };
}

http::Handler ListUsers_Query(database::Connection& db) {
  // Reads no parameters; the list is made with the default attributes.
  return [&db](http::Context& c) { listUsers(c, db, models::ListUserQueryAttributes{}); };
}

http::Handler CountUsers(database::Connection& db) {
  return [&db](http::Context& c) {
    auto n = models::GetUserCount(db);
    if (!n) {
      logging::Debug("CountUsers Failed: ", n.error());
      c.AbortWithStatus(500);
      return;
    }
    ReplyCount(c, *n);
  };
}

http::Handler CreateToken_JSON(database::Connection& db, std::chrono::nanoseconds max_expiry) {
  return [&db, max_expiry](http::Context& c) {
    TokenRequest r;
    std::string name;
    if (!http::BindJSON(c, {{"Expires", &r.expires},
                            {"Name", &name},
                            {"Owner", &r.owner},
                            {"Description", &r.description},
                            {"Permissions", &r.permissions}})) {
      return;
    }
    createToken(c, db, r, max_expiry);
  };
}

http::Handler CreateToken_Query(database::Connection& db, std::chrono::nanoseconds max_expiry) {
  return [&db, max_expiry](http::Context& c) {
    // A missing lifetime is answered with 406 and a malformed or negative one with 400.
    // "expires=0" passes and gets the longest lifetime in createToken.
    std::optional<std::string> expires = c.req.Query("expires");
    if (!expires) {
      c.AbortWithStatus(406);
      return;
    }
    TokenRequest r;
    std::optional<std::int64_t> seconds = NonNegative(*expires);
    if (!seconds) {
      c.AbortWithStatus(400);
      return;
    }
    r.expires = *seconds;
    r.description = c.req.Query("description").value_or("");
    r.owner = c.req.Query("owner").value_or("");
    r.permissions = SplitWords(c.req.Query("permissions").value_or(""));
    createToken(c, db, r, max_expiry);
  };
}

http::Handler DeleteToken_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    std::optional<json> body = ReadJSONBody(c);
    if (!body) return;
    // Gathers the type errors of the whole body, so that one bad serial refuses the request with
    // 400 before any token is deleted.
    bool ok = true;
    std::vector<std::uint64_t> ids;
    if (const json* serials = MemberFold(*body, "Serials")) {
      if (!serials->is_array()) ok = false;
      for (const json& s : *serials) {
        // True only for whole numbers of at least 0: -3, 1.5 and the string "7" are all refused.
        if (!s.is_number_unsigned()) {
          ok = false;
          break;
        }
        ids.push_back(s.get<std::uint64_t>());
      }
    }
    std::uint64_t serial = UnsignedMember(*body, "Serial", ok).value_or(0);
    if (!ok) {
      c.AbortWithStatus(400);
      return;
    }
    // Zero stands for a Serial that was not given. {"Serials": [3, 4], "Serial": 5} deletes 3, 4
    // and 5.
    if (serial != 0) ids.push_back(serial);
    deleteToken(c, db, ids);
  };
}

http::Handler DeleteToken_Query(database::Connection& db) {
  return [&db](http::Context& c) {
    // A missing serial becomes an empty text, which NonNegative refuses, so it gets the same 400
    // as a malformed one.
    std::optional<std::int64_t> serial = NonNegative(c.req.Query("token-serial").value_or(""));
    if (!serial) {
      c.AbortWithStatus(400);
      return;
    }
    deleteToken(c, db, {static_cast<std::uint64_t>(*serial)});
  };
}

http::Handler CountToken_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    std::string owner;
    if (!http::BindJSON(c, {{"Owner", &owner}})) return;
    countToken(c, db, owner);
  };
}

http::Handler CountToken_Query(database::Connection& db) {
  return [&db](http::Context& c) { countToken(c, db, c.req.Query("owner").value_or("")); };
}

http::Handler ListToken_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    TokenListParams p;
    if (!http::BindJSON(c, {{"Owner", &p.Owner},
                            {"First", &p.First},
                            {"Count", &p.Count},
                            {"OrderBy", &p.OrderBy},
                            {"OrderAscending", &p.OrderAscending}})) {
      return;
    }
    listToken(c, db, p);
  };
}

http::Handler ListToken_Query(database::Connection& db) {
  return [&db](http::Context& c) {
    TokenListParams p;
    const http::Request& r = c.req;
    p.Owner = r.Query("owner").value_or("");
    // Paging is lenient, unlike the serial and the lifetime: "first=abc" or a negative count is
    // read as 0 and the list is still made.
    p.First = NonNegative(r.Query("first").value_or("")).value_or(0);
    p.Count = NonNegative(r.Query("count").value_or("")).value_or(0);
    p.OrderBy = r.Query("orderby").value_or("");
    const std::string asc = utils::ToLower(r.Query("asc").value_or(""));
    // Other words, and a missing "asc", leave the order not ascending.
    p.OrderAscending = asc == "on" || asc == "yes" || asc == "true";
    listToken(c, db, p);
  };
}

}  // namespace orvane::api::view
