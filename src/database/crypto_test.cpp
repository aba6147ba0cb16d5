/*
 * Pins down the scrypt digest text: its form, its round trip, a published vector, the damaged
 * texts that must give errors, and the edges of the accepted cost. VerifyScryptDigest has three
 * outcomes, true, false and an error, and the tests keep them apart: value_or is given the
 * opposite of the expected answer, so an error cannot pass for a match or a mismatch.
 */
#include "database/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace orvane::database {
namespace {

// Cheap enough for many digests; the format does not depend on the cost.
constexpr ScryptCost kFast{1 << 10, 8, 1};

TEST(ScryptDigest, DefaultCostAndTextForm) {
  EXPECT_EQ(ScryptCost{}, (ScryptCost{1 << 15, 8, 1}));
  auto digest = ScryptDigest("correct horse", ScryptCost{});
  ASSERT_TRUE(digest.has_value()) << digest.error().text();
  // The 16-byte salt prints as 32 digits and the 32-byte key as 64; 1 << 15 is 32768.
  EXPECT_THAT(*digest,
              testing::MatchesRegex("scrypt\\$32768\\$8\\$1\\$[0-9a-f]{32}\\$[0-9a-f]{64}"));
  EXPECT_EQ(VerifyScryptDigest("correct horse", *digest).value_or(false), true);
}

TEST(ScryptDigest, RoundTripWithFreshSalts) {
  // The explicit length of 10 keeps the text after the NUL, which would otherwise end the string
  // at "nul".
  for (std::string password : {std::string("pw"), std::string("nul\0inside", 10),
                               std::string(1000, 'x'), std::string("\xc3\xa9t\xc3\xa9")}) {
    auto first = ScryptDigest(password, kFast);
    auto second = ScryptDigest(password, kFast);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second);
    for (const std::string* digest : {&*first, &*second}) {
      EXPECT_EQ(VerifyScryptDigest(password, *digest).value_or(false), true) << *digest;
      // For the 1000-character password these two lines try 1001 and 999 characters, which would
      // match if long input were cut short.
      EXPECT_EQ(VerifyScryptDigest(password + "x", *digest).value_or(true), false);
      EXPECT_EQ(VerifyScryptDigest(password.substr(1), *digest).value_or(true), false);
    }
  }
  EXPECT_FALSE(ScryptDigest("pw", ScryptCost{1000, 8, 1}).has_value());
}

// A stored text made elsewhere: the published scrypt test vector (RFC 7914, section 12).
TEST(ScryptDigest, VerifiesTheStandardTestVector) {
  // The 14-byte salt and 64-byte key differ from the sizes ScryptDigest writes, so this also
  // covers other lengths within the accepted range.
  const std::string stored =
      "scrypt$16384$8$1$" + HexLower("SodiumChloride") +
      "$7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705"
      "242a9af9e61e85dc0d651e40dfcf017b45575887";
  EXPECT_EQ(VerifyScryptDigest("pleaseletmein", stored).value_or(false), true);
  EXPECT_EQ(VerifyScryptDigest("pleaseletmeIn", stored).value_or(true), false);
}

TEST(ScryptDigest, DamagedTextsAreErrorsNotMatches) {
  const std::string salt = std::string(32, 'a');
  const std::string key = std::string(64, 'b');
  // An empty s or k stands for the default salt or key, so this helper cannot make an empty salt
  // field; the last entry of the table is written out for that reason.
  auto text = [&](const std::string& n, const std::string& r, const std::string& p,
                  const std::string& s = "", const std::string& k = "") {
    return "scrypt$" + n + "$" + r + "$" + p + "$" + (s.empty() ? salt : s) + "$" +
           (k.empty() ? key : k);
  };
  const std::string damaged[] = {
      "",
      "scrypt",
      "scrypt$1024$8$1$" + salt,
      text("1024", "8", "1") + "$",
      "Scrypt$1024$8$1$" + salt + "$" + key,
      "bcrypt$1024$8$1$" + salt + "$" + key,
      text("1000", "8", "1"),                  // not a power of two
      text("1", "8", "1"),                     // too small
      text("2097152", "8", "1"),               // 2^21: more than any digest of ours
      text("18446744073709551616", "8", "1"),  // past 64 bits
      text("1048576", "32", "1"),              // 4 GiB of memory
      text("1024", "0", "1"),
      text("1024", "33", "1"),
      text("1024", "8", "0"),
      text("1024", "8", "17"),
      text("+1024", "8", "1"),
      text("-1024", "8", "1"),
      text(" 1024", "8", "1"),
      text("1024", "8", "1 "),
      text("", "8", "1"),
      text("1024", "8", "1", std::string(31, 'a')),  // odd hexadecimal length
      text("1024", "8", "1", std::string(14, 'a')),  // a 7-byte salt
      text("1024", "8", "1", std::string(130, 'a')),
      text("1024", "8", "1", "", std::string(30, 'b')),  // a 15-byte key
      text("1024", "8", "1", "", std::string(130, 'b')),
      text("1024", "8", "1", "", "zz" + std::string(62, 'b')),
      "scrypt$1024$8$1$$" + key,
  };
  for (const std::string& stored : damaged) {
    auto r = VerifyScryptDigest("pw", stored);
    EXPECT_FALSE(r.has_value()) << stored;
  }
}

TEST(ScryptCost, Bounds) {
  struct Case {
    ScryptCost cost;
    bool valid;
  };
  // 2^20 with r = 2 is again exactly 256 MiB, and r = 3 goes past it. 2^63 is a power of two for
  // which 128 * n wraps to 0 in 64 bits, so only the separate upper bound on n can refuse it.
  const Case cases[] = {
      {{2, 1, 1}, true},        {{1 << 18, 8, 1}, true},  // 256 MiB
      {{1 << 19, 8, 1}, false}, {{1 << 20, 2, 1}, true},     {{1 << 20, 3, 1}, false},
      {{1 << 21, 1, 1}, false}, {{3, 1, 1}, false},          {{0, 1, 1}, false},
      {{1024, 32, 16}, true},   {{1024, 0, 1}, false},       {{1024, 1, 0}, false},
      {{1024, 1, 17}, false},   {{1ull << 63, 1, 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidScryptCost(c.cost), c.valid) << c.cost.n << " " << c.cost.r << " " << c.cost.p;
  }
}

}  // namespace
}  // namespace orvane::database
