/*
 * Validates names and numbers and turns the pieces of a TextSource into lines or single bytes.
 * Both LineReader and TextCursor pull through TextPieces, which cuts the text at the first NUL,
 * and both take an empty piece as the end of the text. A fetched piece may overwrite the one
 * before it, so each copies its unread bytes before asking for more. Errors and the end are
 * remembered, so later calls fail the same way without touching the source again.
 */
#include "zelvik/reader_support.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace orvane::zelvik {

namespace {

// `lower` must already be lowercase, since only `text` is folded, and only for ASCII letters.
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
  size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point will do, so "310." and ".5" pass while "." and "-" do not.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over refuses the text: "0x10" stops at the 'x' with i == 1.
  return i == t.size();
}

// ±infinity for the infinity words, nullopt for anything else.
std::optional<double> InfinityWord(std::string_view t) {
  double sign = 1;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    sign = t[0] == '-' ? -1 : 1;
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
  // The length bound comes first, so an overlong text is neither scanned nor copied; the copy
  // gives strtod its terminating NUL.
  if (text.size() > kMaxNameLength || !IsDecimal(text)) {
    return Fail("not a number: " + Quoted(text));
  }
  std::string copy(text);
  // An underflow reads as zero or a tiny value; only an overflow loses the number.
  double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v)) {
    return Fail("number out of range: " + Quoted(text));
  }
  return v;
}

Result<double> ParseBound(std::string_view text) {
  // A number such as "1e30" stays finite here; NormalizeBounds makes it infinite later.
  if (std::optional<double> inf = InfinityWord(text)) return *inf;
  return ParseFinite(text);
}

Result<std::string_view> TextPieces::Next() {
  if (nul_) return Fail(*nul_);
  auto piece = source_.Next();
  if (!piece) return piece;
  size_t nul = piece->find('\0');
  if (nul == std::string_view::npos) return piece;
  nul_ = Error("NUL byte at offset " + std::to_string(source_.offset() + nul));
  // Returning the empty text before this NUL would read as the end of the text, so the failure
  // can't wait for the next call.
  if (nul == 0) return Fail(*nul_);
  return piece->substr(0, nul);
}

bool IsSourceError(const Error& e) { return e.Is(ErrTooLarge) || e.Is(ErrDamaged); }

LineReader::LineReader(TextSource& source, size_t max_length)
    : pieces_(source), max_length_(max_length) {}

// Callers raise number_ first, so that the message names the offending line; the false result is
// theirs to return.
bool LineReader::TooLong() {
  error_ = Error("line " + std::to_string(number_) + " is longer than " +
                 std::to_string(max_length_) + " bytes");
  return false;
}

bool LineReader::Next(std::string_view& line) {
  if (error_ || ended_) return false;
  carry_.clear();
  while (true) {
    const char* begin = piece_.data() + pos_;
    size_t left = piece_.size() - pos_;
    const void* newline = left == 0 ? nullptr : std::memchr(begin, '\n', left);
    if (newline != nullptr) {
      size_t n = static_cast<size_t>(static_cast<const char*>(newline) - begin);
      pos_ += n + 1;
      ++number_;
      if (carry_.empty()) {
        if (n > max_length_) return TooLong();
        line = std::string_view(begin, n);
        return true;
      }
      // carry_ never exceeds max_length_, so the subtraction can't wrap. With a bound of 10 and 7
      // bytes carried, 3 more fit and 4 fail.
      if (n > max_length_ - carry_.size()) return TooLong();
      carry_.append(begin, n);
      line = carry_;
      return true;
    }
    // Checked before a newline is seen, so an endless line fails without being gathered.
    if (left > max_length_ - carry_.size()) {
      ++number_;
      return TooLong();
    }
    carry_.append(begin, left);
    auto next = pieces_.Next();
    if (!next) {
      error_ = next.error();
      return false;
    }
    piece_ = *next;
    pos_ = 0;
    if (piece_.empty()) {
      ended_ = true;
      // A last line without '\n' still counts, but a text ending in '\n' yields no extra empty
      // line.
      if (carry_.empty()) return false;
      ++number_;
      line = carry_;
      return true;
    }
  }
}

// Refills cur_ until byte k is in it. At a piece boundary the unread tail and the start of the
// next piece are joined in stitch_; once that is used up, reading goes on directly in rest_.
int TextCursor::PeekSlow(size_t k) {
  while (pos_ + k >= cur_.size()) {
    if (error_ || ended_) return -1;
    // The unread bytes (fewer than kLookahead) are saved first: the source reuses its buffer.
    size_t keep = cur_.size() - pos_;
    char saved[kLookahead];
    if (keep > 0) std::memcpy(saved, cur_.data() + pos_, keep);
    if (keep == 0 && !rest_.empty()) {
      cur_ = rest_;
      rest_ = {};
      pos_ = 0;
      continue;
    }
    if (rest_.empty()) {
      auto next = pieces_.Next();
      if (!next) {
        error_ = next.error();
      } else if (next->empty()) {
        ended_ = true;
      } else {
        rest_ = *next;
      }
      // With no tail to join, the loop comes round to adopt rest_ whole or to return -1.
      if (keep == 0) continue;
    }
    // With 2 bytes kept, up to 14 join them. After the end or an error take is 0, so the kept
    // bytes stay readable and only the look past them gives -1.
    size_t take = std::min(rest_.size(), kStitch - keep);
    if (keep > 0) std::memcpy(stitch_, saved, keep);
    if (take > 0) std::memcpy(stitch_ + keep, rest_.data(), take);
    rest_.remove_prefix(take);
    cur_ = std::string_view(stitch_, keep + take);
    pos_ = 0;
  }
  return static_cast<unsigned char>(cur_[pos_ + k]);
}

std::string Quoted(std::string_view name) {
  constexpr size_t kShown = 40;
  if (name.size() <= kShown) return "'" + std::string(name) + "'";
  return "'" + std::string(name.substr(0, kShown)) + "...'";
}

}  // namespace orvane::zelvik
