/*
 * Checks that sums of durations and of time points stop at the limits of the result's type instead
 * of wrapping around. Tables of named cases run through non-fatal expectations, so a wrong row is
 * reported by name and the others still run. Durations come first, in equal and then in mixed
 * units; the clock tests rest on the same arithmetic, since SaturatingAdd goes through
 * SaturatingSum.
 */
#include "utils/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace orvane::utils {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The largest duration the configuration accepts: 9223372036 seconds in nanoseconds.
constexpr nanoseconds kLargestSetting = seconds(9223372036);

// kMax - 1 plus 1 lands exactly on the limit without clamping. The largest setting leaves only
// 854,775,807 ns below kMax, so a grace of 5 s already clamps.
TEST(SaturatingSum, Table) {
  struct Case {
    const char* name;
    nanoseconds a, b, want;
  } cases[] = {
      {"zeros", nanoseconds(0), nanoseconds(0), nanoseconds(0)},
      {"in range", nanoseconds(5), nanoseconds(7), nanoseconds(12)},
      {"negative in range", nanoseconds(-5), nanoseconds(-7), nanoseconds(-12)},
      {"one nanosecond to the largest", nanoseconds(kMax - 1), nanoseconds(1), nanoseconds(kMax)},
      {"past the largest", nanoseconds(kMax), nanoseconds(1), nanoseconds::max()},
      {"largest setting twice", kLargestSetting, kLargestSetting, nanoseconds::max()},
      {"largest setting on a grace", kLargestSetting, seconds(5), nanoseconds::max()},
      {"past the smallest", nanoseconds(kMin), nanoseconds(-1), nanoseconds::min()},
      {"opposite signs never clamp", nanoseconds::max(), nanoseconds::min(), nanoseconds(-1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatingSum(c.a, c.b), c.want) << c.name;
    // Swapping is possible because both operands share a type; the limit check depends on the sign
    // of the second one.
    EXPECT_EQ(SaturatingSum(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

TEST(SaturatingSum, CoarserUnitsClampToTheFinerRange) {
  struct Case {
    const char* name;
    nanoseconds a;
    hours b;
    nanoseconds want;
  } cases[] = {
      {"an hour", nanoseconds(1), hours(1), nanoseconds(3600'000'000'001)},
      {"more hours than nanoseconds hold", nanoseconds(0), hours(3'000'000), nanoseconds::max()},
      {"as many negative", nanoseconds(0), hours(-3'000'000), nanoseconds::min()},
      {"the largest count of hours", nanoseconds(0), hours::max(), nanoseconds::max()},
  };
  // Not swapped here: the result takes the first operand's type, so hours first would lose the
  // single nanosecond.
  for (const Case& c : cases) EXPECT_EQ(SaturatingSum(c.a, c.b), c.want) << c.name;
  // A finer unit added to a coarser one truncates towards zero.
  EXPECT_EQ(SaturatingSum(seconds(1), nanoseconds(1'999'999'999)), seconds(2));
  // nanoseconds::max() truncates to 9223372036 s, and a seconds count has ample room for one more,
  // so nothing clamps.
  EXPECT_EQ(SaturatingSum(seconds(1), nanoseconds::max()), seconds(9223372037));
}

TEST(SaturatingAdd, DeadlinesOnTheClocks) {
  const steady_clock::time_point now = steady_clock::now();
  struct Case {
    const char* name;
    nanoseconds after;
    bool never;  // the clock's last instant
  } cases[] = {
      {"0", nanoseconds(0), false},
      {"1 ns", nanoseconds(1), false},
      {"a minute", seconds(60), false},
      {"the largest setting", kLargestSetting, true},
      {"the largest count", nanoseconds::max(), true},
  };
  for (const Case& c : cases) {
    const steady_clock::time_point until = SaturatingAdd(now, c.after);
    EXPECT_GE(until, now) << c.name;
    // The largest setting reaches the last instant only if `now` is more than about 0.85 s past
    // the clock's epoch.
    if (c.never) {
      EXPECT_EQ(until, steady_clock::time_point::max()) << c.name;
    } else {
      EXPECT_EQ(until - now, c.after) << c.name;
    }
  }
  EXPECT_EQ(SaturatingAdd(steady_clock::time_point::min(), nanoseconds(-1)),
            steady_clock::time_point::min());

  // A time point coarser than the duration: the database's microseconds since 1970.
  using Micros = std::chrono::time_point<system_clock, microseconds>;
  const Micros t(microseconds(1'000'000));
  // In microseconds the same setting is far from the limit, so the sum is exact.
  EXPECT_EQ(SaturatingAdd(t, kLargestSetting).time_since_epoch(),
            microseconds(1'000'000) + std::chrono::duration_cast<microseconds>(kLargestSetting));
  // 1000 ns is one whole microsecond, the least that can push past the maximum; 999 would truncate
  // to zero.
  EXPECT_EQ(SaturatingAdd(Micros::max(), nanoseconds(1000)), Micros::max());
}

}  // namespace
}  // namespace orvane::utils
