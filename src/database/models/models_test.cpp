/*
 * Exercises user accounts, sessions and access tokens against a real database, with each test run
 * as a parameterised case of one fixture. The fixture seeds the built-in users and lowers the
 * process-wide digest cost, then the tests create users and pass the returned records to the calls
 * under test. Results are mostly checked by reading the row again, because a record in memory does
 * not follow later changes. Where Create would digest a password, rows are planted unchanged with
 * detail::InsertUser, and a raw SELECT shows columns the models hide. The failure tests wrap calls
 * in FailStatements, which must go out of scope before the tables are inspected.
 */
#include "database/models/models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "database/crypto.h"
#include "database/models/migration.h"
#include "database/models/models_internal.h"
#include "database/models/testing/engines.h"

namespace orvane::models {
namespace {

using namespace std::chrono_literals;

// Leaves the other conditions at their defaults, so the number alone decides the lookup.
UserQueryAttributes ByID(std::uint64_t id) {
  UserQueryAttributes a;
  a.ID = id;
  return a;
}

UserQueryAttributes ByName(const std::string& name) {
  UserQueryAttributes a;
  a.Username = name;
  return a;
}

// A password check that must reach the database; its failure fails the test.
bool PasswordOk(database::Connection& db, const User& u, std::string_view candidate) {
  // The result has two layers: the outer one tells whether the check could be carried out, the
  // inner bool whether the password fits.
  auto r = u.ValidatePassword(db, candidate);
  // Neither true nor false would be an honest answer here, so the error leaves as an exception.
  // GoogleTest reports it as a failure, and a test expecting false cannot pass by accident on a
  // database error.
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

// Runs plain SQL past the models, so that soft-deleted rows and stored digests can be seen. The
// query should yield a single text column. A failing statement is recorded as a test failure and
// gives an empty string.
std::string StoredColumn(database::Connection& conn, const std::string& sql) {
  auto r = conn.Exec(sql, [&](database::Stmt& s) -> Result<std::string> {
    std::string v;
    // The temporary SOCI statement executes at the end of this full expression, so v is filled
    // before the next line returns it.
    s.sql << sql, soci::into(v);
    return v;
  });
  // The streamed text is evaluated only when the check fails, so error() is not asked of a good
  // result.
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or("");
}

// Digests that take a millisecond: the tests make and check dozens of them.
constexpr database::ScryptCost kFastCost{1 << 10, 8, 1};

// Each test starts with the built-in users in place and cheap digests. The digest cost is set
// without a connection and so outlives a single test, which is why TearDown has to put the default
// back.
class AccountTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the lines below would go on to use an engine that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // Creates the rows that later counts rely on: "admin", which is listed and counted, and the
    // internal "<anon>", which is hidden unless asked for.
    ASSERT_TRUE(InitializeUsers(conn()).has_value());
    ASSERT_TRUE(SetPasswordDigestCost(kFastCost).has_value());
  }
  void TearDown() override {
    // EXPECT rather than ASSERT, because ASSERT would return here on failure and leave the base
    // TearDown undone.
    EXPECT_TRUE(SetPasswordDigestCost(database::ScryptCost{}).has_value());
    EngineTest::TearDown();
  }

