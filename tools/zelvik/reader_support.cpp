/*
 * Turns malformed names, numbers and raw text into error results instead of guessed values. Number
 * text must pass a character-level grammar check before the C library converts it, and a bound is
 * tried as an infinity word before it takes that same path. Names and numbers are echoed in
 * messages through one quoting helper, which caps their length.
 */
#include "zelvik/reader_support.h"

#include <cmath>
#include <cstdlib>
#include <optional>

namespace orvane::zelvik {

namespace {

// `lower` must already be in lower case, since only `text` is folded; the folding covers ASCII
// letters alone and so ignores the locale.
bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// strtod accepts words and forms the formats do not have ("nan", hexadecimal), so the text is
// checked to be a plain decimal number first.
bool IsDecimal(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Counts digits on both sides of the point: "-7." has one and passes, "." and "+" have none and
  // fail.
  size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over refuses the text: "12abc" stops at index 2 of 5.
  return i == t.size();
}

// ±infinity for the infinity words, nullopt for anything else.
std::optional<double> InfinityWord(std::string_view t) {
  double sign = 1;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    sign = t[0] == '-' ? -1 : 1;
    // Only one sign is dropped, so "-Inf" matches but "+-inf" does not.
    t.remove_prefix(1);
  }
  if (EqualsLower(t, "inf") || EqualsLower(t, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

}  // namespace

Result<void> CheckName(std::string_view name, std::string_view what) {
  if (name.empty()) return Fail(std::string(what) + " without a name");
  if (name.size() > kMaxNameLength) {
    return Fail(std::string(what) + " name longer than " + std::to_string(kMaxNameLength) +
                " bytes: " + Quoted(name));
  }
  if (name.find('\0') != std::string_view::npos) {
    return Fail(std::string(what) + " name holds a NUL byte");
  }
  return {};
}

Result<double> ParseFinite(std::string_view text) {
  if (text.size() > kMaxNameLength || !IsDecimal(text)) {
    return Fail("not a number: " + Quoted(text));
  }
  // strtod needs a terminating NUL, which a view does not guarantee.
  std::string copy(text);
  // An underflow reads as zero or a tiny value; only an overflow loses the number.
  double v = std::strtod(copy.c_str(), nullptr);
  // "1e999" is valid decimal text but converts to infinity, so it is refused here.
  if (!std::isfinite(v)) {
    return Fail("number out of range: " + Quoted(text));
  }
  return v;
}

Result<double> ParseBound(std::string_view text) {
  if (std::optional<double> inf = InfinityWord(text)) return *inf;
  return ParseFinite(text);
}

Result<void> CheckText(std::string_view data) {
  if (size_t nul = data.find('\0'); nul != std::string_view::npos) {
    return Fail("NUL byte at offset " + std::to_string(nul));
  }
  return {};
}

std::string Quoted(std::string_view name) {
  constexpr size_t kShown = 40;
  if (name.size() <= kShown) return "'" + std::string(name) + "'";
  return "'" + std::string(name.substr(0, kShown)) + "...'";
}

}  // namespace orvane::zelvik
