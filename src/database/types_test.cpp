/*
 * Pins down the text forms of UUID and of database times, including the exact error texts. A
 * parameterized test feeds accepted and refused spellings to UUID::Parse; the remaining UUID tests
 * check that JSON and column reading lead to the same parser and the same errors. The time test
 * covers conversion in both directions and the differing precision and separators of incoming
 * text.
 */
#include "database/types.h"

#include <gtest/gtest.h>

#include "database/connection.h"

namespace orvane::database {
namespace {

constexpr const char* kCanonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

struct ParseCase {
  std::string input;
  std::string want;  // canonical text, or the error text
  bool ok;
};

class UUIDParseTest : public ::testing::TestWithParam<ParseCase> {};

// Accepted spellings are compared through String(), so upper case, braces and the urn prefix must
// all collapse to the one canonical text.
TEST_P(UUIDParseTest, ParsesOrNamesTheFault) {
  const auto& c = GetParam();
  auto got = UUID::Parse(c.input);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->String(), c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Length selects the form before the content is examined, which decides the expected error. Moving
// the first hyphen from position 8 to 9 keeps 36 characters, so the fault is the format, not the
// length. Appending "-x" makes 38 characters: the first is skipped as a wrapper, the hyphens then
// sit one place early, and the format check fails.
INSTANTIATE_TEST_SUITE_P(
    Forms, UUIDParseTest,
    ::testing::Values(
        ParseCase{kCanonical, kCanonical, true},
        ParseCase{"6BA7B810-9DAD-41D1-80B4-00C04FD430C8", kCanonical, true},
        ParseCase{"{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", kCanonical, true},
        // The 38-character form ignores its first and last characters.
        ParseCase{"x6ba7b810-9dad-41d1-80b4-00c04fd430c8y", kCanonical, true},
        ParseCase{"\"6ba7b810-9dad-41d1-80b4-00c04fd430c8\"", kCanonical, true},
        ParseCase{"URN:UUID:6ba7b810-9dad-41d1-80b4-00c04fd430c8", kCanonical, true},
        ParseCase{"urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8", kCanonical, true},
        ParseCase{"6ba7b8109dad41d180b400c04fd430c8", kCanonical, true},
        ParseCase{"", "invalid UUID length: 0", false},
        ParseCase{"null", "invalid UUID length: 4", false},
        ParseCase{"0123456789", "invalid UUID length: 10", false},
        ParseCase{"6ba7b810-9dad-41d1-80b4-00c04fd430c", "invalid UUID length: 35", false},
        ParseCase{"urx:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8",
                  "invalid urn prefix: \"urx:uuid:\"", false},
        ParseCase{"6ba7b810+9dad-41d1-80b4-00c04fd430c8", "invalid UUID format", false},
        ParseCase{"6ba7b8109-dad-41d1-80b4-00c04fd430c8", "invalid UUID format", false},
        ParseCase{"6ba7b810-9dad-41d1-80b4-00c04fd430cg", "invalid UUID format", false},
        ParseCase{"6ba7b810-9dad-41d1-80b4-00c04fd430c8-x", "invalid UUID format", false},
        ParseCase{"6ba7b8109dad41d180b400c04fd430-8", "invalid UUID format", false}));

TEST(UUIDTest, RandomValuesAreVersion4AndRoundTrip) {
  auto a = UUID::NewRandom();
  auto b = UUID::NewRandom();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::string text = a->String();
  EXPECT_EQ(text[14], '4');
  // Position 19 holds the variant, whose top two bits are 10, leaving 8, 9, a or b as the possible
  // digits.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(UUID::Parse(text).value(), *a);

  std::string json = a->MarshalJSON();
  // 36 characters plus two quotes give the 38-character form, which is how UnmarshalJSON can hand
  // the quoted token to Parse unchanged.
  ASSERT_EQ(json.size(), 38u);
  UUID back;
  ASSERT_TRUE(back.UnmarshalJSON(json).has_value());
  EXPECT_EQ(back, *a);
  // A JSON null gets no special treatment: it is four characters of text and fails on its length.
  EXPECT_EQ(back.UnmarshalJSON("null").error().text(), "invalid UUID length: 4");
}

TEST(UUIDTest, ScanAcceptsTextAndRefusesNull) {
  UUID u;
  ASSERT_TRUE(u.Scan(std::string(kCanonical)).has_value());
  EXPECT_EQ(u.Value(), kCanonical);
  // NULL has an error of its own, whereas malformed text reports Parse's error unchanged.
  EXPECT_EQ(u.Scan(std::nullopt).error().text(), "Failed to scan UUID");
  EXPECT_EQ(u.Scan(std::string("0123456789")).error().text(), "invalid UUID length: 10");
  EXPECT_STREQ(UUID::ColumnType(), "char(36)");
}

TEST(TimeTextTest, RoundTripsAndReadsEngineForms) {
  // The second value lies about 292.6 years ahead, more than a signed 64-bit count of nanoseconds
  // can span. Exact equality also requires that Now() carry no finer precision than the text
  // keeps.
  for (Time t : {Now(), Now() + std::chrono::hours(292 * 366 * 24)}) {
    EXPECT_EQ(TimeFromDb(TimeToDb(t)).value(), t);
  }
  using std::chrono::microseconds;
  struct Case {
    const char* text;
    long long micros_since_epoch;
  };
  // Text without a zone is read as UTC, with a blank or T as separator. Fractions are scaled to
  // microseconds, so ".5" adds 500000, and surplus digits are cut rather than rounded: ".1234567"
  // gives 123456, not 123457.
  for (const Case& c :
       {Case{"1970-01-01 00:00:01", 1000000}, Case{"1970-01-01T00:00:01.5", 1500000},
        Case{"2000-02-29 12:00:00.000001", 951825600000001},
        Case{"1970-01-01 00:00:00.1234567", 123456},
        // Past the nanosecond clock's end (2262): the expiry of the longest session lifetime.
        Case{"2300-01-01 00:00:00.000001", 10'413'792'000'000'001}}) {
    auto got = TimeFromDb(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->time_since_epoch(), microseconds(c.micros_since_epoch)) << c.text;
  }
  EXPECT_FALSE(TimeFromDb("yesterday").has_value());
}

}  // namespace
}  // namespace orvane::database
