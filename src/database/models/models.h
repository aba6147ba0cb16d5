// The account records (users, login sessions, access tokens), the enumerations and bit masks
// stored in the tables, and the account operations. Job records and their operations live in
// job_model.h.
//
// Every operation acts on the connection it is given (the one start-up opened, or a test's) and
// is one SQL statement with bound parameters. Reads skip soft-deleted rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/crypto.h"
#include "database/types.h"
#include "utils/result.h"

namespace orvane::database {
class Connection;
}

namespace orvane::models {

using database::UUID;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using Duration = std::chrono::nanoseconds;

// ---- enumerations and masks ----

enum JobState : std::int32_t {
  JobStateInitial = 1,
  JobStateEnqueued = 2,
  JobStateStarted = 3,
  JobStateRunning = 4,
  JobStateCompleted = 5,
  JobStateFailed = 6,
};

// What an access token allows; also a user's flags as one number.
using PermissionMask = std::int64_t;
inline constexpr PermissionMask PermissionValidDEPRECATED = 1;
inline constexpr PermissionMask PermissionCanLogIn = 2;
inline constexpr PermissionMask PermissionAdmin = 4;
inline constexpr PermissionMask PermissionCanSubmit = 8;
inline constexpr PermissionMask PermissionCanUseAccessTokens = 16;
inline constexpr PermissionMask PermissionCanCreateAccessTokens = 32;
inline constexpr PermissionMask PermissionCanUseAPI = 64;

// The columns that User::Update writes.
using UserPropMask = std::uint32_t;
inline constexpr UserPropMask UserPropMaskPassword = 1;
inline constexpr UserPropMask UserPropMaskEmail = 2;
inline constexpr UserPropMask UserPropMaskName = 4;
inline constexpr UserPropMask UserPropMaskPermAdmin = 8;
inline constexpr UserPropMask UserPropMaskPermSubmit = 16;
inline constexpr UserPropMask UserPropMaskPermLogin = 32;
inline constexpr UserPropMask UserPropMaskPermUseAccessTokens = 64;
inline constexpr UserPropMask UserPropMaskPermCreateAccessTokens = 128;
inline constexpr UserPropMask UserPropMaskPermUseAPI = 256;
inline constexpr UserPropMask UserPropMaskDisabled = 512;
inline constexpr UserPropMask UserPropMaskUserModifiable = 519;

// Which fields of AccessTokenQueryAttributes apply.
using AccessTokenQueryMask = std::int32_t;
inline constexpr AccessTokenQueryMask AccessTokenQueryNone = 0;
inline constexpr AccessTokenQueryMask AccessTokenQueryID = 2;
inline constexpr AccessTokenQueryMask AccessTokenQuerySecret = 4;
inline constexpr AccessTokenQueryMask AccessTokenQueryUserID = 8;
inline constexpr AccessTokenQueryMask AccessTokenQueryUsername = 16;
inline constexpr AccessTokenQueryMask AccessTokenQueryFirst = 32;
inline constexpr AccessTokenQueryMask AccessTokenQueryCount = 64;
inline constexpr AccessTokenQueryMask AccessTokenQueryOrderBy = 128;
inline constexpr AccessTokenQueryMask AccessTokenerOrderAscending = 256;

// Which fields of JobQueryAttributes (job_model.h) apply.
using JobQueryAttrMask = std::int32_t;
inline constexpr JobQueryAttrMask JobQueryAttrID = 1;
inline constexpr JobQueryAttrMask JobQueryAttrCode = 2;
inline constexpr JobQueryAttrMask JobQueryAttrState = 4;
inline constexpr JobQueryAttrMask JobQueryAttrUsername = 8;
inline constexpr JobQueryAttrMask JobQueryAttrUserID = 16;
inline constexpr JobQueryAttrMask JobQueryAttrNode = 32;

// ---- fixed errors (compare with Error::Is) ----

extern const ErrorKind ErrUserInvalidUTF8;   // "Invalid UTF encoding in string field in User"
extern const ErrorKind SessionExpiredError;  // "Session expired"
extern const ErrorKind ErrAuthTokenExpired;  // "AuthenticationToken expired"
// A look-up that found nothing carries database::ErrRecordNotFound ("record not found").

// ---- records ----

// The columns every table starts with.
struct Model {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
};

struct Session;
struct AccessToken;
struct AccessTokenInfo;
struct AccessTokenQueryAttributes;
struct JobInfo;                // job_model.h
struct JobListQueryAttribute;  // job_model.h

struct UserFields {
  std::string Username;
  std::string Name;
  std::string Email;
  // Clear text when handed to User::Create or User::Update with UserPropMaskPassword; otherwise
  // the stored digest, or empty for no password. Digests are scrypt texts
  // ("scrypt$N$r$p$<salt hex>$<key hex>", database::ScryptDigest); a record not logged into
  // since an earlier release may still hold that release's digest: 64 lower-case hexadecimal
  // characters, the SHA-256 of the password followed by Salt.
  std::string Password;
  std::string Salt;  // the old digest's salt (32 raw bytes); empty with a scrypt digest
  bool PermSubmit = false;
  bool PermLogin = false;
  bool PermAdmin = false;
  bool PermUseAccessTokens = false;
  bool PermCreateAccessTokens = false;
  bool PermUseAPI = false;
  bool Disabled = false;

