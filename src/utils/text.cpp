/*
 * Splits media type strings, checks and repairs UTF-8, and lowercases and trims byte strings. The
 * repair runs the check first, and both walk the text with one shared decoder, whose returned
 * length tells an error from a genuine U+FFFD. The functions keep no state between calls.
 */
#include "utils/text.h"

#include <cctype>

namespace orvane::utils {

MediaType SplitFmt(std::string_view fmt) {
  size_t slash = fmt.find('/');
  if (slash == std::string_view::npos) return {std::string(fmt), "", ""};
  // Searching only after the slash leaves a plus in the major part alone: "x+y/z" gives "x+y", "z"
  // and "".
  std::string_view rest = fmt.substr(slash + 1);
  size_t plus = rest.find('+');
  if (plus == std::string_view::npos)
    return {std::string(fmt.substr(0, slash)), std::string(rest), ""};
  return {std::string(fmt.substr(0, slash)), std::string(rest.substr(0, plus)),
          std::string(rest.substr(plus + 1))};
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one sequence at s[0..]; returns the code point (U+FFFD for an invalid or truncated
// sequence) and its length (1 for an invalid one).
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // s must not be empty, as its first byte is read unchecked; both callers stop at the end of the
  // text.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < len) return {kReplacement, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms: E0 80 80 decodes to 0, below the three-byte minimum of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, len};
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s.substr(i));
    if (cp == kReplacement && len == 1) return false;
    i += len;
  }
  return true;
}

std::string FixUTF8String(std::string_view s) {
  std::string out(s);
  // Keeps an encoded U+FFFD in valid text; the loop below would turn its three bytes into three
  // dots.
  if (ValidUTF8(s)) return out;
  for (size_t i = 0; i < out.size();) {
    auto [cp, len] = DecodeRune(std::string_view(out).substr(i));
    if (cp == kReplacement) {
      out[i] = '.';
      i += 1;
    } else {
      i += len;
    }
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for most negative values, so bytes from 0x80 up are made unsigned first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace orvane::utils
