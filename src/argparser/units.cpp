/*
 * Turns written sizes and durations into 64-bit counts of bytes or nanoseconds, and prints
 * durations back as text. Both parsers cut off a number with ScanNumber, choose a unit and
 * multiply through Scale, which uses 128-bit integers so that overflow is seen before the result
 * is narrowed. No floating point is involved. Signs are not read, so negative text is refused and
 * -1 is free to mean failure inside Scale.
 */
#include "argparser/units.h"

#include <array>
#include <cctype>
#include <cmath>
#include <limits>

namespace orvane::argparser {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "digits[.digits]" at the front of s; returns its length (0 when there is none).
size_t ScanNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return 0;
  // The dot counts only when a digit follows it. For "1." the length is 1 and the dot is left for
  // the caller to deal with.
  if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

size_t SkipSpaces(std::string_view s, size_t i) {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

using Int128 = __int128;
constexpr Int128 kMax64 = std::numeric_limits<std::int64_t>::max();

// count (as "digits[.digits]") times unit, exactly, or -1 on overflow.
Int128 Scale(std::string_view count, Int128 unit) {
  size_t dot = count.find('.');
  std::string_view whole = count.substr(0, dot);
  Int128 value = 0;
  for (char c : whole) {
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value within 64 bits, so the next multiplication by ten
    // cannot overflow the 128-bit type, however long the number is.
    if (value > kMax64) return -1;
  }
  value *= unit;
  if (value > kMax64) return -1;
  if (dot != std::string_view::npos) {
    // The fraction, rounded half away from zero to a whole number of base units.
    Int128 num = 0, den = 1;
    for (char c : count.substr(dot + 1)) {
      if (den > kMax64) break;  // further digits cannot change the result
      num = num * 10 + (c - '0');
      den *= 10;
    }
    // Adding den before dividing by twice den does the rounding. For 1.5 with unit 1024, num is 5
    // and den is 10, so (5 * 1024 * 2 + 10) / 20 gives 512 and the total is 1536. For 0.5 with
    // unit 1, 20 / 20 gives 1.
    value += (num * unit * 2 + den) / (den * 2);
    if (value > kMax64) return -1;
  }
  return value;
}

struct Unit {
  std::string_view word;
  std::int64_t ns;
};
constexpr std::int64_t kSecond = 1'000'000'000;
// Several words are prefixes of others, such as m, min and ms. Their order does not matter because
// the parser takes the longest match. A year is a fixed 365 days.
constexpr std::array<Unit, 22> kDurationUnits = {{
    {"y", 365 * 86400 * kSecond},
    {"year", 365 * 86400 * kSecond},
    {"years", 365 * 86400 * kSecond},
    {"d", 86400 * kSecond},
    {"day", 86400 * kSecond},
    {"days", 86400 * kSecond},
    {"h", 3600 * kSecond},
    {"hour", 3600 * kSecond},
    {"hours", 3600 * kSecond},
    {"m", 60 * kSecond},
    {"min", 60 * kSecond},
    {"mins", 60 * kSecond},
    {"minute", 60 * kSecond},
    {"minutes", 60 * kSecond},
    {"s", kSecond},
    {"sec", kSecond},
    {"secs", kSecond},
    {"second", kSecond},
    {"seconds", kSecond},
    {"ms", 1'000'000},
    {"mus", 1'000},
    {"ns", 1},
}};

}  // namespace

std::pair<std::int64_t, bool> ParseSizeEx(std::string_view text) {
  size_t n = ScanNumber(text);
  if (n == 0) return {0, false};
  std::string_view number = text.substr(0, n);
  size_t i = SkipSpaces(text, n);
  size_t u = i;
  while (u < text.size() && std::isalpha(static_cast<unsigned char>(text[u]))) ++u;
  std::string unit;
  for (char c : text.substr(i, u - i)) unit += static_cast<char>(std::tolower(c));
  // The empty word makes a bare number a count of bytes. The second value is a power of 1024,
  // applied as a shift of ten bits per step: m gives 2, a shift of 20, or 1048576.
  static constexpr std::pair<std::string_view, int> kUnits[] = {
      {"", 0},  {"b", 0},  {"k", 1}, {"kb", 1}, {"m", 2}, {"mb", 2},
      {"g", 3}, {"gb", 3}, {"t", 4}, {"tb", 4}, {"p", 5}, {"pb", 5}};
  for (const auto& [word, power] : kUnits) {
    // The whole run of letters must equal a unit. "10 kB and more" stops at the space and matches
    // kb, but "10 kilobytes" matches nothing and is refused.
    if (unit != word) continue;
    Int128 v = Scale(number, Int128(1) << (10 * power));
    if (v < 0) return {0, false};
    return {static_cast<std::int64_t>(v), true};
  }
  return {0, false};
}

std::pair<std::int64_t, bool> ParseDurationEx(std::string_view text) {
  Int128 total = 0;
  size_t i = 0;
  while (true) {
    size_t start = SkipSpaces(text, i);
    size_t n = ScanNumber(text.substr(start));
    // Both breaks leave i at the start of the element that could not be completed, so the final
    // check sees leftover text. That is how "90" without a unit is refused, while empty text
    // passes with a total of 0.
    if (n == 0) break;
    std::string_view count = text.substr(start, n);
    size_t w = SkipSpaces(text, start + n);
    const Unit* best = nullptr;
    for (const auto& unit : kDurationUnits) {
      // With a shorter match, "5ms" would be read as five minutes followed by a stray s.
      if (text.substr(w).starts_with(unit.word) && (!best || unit.word.size() > best->word.size()))
        best = &unit;
    }
    if (best == nullptr) break;
    Int128 v = Scale(count, best->ns);
    if (v < 0) return {0, false};
    total += v;
    if (total > kMax64) return {0, false};
    i = SkipSpaces(text, w + best->word.size());
  }
  if (SkipSpaces(text, i) != text.size()) return {0, false};
  return {static_cast<std::int64_t>(total), true};
}

namespace {

// v / 10^digits as "int[.frac]" with trailing zeros of the fraction removed.
std::string Decimal(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int k = 0; k < digits; ++k) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // The leading zeros lost by to_string are restored before the trailing ones are cut.
    // Decimal(1050, 3) has a remainder of 50, padded to 050 and trimmed to 05, giving 1.05.
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The negation is done in unsigned arithmetic because the lowest 64-bit value has no positive
  // counterpart in the signed type.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Decimal(u, 3) + "\xc2\xb5s";
  if (u < 1'000'000'000) return sign + Decimal(u, 6) + "ms";
  std::uint64_t hours = u / (3600ULL * kSecond);
  u %= 3600ULL * kSecond;
  std::uint64_t minutes = u / (60ULL * kSecond);
  u %= 60ULL * kSecond;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are printed the minutes follow even when they are zero, as in 720h0m0s.
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + Decimal(u, 9) + "s";
}

}  // namespace orvane::argparser