  // The flags as one number; PermissionValidDEPRECATED stands for "not disabled".
  PermissionMask Permissions() const;
};

struct User : Model, UserFields {
  bool Internal = false;  // built-in; left out of user lists and never changed by Update/Delete
  // The count of the changes that ended the user's sessions, as read with the record: Update
  // raises it with a new password, with disabling, and with revoking the log-in right, in the
  // same statement. A session keeps the count of the record it was created from and is void
  // once the two differ, so a log-in whose password check overlapped such a change opens none.
  std::int64_t SessionEpoch = 0;

  // Stores a new user with the digest of Password (the record is not changed).
  Result<User> Create(database::Connection& db) const;
  // Writes the columns selected by mask to the row of ID, unless the user is internal; a row
  // that does not match is no error. UserPropMaskPassword stores the digest of the clear-text
  // Password (and clears the old digest's salt); an empty Password clears the password.
  Result<void> Update(database::Connection& db, UserPropMask mask) const;
  // Removes the sessions and soft-deletes the user with its jobs and tokens; "admin" is refused.
  Result<void> Delete(database::Connection& db) const;
  // Reads the user again (by ID, or Username when ID is 0) and compares digests. A user that
  // is gone, an empty stored password and a damaged digest (logged) give false; a database
  // that cannot be read, and a check that found no free derivation slot
  // (database::ErrDerivationBusy), are errors, so that callers do not take them for a wrong
  // password. A matching old (SHA-256) digest is replaced by a scrypt digest of the candidate.
  Result<bool> ValidatePassword(database::Connection& db, std::string_view candidate) const;

  // A new login session. The returned Code is the clear code for the cookie; the table keeps
  // only its digest.
  Result<Session> CreateSession(database::Connection& db, Duration lifetime) const;
  // Listed sessions carry the stored digest as Code, not the cookie's code.
  Result<std::vector<Session>> GetSessions(database::Connection& db) const;
  Result<void> ClearSessions(database::Connection& db) const;  // the same as InvalidateAllSessions
  Result<void> InvalidateAllSessions(database::Connection& db) const;
  // An unparsable code or another user's session does nothing.
  Result<void> DeleteSession(database::Connection& db, std::string_view code) const;

  // A new token; its Secret is the clear secret, shown this once (the table keeps its digest).
  Result<AccessToken> CreateAccessToken(database::Connection& db, Duration lifetime,
                                        PermissionMask permissions) const;
  // Soft-deletes this user's tokens among ids; other users' numbers are ignored.
  Result<void> DeleteAccessTokens(database::Connection& db,
                                  const std::vector<std::uint64_t>& ids) const;
  // Rows of access_token_infos of this user (ID, else Username, else every token). Secret holds
  // the stored digest.
  Result<std::vector<AccessTokenInfo>> ListAccessTokens(
      database::Connection& db, const AccessTokenQueryAttributes& attributes,
      AccessTokenQueryMask mask) const;
  Result<std::vector<AccessToken>> GetAccessTokens(database::Connection& db) const;
  Result<std::int64_t> GetAccessTokenCount(database::Connection& db) const;