  User NewUser(const std::string& name, const std::string& password = "") {
    User u;
    u.Username = name;
    u.Email = name + "@example.org";
    u.Password = password;
    auto created = u.Create(conn());
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return created.value_or(User{});
  }
};

// The digest of an earlier release: SHA-256 of the password and a salt kept beside it.
User InsertLegacyUser(database::Connection& conn, const std::string& name,
                      const std::string& password) {
  User u;
  u.Username = name;
  u.Email = name + "@example.org";
  u.Salt = database::RandomBytes(32).value();
  // Password first, then the raw salt bytes: the order is part of the format, and a swapped one
  // would not match at the check. The 32-byte hash becomes 64 lower-case hex characters.
  u.Password = database::HexLower(database::Sha256(password + u.Salt));
  // Create would turn this text into a scrypt digest, so the row is inserted as it stands.
  auto inserted = detail::InsertUser(conn, u);
  EXPECT_TRUE(inserted.has_value()) << inserted.error().text();
  return inserted.value_or(User{});
}

TEST_P(AccountTest, PasswordIsStoredAsScryptDigestAndValidated) {
  User created = NewUser("alice", "s3cret");
  auto stored = FindUser(conn(), ByName("alice"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ID, created.ID);
  // The separate Salt column belongs to the older digest form and stays empty for scrypt digests.
  EXPECT_TRUE(stored->Salt.empty());
  // The prefix spells out the cost in use: 1 << 10 is 1024, followed by the 8 and 1 of kFastCost.
  EXPECT_TRUE(stored->Password.starts_with("scrypt$1024$8$1$")) << stored->Password;
  EXPECT_TRUE(database::VerifyScryptDigest("s3cret", stored->Password).value_or(false));

  struct Case {
    std::string candidate;
    bool ok;
  };
  // The near misses show that candidates are neither trimmed nor case-folded. The last one offers
  // the stored digest itself, which must not work as a password.
  for (const Case& c : {Case{"s3cret", true}, Case{"s3creT", false}, Case{"", false},
                        Case{"s3cret ", false}, Case{stored->Password, false}}) {
    EXPECT_EQ(PasswordOk(conn(), created, c.candidate), c.ok) << c.candidate;
  }
  // Without an ID the user is found by name.
  User by_name;
  by_name.Username = "alice";
  EXPECT_TRUE(PasswordOk(conn(), by_name, "s3cret"));

  // An account without a password refuses every candidate tried, even the empty one that equals
  // its stored text. A plain comparison of the two would let anyone in.
  User empty = NewUser("bob");
  auto bob = FindUser(conn(), ByName("bob"));
  ASSERT_TRUE(bob.has_value());
  EXPECT_TRUE(bob->Password.empty());
  EXPECT_FALSE(PasswordOk(conn(), empty, ""));
  EXPECT_FALSE(PasswordOk(conn(), empty, "x"));
}

TEST_P(AccountTest, ByteColumnsKeepEveryByte) {
  // Zero bytes and high bytes must survive every driver unchanged.
  const std::vector<std::string> salts = {std::string("\0\0\x01\xff", 4), std::string(32, '\0'),
                                          std::string("\x80\x00\x7f\xfe", 4)};
  // The counter gives each row its own username and e-mail, since a repeated one would be refused
  // as already taken.
  int n = 0;
  for (const auto& salt : salts) {
    User u;
    u.Username = "bytes" + std::to_string(n++);
    u.Email = u.Username;
    u.Salt = salt;
    // The length is passed because construction from the literal alone would stop at the zero byte
    // and keep only "pw".
    u.Password = std::string("pw\0pw", 5);
    auto inserted = detail::InsertUser(conn(), u);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
    auto back = FindUser(conn(), ByID(inserted->ID));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Salt, salt);
    EXPECT_EQ(back->Password, u.Password);
  }
}

// Passes records that differ from the row in more columns than the mask names, and reads the row
// back after each Update to see that the unnamed ones kept their value.
TEST_P(AccountTest, UpdateWritesOnlyTheMaskedColumns) {
  User alice = NewUser("alice", "old");
  auto before = FindUser(conn(), ByID(alice.ID)).value();

  User change = before;
  change.Password = "new";
  change.Email = "ignored@example.org";
  ASSERT_TRUE(change.Update(conn(), UserPropMaskPassword).has_value());
  auto after = FindUser(conn(), ByID(alice.ID)).value();
  EXPECT_NE(after.Password, before.Password);
  EXPECT_TRUE(database::VerifyScryptDigest("new", after.Password).value_or(false));
  EXPECT_EQ(after.Email, before.Email);
  // alice is the record returned before the change, yet the new password is accepted: the check
  // goes by the stored row, not by the record's own Password.
  EXPECT_TRUE(PasswordOk(conn(), alice, "new"));
  EXPECT_FALSE(PasswordOk(conn(), alice, "old"));

  // Starts again from the stored row, so Password now holds a digest. Updating only the e-mail
  // must not digest that text a second time, which the Password comparison below would reveal.
  change = after;
  change.Email = "alice@example.com";
  change.PermAdmin = true;
  ASSERT_TRUE(change.Update(conn(), UserPropMaskEmail).has_value());
  auto email_only = FindUser(conn(), ByID(alice.ID)).value();
  EXPECT_EQ(email_only.Email, "alice@example.com");
  EXPECT_EQ(email_only.Password, after.Password);
  EXPECT_FALSE(email_only.PermAdmin);

  // change still carries PermAdmin = true from the previous step. The mask leaves that bit out
  // again, so the stored flag has to stay false.
  change.Disabled = true;
  change.PermUseAPI = true;
  ASSERT_TRUE(change.Update(conn(), UserPropMaskDisabled | UserPropMaskPermUseAPI).has_value());
  auto flags = FindUser(conn(), ByID(alice.ID)).value();
  EXPECT_TRUE(flags.Disabled);
  EXPECT_TRUE(flags.PermUseAPI);
  EXPECT_FALSE(flags.PermAdmin);

  // An empty password means "no password", never a digest of the empty text.
  change.Password = "";
  ASSERT_TRUE(change.Update(conn(), UserPropMaskPassword).has_value());
  EXPECT_TRUE(FindUser(conn(), ByID(alice.ID)).value().Password.empty());
  EXPECT_FALSE(PasswordOk(conn(), alice, ""));

  // Internal users are never changed.
  User anon = FindUser(conn(), ByName("<anon>")).value();
  anon.Email = "changed";
  anon.PermAdmin = true;
  // Update reports success for an internal user although it writes nothing, so only reading the
  // row again shows that the change was dropped.
  ASSERT_TRUE(anon.Update(conn(), UserPropMaskEmail | UserPropMaskPermAdmin).has_value());
  auto anon_after = FindUser(conn(), ByName("<anon>")).value();
  EXPECT_EQ(anon_after.Email, "<anon>");
  EXPECT_FALSE(anon_after.PermAdmin);
}

TEST_P(AccountTest, DigestsHaveTheStrongCostUnlessLowered) {
  // Undoes the lowered cost of SetUp for this test. The default digest starts with 32768, which is
  // 2^15, or 32 times the cost the other tests use.
  ASSERT_TRUE(SetPasswordDigestCost(database::ScryptCost{}).has_value());
  User alice = NewUser("alice", "pw");
  EXPECT_TRUE(FindUser(conn(), ByID(alice.ID)).value().Password.starts_with("scrypt$32768$8$1$"));
  EXPECT_TRUE(PasswordOk(conn(), alice, "pw"));
  // A cost with a zero among its values is refused when it is set, before any password is digested
  // with it.
  EXPECT_FALSE(SetPasswordDigestCost(database::ScryptCost{1 << 10, 0, 1}).has_value());
}

TEST_P(AccountTest, PasswordOfTheBuiltInAdminIsDigested) {
  // The built-in admin starts without a password; a record may carry only the user's number.
  User admin = FindUser(conn(), ByName("admin")).value();
  admin.Password = "first";
  ASSERT_TRUE(admin.Update(conn(), UserPropMaskPassword).has_value());
  auto stored = FindUser(conn(), ByName("admin")).value();
  EXPECT_TRUE(stored.Salt.empty());
  EXPECT_TRUE(database::VerifyScryptDigest("first", stored.Password).value_or(false));
  EXPECT_TRUE(PasswordOk(conn(), admin, "first"));

  // Only ID and Password are filled in. The mask keeps the empty name and e-mail of this record
  // out of the row, and the ID is enough to find it for both the update and the check.
  User bare;
  bare.ID = NewUser("alice", "old").ID;
  bare.Password = "second";
  ASSERT_TRUE(bare.Update(conn(), UserPropMaskPassword).has_value());
  EXPECT_TRUE(PasswordOk(conn(), bare, "second"));
  EXPECT_FALSE(PasswordOk(conn(), bare, "old"));
}

// Follows one old digest through refused candidates to its replacement. The change can happen only
// at a successful check, because only then is the plain password at hand to be digested anew.
TEST_P(AccountTest, LegacyDigestIsAcceptedAndReplacedAtTheNextGoodPassword) {
  User old = InsertLegacyUser(conn(), "old", "old pw");
  const User before = FindUser(conn(), ByID(old.ID)).value();
  ASSERT_EQ(before.Password.size(), 64u);
  for (const char* wrong : {"", "old pw ", "Old pw", "old p"}) {
    EXPECT_FALSE(PasswordOk(conn(), old, wrong)) << wrong;
    // A refused candidate must leave the old digest untouched. Replacing it at this point would
    // store a digest of the wrong password and lock the user out.
    EXPECT_EQ(FindUser(conn(), ByID(old.ID)).value().Password, before.Password) << wrong;
  }
  // The stored digest itself is no password.
  EXPECT_FALSE(PasswordOk(conn(), old, before.Password));

  EXPECT_TRUE(PasswordOk(conn(), old, "old pw"));
  auto after = FindUser(conn(), ByID(old.ID)).value();
  // The old salt goes together with the old digest, as the scrypt text is checked without that
  // column.
  EXPECT_TRUE(after.Salt.empty());
  EXPECT_TRUE(database::VerifyScryptDigest("old pw", after.Password).value_or(false))
      << after.Password;
  // old still holds the SHA-256 digest and salt in memory. This second check succeeds because it
  // reads the row, which now has the scrypt form.
  EXPECT_TRUE(PasswordOk(conn(), old, "old pw"));
  EXPECT_FALSE(PasswordOk(conn(), old, "old pw "));

  // A password change replaces an old digest too.
  User other = InsertLegacyUser(conn(), "other", "pw");
  other.Password = "new pw";
  // The mask names only the password, but the old Salt is cleared as well.
  ASSERT_TRUE(other.Update(conn(), UserPropMaskPassword).has_value());
  EXPECT_TRUE(FindUser(conn(), ByID(other.ID)).value().Salt.empty());
  EXPECT_TRUE(PasswordOk(conn(), other, "new pw"));
  EXPECT_FALSE(PasswordOk(conn(), other, "pw"));
}

// Plants texts that are no usable digest and expects a plain refusal for each. PasswordOk throws
// on an error, so these checks also show that a damaged digest yields false and not a failed
// result.
TEST_P(AccountTest, DamagedStoredDigestRefusesEveryPassword) {
  const std::string good = database::ScryptDigest("pw", kFastCost).value();
  // The samples are a digest one character short, one without its last field, one with a huge
  // cost, hex of 63 instead of 64 characters, raw bytes, and plain text. Scrypt needs about 128 *
  // r * N bytes, so with r = 8 and N = 2^40 the third would ask for 2^50 bytes if it were run.
  const std::string damaged[] = {
      good.substr(0, good.size() - 1),
      good.substr(0, good.rfind('$')),
      "scrypt$1099511627776$8$1$" + good.substr(good.size() - 97),  // 2^40: refused unrun
      database::HexLower(database::Sha256("pw")).substr(1),
      std::string("\0\xff\x80", 3),
      "pw",
  };
  int n = 0;
  for (const std::string& stored : damaged) {
    User u;
    u.Username = "damaged" + std::to_string(n++);
    u.Email = u.Username;
    u.Password = stored;
    auto inserted = detail::InsertUser(conn(), u);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
    // Tries the true password, the stored text itself and the empty string. For the sample stored
    // as "pw" the first two are the same, which shows that plain text in the column is not
    // compared directly.
    for (const std::string& candidate : {std::string("pw"), stored, std::string()}) {
      EXPECT_FALSE(PasswordOk(conn(), *inserted, candidate)) << stored;
    }
    // A refused check does not repair or replace the damaged text.
    EXPECT_EQ(FindUser(conn(), ByID(inserted->ID)).value().Password, stored);
  }
}

TEST_P(AccountTest, CreateRefusesBadInputWithoutStoringIt) {
  NewUser("alice");
  struct Case {
    std::string username, email;
    bool invalid_utf8;
    std::string taken;  // the value that is taken already
  };
  // The first two rows repeat a taken name and a taken e-mail. The other two are invalid UTF-8:
  // 0xff occurs nowhere in it, and 0xc3 opens a two-byte character whose second byte is absent.
  for (const Case& c : {Case{"alice", "other@example.org", false, "'alice'"},
                        Case{"carol", "alice@example.org", false, "alice@example.org"},
                        Case{"dave", "bad\xff@example.org", true, ""},
                        Case{"bad\xc3", "erin@example.org", true, ""}}) {
    User u;
    u.Username = c.username;
    u.Email = c.email;
    auto r = u.Create(conn());
    ASSERT_FALSE(r.has_value()) << c.username;
    // Together with the next check this makes the two reasons exclusive: each row must give
    // exactly one of them.
    EXPECT_EQ(r.error().Is(ErrUserInvalidUTF8), c.invalid_utf8) << r.error().text();
    // A taken value is told apart from a failing store, and the text does not repeat it.
    EXPECT_EQ(r.error().Is(database::ErrConstraintViolation), !c.invalid_utf8) << r.error().text();
    // An empty taken has to be skipped, because find("") returns 0 and would look like a match.
    if (!c.taken.empty()) {
      EXPECT_EQ(r.error().text().find(c.taken), std::string::npos);
    }
  }
  EXPECT_EQ(GetUserCount(conn()).value(), 2);  // admin and alice

  User repaired;
  repaired.Username = "frank";
  repaired.Email = "frank@example.org";
  // An invalid display name is repaired, not refused as a username or e-mail would be: the bad
  // byte becomes a dot. The literal is split because "a" is a hex digit and would otherwise be
  // read as part of the \xff escape.
  repaired.Name =
      "Fr\xff"
      "ank";
  auto r = repaired.Create(conn());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(FindUser(conn(), ByName("frank")).value().Name, "Fr.ank");

  // Characters outside the basic plane survive every engine.
  User wide;
  // Holds a two-byte and a four-byte UTF-8 character. The four-byte one is what a column limited
  // to three bytes per character would lose.
  wide.Username = "zo\xc3\xab\xf0\x9f\x98\x80";
  wide.Email = "zoe@example.org";
  wide.Name = "Zo\xc3\xab \xf0\x9f\x98\x80";
  ASSERT_TRUE(wide.Create(conn()).has_value());
  EXPECT_EQ(FindUser(conn(), ByName(wide.Username)).value().Name, wide.Name);

  // A session or token needs an existing owner.
  User ghost;
  ghost.ID = 999999;
  EXPECT_FALSE(ghost.CreateSession(conn(), 1h).has_value());
  EXPECT_FALSE(ghost.CreateAccessToken(conn(), 1h, 8).has_value());
}

TEST_P(AccountTest, FindUserChoosesOneConditionByPriority) {
  User alice = NewUser("alice");
  User bob = NewUser("bob");

  // A query without conditions is an error; it does not fall back to some user.
  EXPECT_EQ(FindUser(conn(), UserQueryAttributes{}).error().text(), "No user query parameters");
  UserQueryAttributes both;
  // The conditions are not combined: bob's ID with the name "alice" would then match nobody. The
  // ID takes precedence and the name is ignored.
  both.ID = bob.ID;
  both.Username = "alice";
  EXPECT_EQ(FindUser(conn(), both).value().Username, "bob");
  UserQueryAttributes by_email;
  by_email.Email = "alice@example.org";
  EXPECT_EQ(FindUser(conn(), by_email).value().ID, alice.ID);
  auto missing = FindUser(conn(), ByName("nobody"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(database::ErrRecordNotFound));
  EXPECT_EQ(missing.error().text(), "record not found");
}

TEST_P(AccountTest, ListUsersPagesOrdersAndHidesInternal) {
  for (const char* name : {"carol", "alice", "bob"}) NewUser(name);
  auto names = [](const std::vector<User>& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u.Username);
    return out;
  };
  // IDs follow the order of creation, so descending order lists carol first though she was created
  // first here by name order only among the three; "admin", made in SetUp, comes last.
  ListUserQueryAttributes a;
  a.OrderBy = "userid";
  a.OrderAscending = false;
  EXPECT_EQ(names(ListUsers(conn(), a).value()),
            (std::vector<std::string>{"carol", "bob", "alice", "admin"}));
  a.IncludeInternal = true;
  // The four users above plus the one internal user.
  EXPECT_EQ(ListUsers(conn(), a).value().size(), 5u);
  a.IncludeInternal = false;
  a.OrderAscending = true;
  // First is a zero-based offset. In ascending order the list is admin, carol, alice, bob by
  // creation, so the offset of 1 passes over admin.
  a.First = 1;
  a.Count = 2;
  EXPECT_EQ(names(ListUsers(conn(), a).value()), (std::vector<std::string>{"alice", "bob"}));
  // A Count of zero means no limit, while First still applies and keeps admin out.
  a.Count = 0;
  EXPECT_EQ(names(ListUsers(conn(), a).value()),
            (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(GetUserCount(conn()).value(), 4);
}

TEST_P(AccountTest, DeleteSoftDeletesUserAndRefusesAdmin) {
  User admin = FindUser(conn(), ByName("admin")).value();
  EXPECT_EQ(admin.Delete(conn()).error().text(), "User 'admin' cannot be deleted");
  EXPECT_EQ(User{}.Delete(conn()).error().text(), "Instance must contain database instance ID");

  User alice = NewUser("alice", "pw");
  // Session and token are made while the user exists and would last an hour, so their refusal
  // further down is due to the deletion and not to expiry.
  auto session = alice.CreateSession(conn(), 1h).value();
  auto token = alice.CreateAccessToken(conn(), 1h, PermissionCanSubmit).value();
  ASSERT_TRUE(alice.Delete(conn()).has_value());
  EXPECT_TRUE(FindUser(conn(), ByID(alice.ID)).error().Is(database::ErrRecordNotFound));
  EXPECT_FALSE(FindUserBySession(conn(), session.Code).has_value());
  EXPECT_FALSE(FindUserByAuthToken(conn(), token.Secret).has_value());
  EXPECT_EQ(GetUserCount(conn()).value(), 1);
  // The row stays, marked deleted.
  EXPECT_EQ(StoredColumn(conn(), "SELECT username FROM users WHERE deleted_at IS NOT NULL"),
            "alice");
}

TEST_P(AccountTest, SessionsFindTheirUserUntilExpiry) {
  User alice = NewUser("alice", "pw");
  auto session = alice.CreateSession(conn(), 1h);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  auto found = FindUserBySession(conn(), session->Code);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->ID, alice.ID);
  EXPECT_EQ(found->Email, "alice@example.org");
  EXPECT_EQ(found->Password, FindUser(conn(), ByID(alice.ID)).value().Password);

  // Only a digest of the code is stored.
  std::string stored = StoredColumn(conn(), "SELECT code FROM sessions");
  // The digest is kept in the 36-character text form of a UUID. It therefore parses as a code, and
  // the lookup below shows that it still opens no session.
  EXPECT_EQ(stored.size(), 36u);
  EXPECT_NE(stored, session->Code.String());
  EXPECT_FALSE(FindUserBySession(conn(), UUID::Parse(stored).value()).has_value());

  // A negative lifetime gives a session that has already expired, so the test need not wait.
  auto expired = alice.CreateSession(conn(), -1s).value();
  auto refused = FindUserBySession(conn(), expired.Code);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(SessionExpiredError));
  EXPECT_EQ(refused.error().text(), "Session expired");
  EXPECT_EQ(alice.GetSessions(conn()).value().size(), 2u);  // the expired row stays

  // A code without a row is reported as not found, distinct from the expiry error above.
  auto unknown = FindUserBySession(conn(), UUID::NewRandom().value());
  EXPECT_TRUE(unknown.error().Is(database::ErrRecordNotFound));

  User bob = NewUser("bob");
  // Deleting another user's session, or passing text that is no code, succeeds without doing
  // anything. The lookup that follows is what proves the session is still there.
  ASSERT_TRUE(bob.DeleteSession(conn(), session->Code.String()).has_value());  // not bob's: stays
  ASSERT_TRUE(alice.DeleteSession(conn(), "not a code").has_value());
  EXPECT_TRUE(FindUserBySession(conn(), session->Code).has_value());
  ASSERT_TRUE(alice.DeleteSession(conn(), session->Code.String()).has_value());
  EXPECT_FALSE(FindUserBySession(conn(), session->Code).has_value());
  // The row left over is the expired one.
  EXPECT_EQ(alice.GetSessions(conn()).value().size(), 1u);

  auto second = alice.CreateSession(conn(), 1h).value();
  ASSERT_TRUE(alice.InvalidateAllSessions(conn()).has_value());
  EXPECT_TRUE(alice.GetSessions(conn()).value().empty());
  EXPECT_FALSE(FindUserBySession(conn(), second.Code).has_value());
}

// Changes that take away what a session stands for end every session of the user, in the
// update's own statement; others leave them alone. A session made from a record read before
// such a change (a log-in whose password check overlapped it) is void from the start.
TEST_P(AccountTest, ChangesThatRevokeEndTheSessions) {
  struct Case {
    std::string name;
    UserPropMask mask;
    std::function<void(User&)> set;
    bool ends_sessions;
  };
  // The rows for Disabled and the log-in right come in pairs with the same mask. Only the value
  // written differs, so the mask bit alone must not end the sessions.
  const Case cases[] = {
      {"new password", UserPropMaskPassword, [](User& u) { u.Password = "new"; }, true},
      {"disabled", UserPropMaskDisabled, [](User& u) { u.Disabled = true; }, true},
      {"log-in right revoked", UserPropMaskPermLogin, [](User& u) { u.PermLogin = false; }, true},
      {"enabled", UserPropMaskDisabled, [](User& u) { u.Disabled = false; }, false},
      {"log-in right granted", UserPropMaskPermLogin, [](User& u) { u.PermLogin = true; }, false},
      {"name and e-mail", UserPropMaskName | UserPropMaskEmail,
       [](User& u) {
         u.Name = "N";
         u.Email = "n-" + u.Username + "@example.org";
       },
       false},
      {"submit right revoked", UserPropMaskPermSubmit, [](User& u) { u.PermSubmit = false; },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u = NewUser("epoch" + std::to_string(++n), "pw");
    auto open = u.CreateSession(conn(), 1h);
    ASSERT_TRUE(open.has_value()) << open.error().text();
    // The change is made on a copy so that u stays the outdated record needed for the stale
    // session below.
    User changed = u;
    c.set(changed);
    ASSERT_TRUE(changed.Update(conn(), c.mask).has_value());
    EXPECT_EQ(FindUserBySession(conn(), open->Code).has_value(), !c.ends_sessions);
    // The record read before the change stores a session that the change has ended already.
    auto stale = u.CreateSession(conn(), 1h);
    // Creating a session from an outdated record succeeds. Whether it is void shows only at the
    // lookup, so a caller cannot rely on CreateSession to report it.
    ASSERT_TRUE(stale.has_value());
    auto found = FindUserBySession(conn(), stale->Code);
    EXPECT_EQ(found.has_value(), !c.ends_sessions);
    if (!found) {
      EXPECT_TRUE(found.error().Is(SessionExpiredError));
    }
    // A record read after the change opens a working session in every row, the disabled user's
    // included: the session lookup itself does not refuse a disabled account.
    auto fresh = FindUser(conn(), ByID(u.ID)).value().CreateSession(conn(), 1h);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(FindUserBySession(conn(), fresh->Code).has_value());
  }
}

TEST_P(AccountTest, FailedWritesAreErrorsAndChangeNothing) {
  User alice = NewUser("alice", "pw");
  auto session = alice.CreateSession(conn(), 1h).value();
  auto token = alice.CreateAccessToken(conn(), 1h, PermissionCanUseAccessTokens).value();
  User changed = alice;
  changed.Name = "Changed";
  changed.Password = "changed pw";
  User carol;
  carol.Username = "carol";
  carol.Email = "carol@example.org";
  auto failed = [](const auto& r) { return !r.has_value(); };
  struct Case {
    const char* name;
    std::function<bool()> failed;
  };
  // The calls are wrapped in lambdas so that they run only once the statement failure is in force.
  const Case cases[] = {
      {"Create", [&] { return failed(carol.Create(conn())); }},
      {"Update",
       [&] { return failed(changed.Update(conn(), UserPropMaskName | UserPropMaskPassword)); }},
      {"Delete", [&] { return failed(alice.Delete(conn())); }},
      {"CreateSession", [&] { return failed(alice.CreateSession(conn(), 1h)); }},
      {"GetSessions", [&] { return failed(alice.GetSessions(conn())); }},
      {"ClearSessions", [&] { return failed(alice.ClearSessions(conn())); }},
      {"InvalidateAllSessions", [&] { return failed(alice.InvalidateAllSessions(conn())); }},
      {"DeleteSession", [&] { return failed(alice.DeleteSession(conn(), session.Code.String())); }},
      {"CreateAccessToken",
       [&] { return failed(alice.CreateAccessToken(conn(), 1h, PermissionCanUseAccessTokens)); }},
      {"User::DeleteAccessTokens",
       [&] { return failed(alice.DeleteAccessTokens(conn(), {token.ID})); }},
      {"DeleteAccessTokens", [&] { return failed(DeleteAccessTokens(conn(), {token.ID})); }},
      {"ListAccessTokens",
       [&] { return failed(alice.ListAccessTokens(conn(), {}, AccessTokenQueryNone)); }},
  };
  for (const Case& c : cases) {
    // Lives for one iteration. Its end restores the connection, on which the checks after the loop
    // depend.
    database::testing::FailStatements fail(conn(), "");
    EXPECT_TRUE(c.failed()) << c.name;
    // Proves that the call got as far as a statement. Without it, a call refused earlier for
    // another reason would pass as well.
    EXPECT_GE(fail.failed(), 1) << c.name;
  }
  // Nothing of it reached the tables.
  EXPECT_EQ(GetUserCount(conn()).value(), 2);  // admin and alice
  User stored = FindUser(conn(), ByName("alice")).value();
  EXPECT_EQ(stored.Name, alice.Name);
  // The failed Update covered name and password together, and neither may have been stored.
  EXPECT_TRUE(PasswordOk(conn(), stored, "pw"));
  EXPECT_EQ(alice.GetSessions(conn()).value().size(), 1u);
  EXPECT_TRUE(FindUserBySession(conn(), session.Code).has_value());
  EXPECT_TRUE(FindUserByAuthToken(conn(), token.Secret).has_value());
  EXPECT_EQ(alice.GetAccessTokenCount(conn()).value(), 1);
}

// A credential check that cannot read the database must not look like a refused credential:
// callers would answer "wrong password" (and count it against the account) for an outage.
TEST_P(AccountTest, CredentialChecksThatCannotReadAreErrorsNotRefusals) {
  User alice = NewUser("alice", "pw");
  auto session = alice.CreateSession(conn(), 1h).value();
  auto token = alice.CreateAccessToken(conn(), 1h, PermissionCanUseAccessTokens).value();
  auto failed = [](const auto& r) { return !r.has_value(); };
  struct Case {
    const char* name;
    std::function<bool()> failed;
  };
  const Case cases[] = {
      {"ValidatePassword, right", [&] { return failed(alice.ValidatePassword(conn(), "pw")); }},
      {"ValidatePassword, wrong", [&] { return failed(alice.ValidatePassword(conn(), "nope")); }},
      {"AccessToken::IsValid", [&] { return failed(token.IsValid(conn())); }},
      {"FindUserBySession", [&] { return failed(FindUserBySession(conn(), session.Code)); }},
      {"FindUserByAuthToken", [&] { return failed(FindUserByAuthToken(conn(), token.Secret)); }},
  };
  for (const Case& c : cases) {
    database::testing::FailStatements fail(conn(), "", -1, "server closed the connection");
    EXPECT_TRUE(c.failed()) << c.name;
    EXPECT_GE(fail.failed(), 1) << c.name;
  }
  // A user or token that is gone is a plain refusal.
  User gone = alice;
  gone.ID = alice.ID + 100;
  EXPECT_FALSE(PasswordOk(conn(), gone, "pw"));
  AccessToken missing = token;
  missing.ID = token.ID + 100;
  EXPECT_FALSE(missing.IsValid(conn()).value());
}

TEST_P(AccountTest, TokenNarrowsOwnerFlagsToItsBits) {
  User owner;
  owner.Username = "owner";
  owner.Email = "owner@example.org";
  owner.PermSubmit = owner.PermLogin = owner.PermAdmin = owner.PermUseAccessTokens =
      owner.PermCreateAccessTokens = owner.PermUseAPI = true;
  owner = owner.Create(conn()).value();
  User plain = NewUser("plain");  // has no flags at all

  struct Case {
    const User* user;
    PermissionMask bits;
    PermissionMask want;  // the narrowed flags, as a mask
  };
  // The sum is 126, the six flags given to owner. Bit 1 is left out, yet it appears in every
  // expected result.
  const PermissionMask all = 2 | 4 | 8 | 16 | 32 | 64;
  // A token yields the flags that both its bits and its owner have, plus 1. Bits 8 | 64 for owner
  // give 73, while all bits for plain give just 1, so a token cannot grant what its owner lacks.
  for (const Case& c :
       {Case{&owner, 16, 1 | 16}, Case{&owner, 0, 1}, Case{&owner, all | 1, all | 1},
        Case{&owner, 8 | 64, 1 | 8 | 64}, Case{&plain, all, 1}}) {
    auto token = c.user->CreateAccessToken(conn(), 1h, c.bits);
    ASSERT_TRUE(token.has_value()) << token.error().text();
    EXPECT_EQ(token->Secret.size(), 32u);
    auto found = FindUserByAuthToken(conn(), token->Secret);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->ID, c.user->ID);
    EXPECT_EQ(found->Permissions(), c.want) << "bits " << c.bits;
  }

  // Disabled stays as stored.
  User off = owner;
  off.Disabled = true;
  ASSERT_TRUE(off.Update(conn(), UserPropMaskDisabled).has_value());
  auto t = owner.CreateAccessToken(conn(), 1h, all).value();
  // A disabled owner is still found through a token, with Disabled set; callers have to look at
  // that flag themselves.
  EXPECT_TRUE(FindUserByAuthToken(conn(), t.Secret).value().Disabled);

  auto expired = owner.CreateAccessToken(conn(), -1s, all).value();
  auto refused = FindUserByAuthToken(conn(), expired.Secret);
  ASSERT_FALSE(refused.has_value());
  // The same expired token is an error from the lookup but a plain false from IsValid, where an
  // error is kept for a check that could not be made.
  EXPECT_EQ(refused.error().text(), "AuthenticationToken expired");
  EXPECT_FALSE(expired.IsValid(conn()).value());
  EXPECT_TRUE(t.IsValid(conn()).value());

  // Only the digest is stored: the stored text does not authenticate.
  std::string stored =
      StoredColumn(conn(), "SELECT secret FROM access_tokens WHERE id = " + std::to_string(t.ID));
  EXPECT_EQ(stored, database::HexLower(database::Sha256(t.Secret)));
  EXPECT_TRUE(FindUserByAuthToken(conn(), stored).error().Is(database::ErrRecordNotFound));
}

TEST_P(AccountTest, TokenDeletionListingAndCounting) {
  User alice = NewUser("alice");
  User bob = NewUser("bob");
  std::vector<AccessToken> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(alice.CreateAccessToken(conn(), 1h, 8).value());
  AccessToken bobs = bob.CreateAccessToken(conn(), 1h, 8).value();

  EXPECT_EQ(alice.GetAccessTokenCount(conn()).value(), 3);
  User by_name;
  by_name.Username = "bob";
  EXPECT_EQ(by_name.GetAccessTokenCount(conn()).value(), 1);
  // A user with neither ID nor name counts the tokens of all owners: three of alice and one of
  // bob.
  EXPECT_EQ(User{}.GetAccessTokenCount(conn()).value(), 4);

  AccessTokenQueryAttributes order;
  order.OrderBy = "id";
  order.OrderAscending = true;
  auto listed = alice.ListAccessTokens(conn(), order, AccessTokenQueryNone).value();
  ASSERT_EQ(listed.size(), 3u);
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].ID, mine[i].ID);
    EXPECT_EQ(listed[i].Username, "alice");
  }
  // Paging counts only when the mask asks for it. Offset 1 and count 1 give the second token;
  // without the mask bits the same values are ignored and all three return.
  order.First = 1;
  order.Count = 1;
  auto page =
      alice.ListAccessTokens(conn(), order, AccessTokenQueryFirst | AccessTokenQueryCount).value();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].ID, mine[1].ID);
  EXPECT_EQ(alice.ListAccessTokens(conn(), order, AccessTokenQueryNone).value().size(),
            3u);  // mask off
  order.OrderBy = "owner";
  order.OrderAscending = false;
  EXPECT_EQ(User{}.ListAccessTokens(conn(), order, AccessTokenQueryNone).value().front().Username,
            "bob");

  // Another user's number is ignored.
  ASSERT_TRUE(alice.DeleteAccessTokens(conn(), {mine[0].ID, bobs.ID}).has_value());
  EXPECT_EQ(alice.GetAccessTokens(conn()).value().size(), 2u);
  EXPECT_TRUE(FindUserByAuthToken(conn(), bobs.Secret).has_value());
  EXPECT_FALSE(FindUserByAuthToken(conn(), mine[0].Secret).has_value());

  // Unlike the member function, this one does not filter by owner: it removes a token of alice and
  // one of bob in a single call, leaving one of the four.
  ASSERT_TRUE(DeleteAccessTokens(conn(), {mine[1].ID, bobs.ID}).has_value());
  EXPECT_FALSE(FindUserByAuthToken(conn(), bobs.Secret).has_value());
  EXPECT_EQ(User{}.GetAccessTokenCount(conn()).value(), 1);
  ASSERT_TRUE(mine[2].Delete(conn()).has_value());
  EXPECT_EQ(User{}.GetAccessTokenCount(conn()).value(), 0);
}

