// Human-readable sizes ("4 GB", "1.5k") and durations ("1 hour 30 minutes", "1h30m", "500ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::argparser {

// Bytes and whether the text was accepted: a number, spaces, an optional unit (b, k/kb, m/mb,
// g/gb, t/tb, p/pb, any case); text after the unit letters is ignored. Results that do not
// fit 64 bits are rejected.
std::pair<std::int64_t, bool> ParseSizeEx(std::string_view text);

// Nanoseconds and whether the text was accepted: a sequence of "count unit" elements, spaces
// allowed around them; fractional counts are honoured; the empty text is 0. Results that do
// not fit 64 bits are rejected.
std::pair<std::int64_t, bool> ParseDurationEx(std::string_view text);

// The hours-minutes-seconds form: "720h0m0s", "1m30s", "1.5s", "500ms", "3µs", "5ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvane::argparser