  // Job views of this user (ID, else Username, else every job); defined in job_model.cpp.
  Result<std::int64_t> JobCount(database::Connection& db) const;
  Result<std::vector<JobInfo>> JobList(database::Connection& db,
                                       const JobListQueryAttribute& attributes) const;
};

struct Session : Model {
  UUID Code;
  Time ExpiryDate{};
  std::uint64_t UserID = 0;

  Result<void> Delete(database::Connection& db) const;  // permanent
};

struct AccessToken : Model {
  std::string Secret;
  std::string Description;
  PermissionMask Permissions = 0;
  Time ExpiryDate{};
  std::uint64_t UserID = 0;

  // Completes the record with ID, timestamps and a fresh clear Secret, and stores it (the table
  // keeps the secret's SHA-256 digest).
  Result<void> Create(database::Connection& db);
  // Reads the live, unexpired token of ID into this record (Secret is left as it is: the
  // table holds only its digest); true when there is one, false when there is none, an error
  // when the database cannot be read.
  Result<bool> IsValid(database::Connection& db);
  Result<void> Delete(database::Connection& db) const;  // permanent
};

struct AccessTokenInfo : AccessToken {
  std::string Username;
};

struct UserQueryAttributes {
  std::uint64_t ID = 0;
  std::string Username;
  std::string Email;
};

struct ListUserQueryAttributes {
  std::int64_t First = 0;
  std::int64_t Count = 0;
  std::string OrderBy;  // "name", "email" or "userid"
  bool OrderAscending = false;
  bool IncludeInternal = false;
};

struct AccessTokenQueryAttributes {
  std::uint64_t ID = 0;
  std::string Secret;
  std::uint64_t UserID = 0;
  std::string Username;
  std::int64_t First = 0;
  std::int64_t Count = 0;
  std::string OrderBy;  // "owner", "expiry_date" or "id"
  bool OrderAscending = false;
};

// ---- operations ----

// The scrypt cost of the password digests made from now on, in this process (the default is
// database::ScryptCost{}); tests that make many users lower it. Stored digests keep their own
// cost. An error for a cost outside database::ValidScryptCost.
Result<void> SetPasswordDigestCost(const database::ScryptCost& cost);

// Takes as long as checking a password, for no user: a refusal of an unknown or disabled user
// then looks, by its time, like a wrong password. Fails like a check when no derivation slot
// is free (database::ErrDerivationBusy), so that the answer does not tell either.
Result<void> SpendPasswordCheck(std::string_view candidate);

// By ID, else Username, else Email; "No user query parameters" when all are empty. Finds
// disabled and internal users too.
Result<User> FindUser(database::Connection& db, const UserQueryAttributes& attributes);
Result<std::int64_t> GetUserCount(database::Connection& db);  // users that are not internal
Result<std::vector<User>> ListUsers(database::Connection& db,
                                    const ListUserQueryAttributes& attributes);

// The user of a live session; SessionExpiredError after its expiry (the row stays), and for a
// session that a change of its user has ended since (User::SessionEpoch).
Result<User> FindUserBySession(database::Connection& db, const UUID& code);
// The owner of a token, with its flags narrowed by the token's permission bits.
Result<User> FindUserByAuthToken(database::Connection& db, std::string_view secret);
// What a live token grants: its owner narrowed as by FindUserByAuthToken, and the token's own
// bits and expiry, which bound whatever is done with it (the tokens it makes, say).
struct TokenCredential {
  User user;
  PermissionMask Permissions = 0;
  Time ExpiryDate{};
};
Result<TokenCredential> FindTokenCredential(database::Connection& db, std::string_view secret);
// Permanently deletes the tokens among ids, whoever owns them.
Result<void> DeleteAccessTokens(database::Connection& db, const std::vector<std::uint64_t>& ids);

}  // namespace orvane::models
