/*
 * Drives the size and duration functions through tables of text and expected numbers. The parser
 * tests compare the number only when the row is meant to be accepted, so the zeros in refused rows
 * are fillers, and the formatter test also feeds part of its output back into the duration parser.
 */
#include "argparser/units.h"

#include <gtest/gtest.h>

namespace orvane::argparser {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;

TEST(ParseSizeEx, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t bytes;
  };
  // The edge rows are 0.5, which rounds up to one byte, "1.", whose dot is ignored as trailing
  // text, and 8192p, which is 2^13 * 2^50 = 2^63, one more than a signed 64-bit value holds.
  const Case cases[] = {
      {"4GB", true, 4294967296},
      {"4 gb", true, 4294967296},
      {"4 g", true, 4294967296},
      {"1.5k", true, 1536},
      {"0.5", true, 1},
      {"10 kB and more", true, 10240},
      {"90", true, 90},
      {"2b", true, 2},
      {"1 PB", true, 1LL << 50},
      {"10 kilobytes", false, 0},
      {"kb", false, 0},
      {" 5", false, 0},
      {"", false, 0},
      {"8192p", false, 0},
      {"1.", true, 1},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    auto [v, ok] = ParseSizeEx(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.bytes) << c.text;
    }
  }
}

TEST(ParseDurationEx, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t ns;
  };
  // Units may come in any order, as 2h1d shows, but they are matched in lower case, so "5 Minutes"
  // fails. In the last row each element fits by itself and only the sum is too large.
  const Case cases[] = {
      {"1 hour 30 minutes", true, 5400 * kSec},
      {"1h30m", true, 5400 * kSec},
      {"90 min", true, 5400 * kSec},
      {"1 year 30 days", true, 395 * 86400 * kSec},
      {"1.5 hours", true, 5400 * kSec},
      {"500ms", true, kSec / 2},
      {"3 mus", true, 3000},
      {"5 ns", true, 5},
      {"  1h  2m 3s  ", true, 3723 * kSec},
      {"2h1d", true, (2 * 3600 + 86400) * kSec},
      {"", true, 0},
      {"90", false, 0},
      {"2 weeks", false, 0},
      {"5 Minutes", false, 0},
      {"1h foo", false, 0},
      {"300 years", false, 0},  // beyond 64 bits of nanoseconds
      {"9223372036854775807ns", true, 9223372036854775807LL},
      {"9223372036854775807ns 1ns", false, 0},
  };
  for (const auto& c : cases) {
    auto [v, ok] = ParseDurationEx(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.ns) << c.text;
    }
  }
}

TEST(FormatDuration, HoursMinutesSecondsFormReadsBack) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {720 * 3600 * kSec, "720h0m0s"},
      {60 * kSec, "1m0s"},
      {90 * kSec, "1m30s"},
      {1500 * 1000000LL, "1.5s"},
      {kSec / 2, "500ms"},
      {3000, "3\xc2\xb5s"},
      {5, "5ns"},
      {0, "0s"},
      {-61 * kSec, "-1m1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(c.ns)), c.text);
    // Reading back is limited to whole seconds from one second up. The negative text would be
    // refused because the parser reads no sign, and the printed microsecond symbol is not among
    // its units, which spell it mus.
    if (c.ns >= kSec && c.ns % kSec == 0) {
      auto [back, ok] = ParseDurationEx(c.text);
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(back, c.ns) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvane::argparser
