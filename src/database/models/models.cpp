/*
 * Stores and looks up users, sessions and access tokens, and checks passwords, session codes and
 * token secrets. An operation typically builds its SQL text, passes it to Connection::Exec and, in
 * the callback, binds values by name and runs the statement; UserScan and TokenScan turn rows into
 * objects. Session codes and token secrets are hashed before they are stored and hashed again for
 * each lookup, so the plain value is at hand just when it is created or presented. Password
 * digests use one process-wide scrypt cost behind a mutex. The session_epoch of a user and the
 * copy kept in each session must agree, which lets a change to the user end its sessions.
 */
#include "database/models/models.h"

#include <algorithm>
#include <optional>

#include "database/connection.h"
#include "database/crypto.h"
#include "database/derivation_slots.h"
#include "database/models/models_internal.h"
#include "logging/serverlog.h"
#include "utils/mutex.h"
#include "utils/text.h"

namespace orvane::models {

const ErrorKind ErrUserInvalidUTF8{"ErrUserInvalidUTF8"};
const ErrorKind SessionExpiredError{"SessionExpiredError"};
const ErrorKind ErrAuthTokenExpired{"ErrAuthTokenExpired"};

namespace {

using database::Connection;
using database::Sql;
using database::Stmt;

// In bytes: the secret handed out is 32 hexadecimal characters, and its stored SHA-256 digest is
// 64.
constexpr size_t kTokenSecretSize = 16;

Mutex g_password_cost_mu;
database::ScryptCost g_password_cost GUARDED_BY(g_password_cost_mu);

// Returns a copy, so the lock is released before the slow derivation starts, and the n, r and p of
// one digest come from the same setting even if the cost is changed meanwhile.
database::ScryptCost PasswordCost() EXCLUDES(g_password_cost_mu) {
  MutexLock lock(&g_password_cost_mu);
  return g_password_cost;
}

// The stored form of a new password; "" stays "no password".
Result<std::string> PasswordDigest(std::string_view password) {
  // Without this return an empty password would get a real digest, and ValidatePassword would then
  // accept an empty candidate.
  if (password.empty()) return std::string();
  return database::ScryptDigest(password, PasswordCost());
}

// Digests of earlier releases: the SHA-256 of password followed by the salt column, as 64
// lower-case hexadecimal characters. They are only ever checked, then replaced.
bool IsLegacyDigest(std::string_view stored) {
  // A scrypt digest text starts with "scrypt$", whose characters are partly outside this set, so
  // the two forms cannot be confused.
  return stored.size() == 64 &&
         stored.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool LegacyDigestMatches(std::string_view password, std::string_view salt,
                         std::string_view stored) {
  // The order is password, then salt, with no separator; any other order gives a different digest
  // and would lock out users who still have the old form.
  std::string input(password);
  input += salt;
  return database::ConstantTimeEqual(database::HexLower(database::Sha256(input)), stored);
}

// Session codes are kept as a digest, so that a leaked table opens no session.
UUID SessionCodeDigest(const UUID& code) {
  // Hashes the raw bytes of the code, not its text, so two spellings that parse to the same UUID
  // give the same digest.
  const auto& b = code.bytes();
  std::string digest =
      database::Sha256(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // Takes the leading bytes of the 32-byte hash, as many as a UUID holds. The result is a UUID in
  // form only, which lets the digest be stored as text in the code column.
  UUID::Bytes out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return UUID(out);
}

// Token secrets are kept as their SHA-256 (hex), so that a leaked table yields no token.
std::string TokenSecretDigest(std::string_view secret) {
  // Hashes the secret as text, so it must be presented exactly as it was issued, in lower case.
  return database::HexLower(database::Sha256(secret));
}

// The models count IDs unsigned, while the database variables are signed, so IDs have to stay
// below 2^63.
long long Id(std::uint64_t id) { return static_cast<long long>(id); }

UserQueryAttributes ByID(std::uint64_t id) {
  UserQueryAttributes a;
  a.ID = id;
  return a;
}

UserQueryAttributes ByUsername(const std::string& name) {
  UserQueryAttributes a;
  a.Username = name;
  return a;
}

Result<Time> ReadTime(const std::string& text, soci::indicator ind) {
  // A null time becomes the zero Time, not an error. For an expiry date this means long expired,
  // not unlimited.
  if (ind == soci::i_null) return Time{};
  return database::TimeFromDb(text);
}

// The users columns in schema order, readable on every engine.
std::string UserColumns(const Connection& conn, const std::string& prefix) {
  auto col = [&](const char* name) { return prefix + name; };
  // The order must match UserScan::Bind, which reads by position. COALESCE turns a null into an
  // empty string, so those columns need no indicator; the three timestamps are left as they are
  // and do need one. Password and salt are bytes and travel as hexadecimal text.
  return col("id") + ", " + col("created_at") + ", " + col("updated_at") + ", " +
         col("deleted_at") + ", " + col("username") + ", COALESCE(" + col("name") + ", ''), " +
         col("email") + ", COALESCE(" + conn.HexOfBytes(col("password")) + ", ''), COALESCE(" +
         conn.HexOfBytes(col("salt")) + ", ''), " + col("perm_submit") + ", " + col("perm_login") +
         ", " + col("perm_admin") + ", " + col("perm_use_access_tokens") + ", " +
         col("perm_create_access_tokens") + ", " + col("perm_use_api") + ", " + col("disabled") +
         ", " + col("internal") + ", " + col("session_epoch");
}

// Result variables for UserColumns.
struct UserScan {
  // The query writes straight into these members, so the object must outlive the query, and each
  // new row overwrites the last one.
  long long id = 0;
  std::string created, updated, deleted;
  soci::indicator created_ind = soci::i_null, updated_ind = soci::i_null,
                  deleted_ind = soci::i_null;
  std::string username, name, email, password_hex, salt_hex;
  // In column order from perm_submit at 0 to internal at 7; Get relies on these positions. Zero is
  // false and any other number is true.
  int flags[8] = {};
  long long session_epoch = 0;

  void Bind(Sql& q) {
    q.Into(id).Into(created, created_ind).Into(updated, updated_ind).Into(deleted, deleted_ind);
    q.Into(username).Into(name).Into(email).Into(password_hex).Into(salt_hex);
    for (int& f : flags) q.Into(f);
    q.Into(session_epoch);
  }

  // Builds a fresh User from the current row, so a list calls it once after each fetched row. One
  // unreadable time or digest fails the whole user.
  Result<User> Get() const {
    User u;
    u.ID = static_cast<std::uint64_t>(id);
    auto c = ReadTime(created, created_ind);
    auto up = ReadTime(updated, updated_ind);
    if (!c || !up) return Fail(!c ? c.error() : up.error());
    u.CreatedAt = *c;
    u.UpdatedAt = *up;
    // Null leaves DeletedAt without a value; going through ReadTime would turn it into a zero time
    // and make a live user look deleted.
    if (deleted_ind != soci::i_null) {
      auto d = database::TimeFromDb(deleted);
      if (!d) return Fail(d.error());
      u.DeletedAt = *d;
    }
    u.Username = username;
    u.Name = name;
    u.Email = email;
    // Decodes to the stored bytes, which are the digest text or nothing, never the password
    // itself.
    auto pw = database::FromHex(password_hex);
    auto salt = database::FromHex(salt_hex);
    if (!pw || !salt) return Fail(!pw ? pw.error() : salt.error());
    u.Password = *pw;
    u.Salt = *salt;
    u.PermSubmit = flags[0] != 0;
    u.PermLogin = flags[1] != 0;
    u.PermAdmin = flags[2] != 0;
    u.PermUseAccessTokens = flags[3] != 0;
    u.PermCreateAccessTokens = flags[4] != 0;
    u.PermUseAPI = flags[5] != 0;
    u.Disabled = flags[6] != 0;
    u.Internal = flags[7] != 0;
    u.SessionEpoch = session_epoch;
    return u;
  }
};

// The access_tokens columns in schema order.
constexpr const char* kTokenColumns =
    "id, created_at, updated_at, deleted_at, secret, COALESCE(description, ''), permissions, "
    "expiry_date, user_id";

// Works like UserScan for the columns of kTokenColumns, in that order. The secret read here is the
// stored digest.
struct TokenScan {
  long long id = 0;
  std::string created, updated, deleted, secret, description, expiry;
  soci::indicator created_ind = soci::i_null, updated_ind = soci::i_null,
                  deleted_ind = soci::i_null, secret_ind = soci::i_null, expiry_ind = soci::i_null;
  long long permissions = 0;
  long long user_id = 0;

  void Bind(Sql& q) {
    q.Into(id).Into(created, created_ind).Into(updated, updated_ind).Into(deleted, deleted_ind);
    q.Into(secret, secret_ind).Into(description).Into(permissions).Into(expiry, expiry_ind);
    q.Into(user_id);
  }

  // Fills an object of the caller, so that it can also fill the token part of an AccessTokenInfo
  // or refresh an existing token. ID is written before the times are checked, so after an error
  // the object may be partly changed.
  Result<void> Get(AccessToken& t) const {
    t.ID = static_cast<std::uint64_t>(id);
    auto c = ReadTime(created, created_ind);
    auto u = ReadTime(updated, updated_ind);
    auto e = ReadTime(expiry, expiry_ind);
    if (!c || !u || !e) return Fail(!c ? c.error() : !u ? u.error() : e.error());
    t.CreatedAt = *c;
    t.UpdatedAt = *u;
    t.ExpiryDate = *e;
    // The object may have been in use before, and an old deletion time must not survive a row that
    // has none.
    t.DeletedAt.reset();
    if (deleted_ind != soci::i_null) {
      auto d = database::TimeFromDb(deleted);
      if (!d) return Fail(d.error());
      t.DeletedAt = *d;
    }
    t.Secret = secret_ind == soci::i_null ? "" : secret;
    t.Description = description;
    t.Permissions = permissions;
    t.UserID = static_cast<std::uint64_t>(user_id);
    return {};
  }
};

std::string Direction(bool ascending) { return ascending ? " asc" : " desc"; }

std::string Paging(std::int64_t first, std::int64_t count, Sql& q, long long& first_v,
                   long long& count_v) {
  // LIMIT before OFFSET on every engine; an offset alone needs a limit on MySQL and SQLite.
  std::string out;
  // The values are put into variables of the caller, which are still there when the statement runs
  // after this function has returned. With first 20 and count 10 the text is " LIMIT :lim OFFSET
  // :off"; with both 0 it is empty. Negative numbers count as not given.
  first_v = first;
  count_v = count;
  if (count > 0) {
    out += " LIMIT :lim";
    q.Use(count_v, "lim");
  } else if (first > 0) {
    // For first 20 and count 0, the largest number stands for "no limit", so all rows after the
    // twentieth are returned.
    count_v = std::numeric_limits<long long>::max();
    out += " LIMIT :lim";
    q.Use(count_v, "lim");
  }
  if (first > 0) {
    out += " OFFSET :off";
    q.Use(first_v, "off");
  }
  return out;
}

}  // namespace

namespace detail {

Result<User> InsertUser(Connection& conn, const User& user) {
  // Stores password and salt as given, so the caller must have digested them, as User::Create
  // does. session_epoch is not listed and takes the column's default. RETURNING gives the new ID
  // without a second query.
  const std::string sql =
      "INSERT INTO users (created_at, updated_at, username, name, email, password, salt, "
      "perm_submit, perm_login, perm_admin, perm_use_access_tokens, perm_create_access_tokens, "
      "perm_use_api, disabled, internal) VALUES (:now, :now2, :username, :name, :email, " +
      conn.BytesFromHex(":password") + ", " + conn.BytesFromHex(":salt") +
      ", :ps, :pl, :pa, :put, :pct, :pua, :dis, :internal) RETURNING id";
  return conn.Exec(sql, [&](Stmt& s) -> Result<User> {
    User stored = user;
    // One reading of the clock serves both stamps, so a new row has equal creation and update
    // times.
    stored.CreatedAt = stored.UpdatedAt = database::Now();
    std::string now = database::TimeToDb(stored.CreatedAt);
    std::string password_hex = database::HexLower(user.Password);
    std::string salt_hex = database::HexLower(user.Salt);
    // Same order as the flag columns in the statement; the names bound below pair each position
    // with its placeholder.
    int flags[8] = {user.PermSubmit,
                    user.PermLogin,
                    user.PermAdmin,
                    user.PermUseAccessTokens,
                    user.PermCreateAccessTokens,
                    user.PermUseAPI,
                    user.Disabled,
                    user.Internal};
    long long id = 0;
    Sql q(s);
    q.Into(id).Use(now, "now").Use(now, "now2").Use(user.Username, "username");
    q.Use(user.Name, "name").Use(user.Email, "email").Use(password_hex, "password");
    q.Use(salt_hex, "salt").Use(flags[0], "ps").Use(flags[1], "pl").Use(flags[2], "pa");
    q.Use(flags[3], "put").Use(flags[4], "pct").Use(flags[5], "pua").Use(flags[6], "dis");
    q.Use(flags[7], "internal");
    if (!q.Run(sql)) return Fail("insert returned no id");
    s.rows = 1;
    stored.ID = static_cast<std::uint64_t>(id);
    // The insert writes no deleted_at, so a copy of a deleted user comes back as a live one,
    // matching its new row.
    stored.DeletedAt.reset();
    return stored;
  });
}

}  // namespace detail

// Disabled is the one flag that is inverted: it clears the valid bit but leaves the others, so a
// disabled administrator still shows the administrator bit. Internal has no bit.
PermissionMask UserFields::Permissions() const {
  PermissionMask m = 0;
  if (!Disabled) m |= PermissionValidDEPRECATED;
  if (PermLogin) m |= PermissionCanLogIn;
  if (PermAdmin) m |= PermissionAdmin;
  if (PermSubmit) m |= PermissionCanSubmit;
  if (PermUseAccessTokens) m |= PermissionCanUseAccessTokens;
  if (PermCreateAccessTokens) m |= PermissionCanCreateAccessTokens;
  if (PermUseAPI) m |= PermissionCanUseAPI;
  return m;
}

// ---- users ----

Result<User> User::Create(Connection& db) const {
  // Works on a copy, so the receiver keeps its plain password, while the returned user holds the
  // digest.
  User u = *this;
  // A broken name is repaired, but a broken email or username is refused: FindUser searches by
  // these two, and a repaired value would no longer be what the caller asked for.
  u.Name = utils::FixUTF8String(u.Name);
  if (!utils::ValidUTF8(u.Email) || !utils::ValidUTF8(u.Username)) {
    return Fail(ErrUserInvalidUTF8, "Invalid UTF encoding in string field in User");
  }
  // Derived before the insert starts, so the slow step does not run inside the database callback,
  // and a failure here leaves no row.
  auto digest = PasswordDigest(u.Password);
  if (!digest) return Fail("Failed to create user: " + digest.error().text());
  u.Password = std::move(*digest);
  u.Salt.clear();  // the digest text carries its own salt
  return detail::InsertUser(db, u);
}

// Changes just the columns chosen by the mask. The mask is evaluated twice, for the SQL text and
// again for the bound values, and the two must agree, or a placeholder is left without a value.
Result<void> User::Update(Connection& db, UserPropMask mask) const {
  // The column list comes from the fixed mask table below, never from a request.
  struct Flag {
    UserPropMask bit;
    const char* column;
    bool value;
  };
  const Flag flags[] = {
      {UserPropMaskDisabled, "disabled", Disabled},
      {UserPropMaskPermAdmin, "perm_admin", PermAdmin},
      {UserPropMaskPermSubmit, "perm_submit", PermSubmit},
      {UserPropMaskPermLogin, "perm_login", PermLogin},
      {UserPropMaskPermUseAccessTokens, "perm_use_access_tokens", PermUseAccessTokens},
      {UserPropMaskPermCreateAccessTokens, "perm_create_access_tokens", PermCreateAccessTokens},
      {UserPropMaskPermUseAPI, "perm_use_api", PermUseAPI}};
  // The new digest carries its own salt; the salt column belonged to the old digest and is
  // cleared with it. An empty password stays "no password".
  const bool set_password = (mask & UserPropMaskPassword) != 0;
  std::string password_hex;
  if (set_password) {
    auto digest = PasswordDigest(Password);
    if (!digest) return Fail("Failed to digest password: " + digest.error().text());
    password_hex = database::HexLower(*digest);
  }
  // With the bits for name and disabled set, and Disabled true, the list becomes "updated_at =
  // :now, name = :name, disabled = :disabled, session_epoch = session_epoch + 1".
  std::string sets = "updated_at = :now";
  if (mask & UserPropMaskEmail) sets += ", email = :email";
  if (mask & UserPropMaskName) sets += ", name = :name";
  if (set_password) {
    sets += ", password = " + db.BytesFromHex(":password") + ", salt = " + db.BytesFromHex(":salt");
  }
  for (const auto& f : flags) {
    // The column name doubles as the placeholder name, which the binding loop below relies on.
    if (mask & f.bit) sets += std::string(", ") + f.column + " = :" + f.column;
  }
  // In the statement that makes the change, so that no session can be stored in between with
  // the count from before it.
  const bool ends_sessions = set_password || ((mask & UserPropMaskDisabled) && Disabled) ||
                             ((mask & UserPropMaskPermLogin) && !PermLogin);
  // Sessions carry the count from when they were made, and FindUserBySession refuses those that
  // differ: a session made at 3 ends once the user is at 4. Enabling a user or granting log-in
  // does not raise the count.
  if (ends_sessions) sets += ", session_epoch = session_epoch + 1";
  // An unknown, internal or deleted user matches no row; the call then succeeds with zero rows
  // affected.
  const std::string sql =
      "UPDATE users SET " + sets + " WHERE id = :id AND internal = 0 AND deleted_at IS NULL";
  return db.Exec(sql, [&](Stmt& s) -> Result<void> {
    std::string now = database::TimeToDb(database::Now());
    std::string email = Email;
    std::string name = utils::FixUTF8String(Name);
    // Returns before the statement runs, so a bad email also leaves the other chosen columns
    // unchanged.
    if ((mask & UserPropMaskEmail) && !utils::ValidUTF8(email)) {
      return Fail(ErrUserInvalidUTF8, "Invalid UTF encoding in string field in User");
    }
    // Stays empty, which clears the salt column along with the old digest.
    std::string salt_hex;
    // One slot for each flag, kept until the statement has run; a single shared variable could not
    // hold different values for several placeholders.
    int values[std::size(flags)];
    long long id = Id(ID);
    Sql q(s);
    q.Use(now, "now").Use(id, "id");
    if (mask & UserPropMaskEmail) q.Use(email, "email");
    if (mask & UserPropMaskName) q.Use(name, "name");
    if (set_password) q.Use(password_hex, "password").Use(salt_hex, "salt");
    for (size_t i = 0; i < std::size(flags); ++i) {
      values[i] = flags[i].value ? 1 : 0;
      if (mask & flags[i].bit) q.Use(values[i], flags[i].column);
    }
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

Result<void> User::Delete(Connection& db) const {
  // ID 0 marks a user that was never stored, so there is no row to delete.
  if (ID == 0) return Fail("Instance must contain database instance ID");
  // Reads the row because the receiver may carry an ID without a username, or an outdated one.
  // Both names are compared, so "admin" is refused whichever of them shows it.
  auto self = FindUser(db, ByID(ID));
  if ((self && self->Username == "admin") || Username == "admin") {
    return Fail("User 'admin' cannot be deleted");
  }
  // Sessions first: a user whose deletion stops half-way must not stay logged in.
  if (auto cleared = ClearSessions(db); !cleared) return Fail(cleared.error());
  // One transaction, so that a failure leaves the user and its records as they were.
  const std::string sql = "UPDATE users/jobs/access_tokens SET deleted_at";
  // This text just describes the operation to Exec; the callback runs the actual statements.
  return db.Exec(sql, [&](Stmt& s) -> Result<void> {
    std::string now = database::TimeToDb(database::Now());
    long long id = Id(ID);
    database::Transaction tx(s);
    Sql user(s);
    user.Use(now, "now").Use(id, "id");
    user.Run(
        "UPDATE users SET deleted_at = :now WHERE id = :id AND internal = 0 AND deleted_at IS "
        "NULL");
    s.rows = user.Affected();
    // Jobs and tokens follow only if the user row was marked by this call. For an internal or
    // already deleted user they stay untouched.
    if (s.rows > 0) {
      for (const char* table : {"jobs", "access_tokens"}) {
        // A new statement for each table, since the values bound to the earlier one belong to it.
        // The table names come from the fixed list above.
        Sql child(s);
        child.Use(now, "now").Use(id, "id");
        child.Run(std::string("UPDATE ") + table +
                  " SET deleted_at = :now WHERE user_id = :id AND deleted_at IS NULL");
      }
    }
    tx.Commit();
    return {};
  });
}

namespace {

// Replaces a user's old digest by a new one, unless the password changed in the meantime.
Result<void> ReplaceDigest(Connection& db, std::uint64_t id, const std::string& old_digest,
                           const std::string& new_digest) {
  // The condition on the old digest makes the check and the change one step: if another request
  // stored a new password after the digest was read, no row matches and that password stays.
  // session_epoch is left alone, because the password is still the same and open sessions may
  // continue.
  const std::string sql = "UPDATE users SET password = " + db.BytesFromHex(":new") +
                          ", salt = " + db.BytesFromHex(":salt") +
                          " WHERE id = :id AND password = " + db.BytesFromHex(":old");
  return db.Exec(sql, [&](Stmt& s) -> Result<void> {
    std::string new_hex = database::HexLower(new_digest);
    std::string old_hex = database::HexLower(old_digest);
    std::string salt_hex;
    long long user = Id(id);
    Sql q(s);
    q.Use(new_hex, "new").Use(salt_hex, "salt").Use(user, "id").Use(old_hex, "old");
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

}  // namespace

// Checks against the row as it is now, not against the receiver's Password. An unknown user, a
// user without a password and a wrong password all give false; an error means that the check could
// not be made. Whether the user is disabled or may log in is not looked at here and is left to the
// caller.
Result<bool> User::ValidatePassword(Connection& db, std::string_view candidate) const {
  auto stored = ID != 0 ? FindUser(db, ByID(ID)) : FindUser(db, ByUsername(Username));
  if (!stored) {
    if (stored.error().Is(database::ErrRecordNotFound)) return false;
    return Fail(stored.error());
  }
  // Must come before the digest checks: an empty stored value means that no candidate fits, not
  // even an empty one.
  if (stored->Password.empty()) return false;
  if (!IsLegacyDigest(stored->Password)) {
    auto match = database::VerifyScryptDigest(candidate, stored->Password);
    // Being busy says nothing about the password, so it is passed on as an error and not reported
    // as a wrong password. Other digest errors are logged and count as no match.
    if (!match && match.error().Is(database::ErrDerivationBusy)) return Fail(match.error());
    if (!match) logging::Errorf("Password digest of user %q: %s", stored->Username, match.error());
    return match.value_or(false);
  }
  if (!LegacyDigestMatches(candidate, stored->Salt, stored->Password)) return false;
  // The owner just proved the password: store it in the slow form from now on.
  auto digest = PasswordDigest(candidate);
  Result<void> replaced =
      digest ? ReplaceDigest(db, stored->ID, stored->Password, *digest) : Fail(digest.error());
  // The password was right, so a failed replacement does not refuse the user. The old digest stays
  // valid, and the next successful check tries again.
  if (!replaced) {
    logging::Warningf("Could not replace the old password digest of user %q: %s", stored->Username,
                      replaced.error());
  }
  return true;
}

// Does the work of a password check without a user and drops the verdict, so that a caller can
// make a failed lookup take about as long as a wrong password.
Result<void> SpendPasswordCheck(std::string_view candidate) {
  // A digest of the current cost costs as much to check whatever its salt and key are.
  const database::ScryptCost cost = PasswordCost();
  // Builds the fields in the order scheme, n, r, p, salt, key; n 16384, r 8 and p 1 give a text
  // that starts with "scrypt$16384$8$1$".
  const std::string nobody = "scrypt$" + std::to_string(cost.n) + "$" + std::to_string(cost.r) +
                             "$" + std::to_string(cost.p) + "$" + std::string(32, '0') + "$" +
                             std::string(64, '0');
  auto spent = database::VerifyScryptDigest(candidate, nobody);
  // A derivation that could not run is reported, as ValidatePassword does when it is busy, so both
  // paths answer alike under load.
  if (!spent) return Fail(spent.error());
  return {};
}

Result<void> SetPasswordDigestCost(const database::ScryptCost& cost) {
  // Checked before the shared value is touched, so a refused cost leaves the earlier one in force.
  // A new cost applies to digests made from then on; stored ones carry their own n, r and p.
  if (!database::ValidScryptCost(cost)) return Fail("scrypt cost out of bounds");
  MutexLock lock(&g_password_cost_mu);
  g_password_cost = cost;
  return {};
}

// Uses the first attribute that is set, in the order ID, username, email, and ignores the rest:
// with ID 7 and an email, just the ID is searched. Internal users are found too; deleted ones are
// not.
Result<User> FindUser(Connection& db, const UserQueryAttributes& attributes) {
  std::string condition;
  if (attributes.ID != 0) {
    condition = "id = :v";
  } else if (!attributes.Username.empty()) {
    condition = "username = :v";
  } else if (!attributes.Email.empty()) {
    condition = "email = :v";
  } else {
    // An empty query is an error, as it would otherwise return some arbitrary user.
    return Fail("No user query parameters");
  }
  // Should several live rows match, the one with the lowest ID is returned, so the answer is the
  // same each time.
  const std::string sql = "SELECT " + UserColumns(db, "") + " FROM users WHERE " + condition +
                          " AND deleted_at IS NULL ORDER BY id LIMIT 1";
  return db.Exec(sql, [&](Stmt& s) -> Result<User> {
    UserScan scan;
    Sql q(s);
    scan.Bind(q);
    long long id = Id(attributes.ID);
    // Repeats the order of choice used for the condition; if the two differed, a value of another
    // column would be bound.
    if (attributes.ID != 0) {
      q.Use(id, "v");
    } else if (!attributes.Username.empty()) {
      q.Use(attributes.Username, "v");
    } else {
      q.Use(attributes.Email, "v");
    }
    if (!q.Run(sql)) return Fail(database::RecordNotFound());
    s.rows = 1;
    return scan.Get();
  });
}

Result<std::int64_t> GetUserCount(Connection& db) {
  const std::string sql = "SELECT COUNT(*) FROM users WHERE internal = 0 AND deleted_at IS NULL";
  return db.Exec(sql, [&](Stmt& s) -> Result<std::int64_t> {
    long long n = 0;
    s.sql << sql, soci::into(n);
    s.rows = 1;
    return n;
  });
}

Result<std::vector<User>> ListUsers(Connection& db, const ListUserQueryAttributes& attributes) {
  std::string sql = "SELECT " + UserColumns(db, "") + " FROM users WHERE deleted_at IS NULL";
  if (!attributes.IncludeInternal) sql += " AND internal = 0";
  const std::string& order = attributes.OrderBy;
  // A column name cannot be bound, so the requested order is mapped to fixed names and never
  // enters the SQL text itself. "userid" sorts by username, not by id. An unknown name leaves the
  // order to the engine.
  const char* column = order == "name"     ? "name"
                       : order == "email"  ? "email"
                       : order == "userid" ? "username"
                                           : nullptr;
  if (column != nullptr)
    sql += std::string(" ORDER BY ") + column + Direction(attributes.OrderAscending);
  return db.Exec(sql, [&](Stmt& s) -> Result<std::vector<User>> {
    UserScan scan;
    Sql q(s);
    scan.Bind(q);
    long long first = 0, count = 0;
    // Paging binds its values to the query, so the final text can only be put together here in the
    // callback.
    std::string text = sql + Paging(attributes.First, attributes.Count, q, first, count);
    std::vector<User> users;
    for (bool row = q.Run(text); row; row = q.Next()) {
      auto u = scan.Get();
      // One unreadable row fails the whole list, so that a caller does not take a partial list for
      // a full one.
      if (!u) return Fail(u.error());
      users.push_back(std::move(*u));
    }
    s.rows = static_cast<long long>(users.size());
    return users;
  });
}

// ---- sessions ----

Result<Session> User::CreateSession(Connection& db, Duration lifetime) const {
  Session session;
  session.UserID = ID;
  // The cast cuts to whole microseconds. A lifetime of zero or less gives a session that has
  // expired by the time it is used.
  session.ExpiryDate =
      database::Now() + std::chrono::duration_cast<std::chrono::microseconds>(lifetime);
  // The code is drawn just before the insert (the insert hook of the record).
  auto code = UUID::NewRandom();
  if (!code) return Fail(code.error());
  session.Code = *code;
  const std::string sql =
      "INSERT INTO sessions (created_at, updated_at, code, expiry_date, user_id, user_epoch) "
      "VALUES (:now, :now2, :code, :expiry, :user, :epoch) RETURNING id";
  return db.Exec(sql, [&](Stmt& s) -> Result<Session> {
    session.CreatedAt = session.UpdatedAt = database::Now();
    std::string now = database::TimeToDb(session.CreatedAt);
    // The table gets the digest; the returned session keeps the plain code, which cannot be read
    // back later.
    std::string code_digest = SessionCodeDigest(session.Code).String();
    std::string expiry = database::TimeToDb(session.ExpiryDate);
    long long user = Id(ID);
    // Takes the count the receiver was loaded with, not the current one. If the password was
    // changed after that, the session is stored with the older number and refused at its first
    // use.
    long long epoch = SessionEpoch;
    long long id = 0;
    Sql q(s);
    q.Into(id).Use(now, "now").Use(now, "now2").Use(code_digest, "code");
    q.Use(expiry, "expiry").Use(user, "user").Use(epoch, "epoch");
    if (!q.Run(sql)) return Fail("insert returned no id");
    s.rows = 1;
    session.ID = static_cast<std::uint64_t>(id);
    return session;
  });
}

Result<User> FindUserBySession(Connection& db, const UUID& code) {
  const std::string sql = "SELECT " + UserColumns(db, "") +
                          ", token_expiry, session_user_epoch FROM user_sessions WHERE "
                          "session_code = :code LIMIT 1";
  // Carries the two session values out of the callback next to the user, so that expiry and epoch
  // are judged after the database work is done.
  struct Found {
    User user;
    Time expiry;
    std::int64_t epoch;
  };
  auto found = db.Exec(sql, [&](Stmt& s) -> Result<Found> {
    UserScan scan;
    std::string expiry;
    soci::indicator expiry_ind = soci::i_null;
    long long epoch = 0;
    std::string digest = SessionCodeDigest(code).String();
    Sql q(s);
    // The user columns come first in the SELECT, so they must be bound before expiry and epoch.
    scan.Bind(q);
    q.Into(expiry, expiry_ind).Into(epoch).Use(digest, "code");
    if (!q.Run(sql)) return Fail(database::RecordNotFound());
    s.rows = 1;
    auto u = scan.Get();
    if (!u) return Fail(u.error());
    auto t = ReadTime(expiry, expiry_ind);
    if (!t) return Fail(t.error());
    return Found{std::move(*u), *t, epoch};
  });
  if (!found) return Fail(found.error());
  auto now = database::Now();
  // A session is still good at the exact moment of its expiry date. Unknown codes have already
  // left with a record-not-found error, so callers can tell them from expired ones.
  if (found->expiry < now) {
    logging::Debugf("Session Expired %s < %s", database::TimeToDb(found->expiry),
                    database::TimeToDb(now));
    return Fail(SessionExpiredError, "Session expired");
  }
  // Differs once Update has raised the count of the user since the session was made. The caller
  // gets the same error as for an expired session; just the debug log tells the two apart.
  if (found->epoch != found->user.SessionEpoch) {
    logging::Debugf("Session ended by a change of user %q", found->user.Username);
    return Fail(SessionExpiredError, "Session expired");
  }
  // The view row describes the user; only the user's own fields are handed on.
  User u = std::move(found->user);
  u.Internal = false;
  return u;
}

Result<std::vector<Session>> User::GetSessions(Connection& db) const {
  // Expired sessions that have not been removed are listed as well.
  const std::string sql =
      "SELECT id, created_at, updated_at, code, expiry_date, user_id FROM sessions "
      "WHERE user_id = :user AND deleted_at IS NULL ORDER BY id";
  return db.Exec(sql, [&](Stmt& s) -> Result<std::vector<Session>> {
    long long id = 0, user_id = 0, user = Id(ID);
    std::string created, updated, code, expiry;
    soci::indicator ci = soci::i_null, ui = soci::i_null, ei = soci::i_null;
    Sql q(s);
    q.Into(id).Into(created, ci).Into(updated, ui).Into(code).Into(expiry, ei).Into(user_id);
    q.Use(user, "user");
    std::vector<Session> out;
    for (bool row = q.Run(sql); row; row = q.Next()) {
      Session session;
      session.ID = static_cast<std::uint64_t>(id);
      session.UserID = static_cast<std::uint64_t>(user_id);
      auto c = ReadTime(created, ci);
      auto u = ReadTime(updated, ui);
      auto e = ReadTime(expiry, ei);
      auto parsed = UUID::Parse(code);
      if (!c || !u || !e || !parsed) return Fail("unreadable session row");
      session.CreatedAt = *c;
      session.UpdatedAt = *u;
      session.ExpiryDate = *e;
      // This is the stored digest, not the code the user holds. It cannot be given to
      // FindUserBySession or DeleteSession, which would hash it a second time; use the ID with
      // Session::Delete.
      session.Code = *parsed;
      out.push_back(session);
    }
    s.rows = static_cast<long long>(out.size());
    return out;
  });
}

Result<void> User::InvalidateAllSessions(Connection& db) const {
  // Removes the rows outright, whereas deleting a user only marks its row.
  const std::string sql = "DELETE FROM sessions WHERE user_id = :user";
  return db.Exec(sql, [&](Stmt& s) -> Result<void> {
    long long user = Id(ID);
    Sql q(s);
    q.Use(user, "user");
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

Result<void> User::ClearSessions(Connection& db) const { return InvalidateAllSessions(db); }

Result<void> User::DeleteSession(Connection& db, std::string_view code) const {
  auto parsed = UUID::Parse(code);
  // A text that is no UUID cannot name a session, so there is nothing to delete and the call
  // succeeds, as it does for an unknown code.
  if (!parsed) return {};
  // The user condition keeps a caller who knows another user's code from ending that session.
  const std::string sql = "DELETE FROM sessions WHERE code = :code AND user_id = :user";
  return db.Exec(sql, [&](Stmt& s) -> Result<void> {
    std::string digest = SessionCodeDigest(*parsed).String();
    long long user = Id(ID);
    Sql q(s);
    q.Use(digest, "code").Use(user, "user");
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

Result<void> Session::Delete(Connection& db) const {
  // Goes by row ID, so it also works for sessions from GetSessions, whose Code is a digest.
  const std::string sql = "DELETE FROM sessions WHERE id = :id";
  return db.Exec(sql, [&](Stmt& s) -> Result<void> {
    long long id = Id(ID);
    Sql q(s);
    q.Use(id, "id");
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

// ---- access tokens ----

Result<void> AccessToken::Create(Connection& db) {
  Description = utils::FixUTF8String(Description);
  auto random = database::RandomBytes(kTokenSecretSize);
  if (!random) return Fail(random.error());
  // Drawn anew on each call; a Secret set by the caller beforehand is not used.
  std::string secret = database::HexLower(*random);
  const std::string sql =
      "INSERT INTO access_tokens (created_at, updated_at, secret, description, permissions, "
      "expiry_date, user_id) VALUES (:now, :now2, :secret, :description, :permissions, :expiry, "
      ":user) RETURNING id";
  auto id = db.Exec(sql, [&](Stmt& s) -> Result<long long> {
    Time created = database::Now();
    std::string now = database::TimeToDb(created);
    // Must be formed in the same way as in FindTokenCredential, or the token would never be found.
    std::string digest = TokenSecretDigest(secret);
    std::string expiry = database::TimeToDb(ExpiryDate);
    long long permissions = Permissions;
    long long user = Id(UserID);
    long long id = 0;
    Sql q(s);
    q.Into(id).Use(now, "now").Use(now, "now2").Use(digest, "secret");
    q.Use(Description, "description").Use(permissions, "permissions").Use(expiry, "expiry");
    q.Use(user, "user");
    if (!q.Run(sql)) return Fail("insert returned no id");
    s.rows = 1;
    CreatedAt = UpdatedAt = created;
    return id;
  });
  // ID and Secret are set after the insert has succeeded, so a failed call does not hand out a
  // secret that no row knows.
  if (!id) return Fail(id.error());
  ID = static_cast<std::uint64_t>(*id);
  DeletedAt.reset();
  Secret = secret;
  return {};
}

Result<AccessToken> User::CreateAccessToken(Connection& db, Duration lifetime,
                                            PermissionMask permissions) const {
  AccessToken token;
  token.UserID = ID;
  // Stored as requested, without comparing them with the rights of the user; FindTokenCredential
  // narrows them each time the token is used.
  token.Permissions = permissions;
  token.ExpiryDate =
      database::Now() + std::chrono::duration_cast<std::chrono::microseconds>(lifetime);
  if (auto r = token.Create(db); !r) return Fail(r.error());
  return token;
}

Result<User> FindUserByAuthToken(Connection& db, std::string_view secret) {
  auto found = FindTokenCredential(db, secret);
  if (!found) return Fail(found.error());
  return std::move(found->user);
}

Result<TokenCredential> FindTokenCredential(Connection& db, std::string_view secret) {
  const std::string sql = "SELECT " + UserColumns(db, "") +
                          ", permissions, token_expiry_date FROM user_auths WHERE secret = "
                          ":secret LIMIT 1";
  struct Found {
    User user;
    PermissionMask permissions;
    Time expiry;
  };
  auto found = db.Exec(sql, [&](Stmt& s) -> Result<Found> {
    UserScan scan;
    long long permissions = 0;
    std::string expiry;
    soci::indicator expiry_ind = soci::i_null;
    std::string digest = TokenSecretDigest(secret);
    Sql q(s);
    // As in the SELECT, the user columns are bound first, then permissions and expiry.
    scan.Bind(q);
    q.Into(permissions).Into(expiry, expiry_ind).Use(digest, "secret");
    if (!q.Run(sql)) return Fail(database::RecordNotFound());
    s.rows = 1;
    auto u = scan.Get();
    if (!u) return Fail(u.error());
    auto t = ReadTime(expiry, expiry_ind);
    if (!t) return Fail(t.error());
    return Found{std::move(*u), permissions, *t};
  });
  if (!found) return Fail(found.error());
  if (found->expiry < database::Now()) {
    logging::Debugf("Auth token expired");
    return Fail(ErrAuthTokenExpired, "AuthenticationToken expired");
  }
  User u = std::move(found->user);
  // A right needs both the user and the token: a user who may submit and administer, with a token
  // for submitting alone, can just submit. The user's rights are read on each lookup, so taking
  // one away also takes it from existing tokens.
  const PermissionMask p = found->permissions;
  u.PermSubmit = u.PermSubmit && (p & PermissionCanSubmit);
  u.PermLogin = u.PermLogin && (p & PermissionCanLogIn);
  u.PermAdmin = u.PermAdmin && (p & PermissionAdmin);
  u.PermUseAccessTokens = u.PermUseAccessTokens && (p & PermissionCanUseAccessTokens);
  u.PermCreateAccessTokens = u.PermCreateAccessTokens && (p & PermissionCanCreateAccessTokens);
  u.PermUseAPI = u.PermUseAPI && (p & PermissionCanUseAPI);
  u.Internal = false;
  // The mask handed back is the token's own, before it is combined with the user's rights.
  return TokenCredential{std::move(u), p, found->expiry};
}

// Looks at the token row alone, not at its owner. An unknown, deleted or expired token gives false
// and leaves the receiver as it was; a valid one refreshes the receiver from the row. As in
// FindTokenCredential, a token is still good at the exact moment of its expiry.
Result<bool> AccessToken::IsValid(Connection& db) {
  const std::string sql = std::string("SELECT ") + kTokenColumns +
                          " FROM access_tokens WHERE id = :id AND deleted_at IS NULL AND "
                          "expiry_date >= :now";
  return db.Exec(sql, [&](Stmt& s) -> Result<bool> {
    TokenScan scan;
    long long id = Id(ID);
    std::string now = database::TimeToDb(database::Now());
    Sql q(s);
    scan.Bind(q);
    q.Use(id, "id").Use(now, "now");
    if (!q.Run(sql)) return false;
    s.rows = 1;
    // The table holds the secret's digest; the receiver keeps the secret it has.
    std::string secret = Secret;
    if (auto got = scan.Get(*this); !got) return Fail(got.error());
    Secret = secret;
    return true;
  });
}

Result<void> AccessToken::Delete(Connection& db) const {
  // Removes the row itself, unlike User::DeleteAccessTokens, which marks it as deleted.
  const std::string sql = "DELETE FROM access_tokens WHERE id = :id";
  return db.Exec(sql, [&](Stmt& s) -> Result<void> {
    long long id = Id(ID);
    Sql q(s);
    q.Use(id, "id");
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

namespace {

// "id IN (:i0, :i1, ...)" over the list, bound one placeholder per number.
std::string IdList(const std::vector<long long>& ids, Sql& q) {
  // For the IDs 4 and 9 this gives "id IN (:i0, :i1)". An empty list would give "id IN ()", which
  // PostgreSQL and MySQL reject, so callers return early when there are no IDs.
  std::string out = "id IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string name = "i" + std::to_string(i);
    out += (i ? ", :" : ":") + name;
    q.Use(ids[i], name);
  }
  return out + ")";
}

}  // namespace

Result<void> User::DeleteAccessTokens(Connection& db, const std::vector<std::uint64_t>& ids) const {
  if (ids.empty()) return {};
  // The placeholder count is known only once the list is bound, so Exec gets this shortened text,
  // and the callback builds the one that runs.
  const std::string what =
      "UPDATE access_tokens SET deleted_at = :now WHERE user_id = :user AND id IN (...)";
  return db.Exec(what, [&](Stmt& s) -> Result<void> {
    std::vector<long long> values(ids.begin(), ids.end());
    std::string now = database::TimeToDb(database::Now());
    long long user = Id(ID);
    Sql q(s);
    q.Use(now, "now").Use(user, "user");
    // Restricted to the receiver's tokens: IDs of other users in the list match nothing and raise
    // no error.
    std::string sql = "UPDATE access_tokens SET deleted_at = :now WHERE user_id = :user AND " +
                      IdList(values, q) + " AND deleted_at IS NULL";
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

Result<void> DeleteAccessTokens(Connection& db, const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return {};
  const std::string what = "DELETE FROM access_tokens WHERE id IN (...)";
  return db.Exec(what, [&](Stmt& s) -> Result<void> {
    std::vector<long long> values(ids.begin(), ids.end());
    Sql q(s);
    // No owner is checked, so the caller must have the right to delete any token in the list. Rows
    // already marked as deleted are removed too.
    std::string sql = "DELETE FROM access_tokens WHERE " + IdList(values, q);
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

Result<std::vector<AccessTokenInfo>> User::ListAccessTokens(
    Connection& db, const AccessTokenQueryAttributes& attributes, AccessTokenQueryMask mask) const {
  std::string sql =
      std::string("SELECT ") + kTokenColumns + ", COALESCE(username, '') FROM access_token_infos";
  // The receiver chooses the scope: by ID, else by username, and with neither set the tokens of
  // all users are listed.
  if (ID != 0) {
    sql += " WHERE user_id = :owner";
  } else if (!Username.empty()) {
    sql += " WHERE username = :owner";
  }
  const std::string& order = attributes.OrderBy;
  // The order is mapped to fixed column names, as in ListUsers, and "owner" sorts by username.
  const char* column = order == "owner"         ? "username"
                       : order == "expiry_date" ? "expiry_date"
                       : order == "id"          ? "id"
                                                : nullptr;
  if (column != nullptr) {
    sql += std::string(" ORDER BY ") + column + Direction(attributes.OrderAscending);
  }
  return db.Exec(sql, [&](Stmt& s) -> Result<std::vector<AccessTokenInfo>> {
    TokenScan scan;
    std::string username;
    long long owner_id = Id(ID);
    Sql q(s);
    scan.Bind(q);
    q.Into(username);
    if (ID != 0) {
      q.Use(owner_id, "owner");
    } else if (!Username.empty()) {
      q.Use(Username, "owner");
    }
    long long first = 0, count = 0;
    // First and Count apply only if their bit is set in the mask; otherwise 0 is passed, which
    // means no paging.
    std::string text =
        sql + Paging((mask & AccessTokenQueryFirst) ? attributes.First : 0,
                     (mask & AccessTokenQueryCount) ? attributes.Count : 0, q, first, count);
    std::vector<AccessTokenInfo> out;
    for (bool row = q.Run(text); row; row = q.Next()) {
      AccessTokenInfo info;
      // Fills the token part; Username is added separately because TokenScan does not read it.
      // Secret holds the digest here.
      if (auto got = scan.Get(info); !got) return Fail(got.error());
      info.Username = username;
      out.push_back(std::move(info));
    }
    s.rows = static_cast<long long>(out.size());
    return out;
  });
}

Result<std::vector<AccessToken>> User::GetAccessTokens(Connection& db) const {
  // Expired tokens are included, since just the deletion mark is tested, and each Secret is the
  // stored digest.
  const std::string sql = std::string("SELECT ") + kTokenColumns +
                          " FROM access_tokens WHERE user_id = :user AND deleted_at IS NULL "
                          "ORDER BY id";
  return db.Exec(sql, [&](Stmt& s) -> Result<std::vector<AccessToken>> {
    TokenScan scan;
    long long user = Id(ID);
    Sql q(s);
    scan.Bind(q);
    q.Use(user, "user");
    std::vector<AccessToken> out;
    for (bool row = q.Run(sql); row; row = q.Next()) {
      AccessToken t;
      if (auto got = scan.Get(t); !got) return Fail(got.error());
      out.push_back(std::move(t));
    }
    s.rows = static_cast<long long>(out.size());
    return out;
  });
}

Result<std::int64_t> User::GetAccessTokenCount(Connection& db) const {
  std::string sql;
  if (ID != 0) {
    // In this view id is the user's ID, and the token has its own column token_id, so this counts
    // the tokens of one user.
    sql = "SELECT COUNT(*) FROM user_auths WHERE id = :owner";
  } else if (!Username.empty()) {
    sql = "SELECT COUNT(*) FROM user_auths WHERE username = :owner";
  } else {
    // Without ID and username there is no owner to filter by, so every token not marked as deleted
    // is counted, straight from the table.
    sql = "SELECT COUNT(*) FROM access_tokens WHERE deleted_at IS NULL";
  }
  return db.Exec(sql, [&](Stmt& s) -> Result<std::int64_t> {
    long long n = 0;
    long long owner_id = Id(ID);
    Sql q(s);
    q.Into(n);
    if (ID != 0) {
      q.Use(owner_id, "owner");
    } else if (!Username.empty()) {
      q.Use(Username, "owner");
    }
    // COUNT yields a row even when nothing matches, so the result of Run needs no check and n
    // becomes 0.
    q.Run(sql);
    s.rows = 1;
    return n;
  });
}

}  // namespace orvane::models