TEST_P(AccountTest, ConcurrentWritersAllSucceed) {
  // Request handlers write at the same moment; none may fail with a busy or locked database.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  // Atomic because all the threads increment it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run. The other captures are
    // references, valid since the threads are joined before the function returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        User u;
        u.Username = "u" + std::to_string(t) + "_" + std::to_string(i);
        u.Email = u.Username + "@example.org";
        u.Password = "pw";
        auto created = u.Create(conn());
        if (!created) {
          ++failures;
          ADD_FAILURE() << created.error().text();
          // created holds no record after a failure, so the session steps must be skipped.
          continue;
        }
        auto session = created->CreateSession(conn(), 1h);
        // The order matters: session is dereferenced only after it is known to hold a value. An
        // error from ValidatePassword counts as a failure through value_or(false).
        if (!session || !FindUserBySession(conn(), session->Code) ||
            !created->ValidatePassword(conn(), "pw").value_or(false)) {
          ++failures;
        }
      }
    });
  }
  // Joining first ensures that all writes are finished before the totals are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The built-in admin plus 8 * 10 created users makes 81.
  EXPECT_EQ(GetUserCount(conn()).value(), 1 + kThreads * kPerThread);
}

// A TEST_P body runs only once its suite is instantiated with parameters, so the tests above
// depend on this line.
ORVANE_ENGINE_TEST_SUITE(AccountTest);

}  // namespace
}  // namespace orvane::models
