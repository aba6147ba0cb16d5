// Turning durations into deadlines without overflow.
//
// Durations from the configuration reach the largest 64-bit nanosecond count, and a steady
// clock's time points are nanosecond counts too: `now + timeout` then wraps around to a deadline
// in the past, which fires at once. These helpers clamp to the type's range instead, so that a
// deadline past the clock's end is the clock's last instant, one that never comes.
//
//   const auto until = utils::SaturatingAdd(Clock::now(), settings.timeout);
#pragma once

#include <chrono>
#include <ratio>

namespace orvane::utils {

// d in the duration type To, clamped to To's range (a finer unit can hold fewer whole
// seconds). Whole-number counts only.
template <class To, class Rep, class Period>
constexpr To SaturatingCast(std::chrono::duration<Rep, Period> d) {
  using From = std::chrono::duration<Rep, Period>;
  if constexpr (std::ratio_greater_v<Period, typename To::period>) {
    // Truncated towards zero, so that the bounds themselves convert without overflow.
    constexpr From kHi = std::chrono::duration_cast<From>(To::max());
    constexpr From kLo = std::chrono::duration_cast<From>(To::min());
    if (d > kHi) return To::max();
    if (d < kLo) return To::min();
  }
  return std::chrono::duration_cast<To>(d);
}

// a + b, clamped to the range of a's type.
template <class Rep, class Period, class Rep2, class Period2>
constexpr std::chrono::duration<Rep, Period> SaturatingSum(std::chrono::duration<Rep, Period> a,
                                                           std::chrono::duration<Rep2, Period2> b) {
  using D = std::chrono::duration<Rep, Period>;
  const D bb = SaturatingCast<D>(b);
  if (bb > D::zero() && a > D::max() - bb) return D::max();
  if (bb < D::zero() && a < D::min() - bb) return D::min();
  return a + bb;
}

// The time `after` from t, clamped to the clock's range: the clock's last instant stands for
// "never".
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> SaturatingAdd(
    std::chrono::time_point<Clock, Dur> t, std::chrono::duration<Rep, Period> after) {
  return std::chrono::time_point<Clock, Dur>(SaturatingSum(t.time_since_epoch(), after));
}

}  // namespace orvane::utils
