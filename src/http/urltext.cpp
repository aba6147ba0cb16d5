/*
 * Picks apart the text parts of an HTTP request and masks secrets in a request target, working on
 * views of the caller's characters and copying only into results. Percent decoding underlies both
 * query paths: parsing splits on the raw separators first and decodes afterwards, so an escaped
 * "&" or "=" stays data. Parsing drops a pair it can't decode, while redaction treats an
 * undecodable key as secret. No state is kept between calls.
 */
#include "http/urltext.h"

namespace orvane::http {

namespace {
int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}
}  // namespace

// The result points into the caller's characters, so it must not outlive them.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds only A-Z, whatever the locale; bytes outside ASCII must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it before s[i
      // + 1] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%4a" gives 4 * 16 + 10 = 74, the letter "J".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (ch == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", yield no pair.
    if (piece.empty()) continue;
    // Only the first "=" splits, so "a=b=c" gives ("a", "b=c").
    size_t eq = piece.find('=');
    std::optional<std::string> k = PercentDecode(piece.substr(0, eq), true);
    std::optional<std::string> v =
        eq == std::string_view::npos ? std::string() : PercentDecode(piece.substr(eq + 1), true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

namespace {

// Query keys whose values are credentials. Whole names are for words too short or too common
// to look for inside other keys; the parts catch the variants ("newpassword", "access_token",
// "client-secret") that routes and clients make up.
constexpr std::string_view kSecretKeyNames[] = {
    "key", "apikey",    "api_key", "api-key", "auth", "authorization", "session", "sessionid",
    "sid", "signature", "sig",     "code",    "pin"};
constexpr std::string_view kSecretKeyParts[] = {"password", "passwd", "passphrase", "pwd",
                                                "token",    "secret", "credential"};

}  // namespace

bool IsSecretQueryKey(std::string_view raw_key) {
  // Decoding comes before the comparison, so "pass%77ord" is recognised as "password".
  std::optional<std::string> key = PercentDecode(raw_key, true);
  if (!key) return true;
  for (char& ch : *key) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (std::string_view name : kSecretKeyNames) {
    if (*key == name) return true;
  }
  for (std::string_view part : kSecretKeyParts) {
    if (key->find(part) != std::string::npos) return true;
  }
  return false;
}

std::string RedactedTarget(std::string_view target) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  // Ends only after the piece with no "&" behind it, even an empty one, so a trailing "&"
  // survives. "/p?token=abc&x=1" becomes "/p?token=REDACTED&x=1".
  for (bool first = true;; first = false) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!first) out += '&';
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && IsSecretQueryKey(piece.substr(0, eq))) {
      // Copies the key in its raw form, "=" included, not the decoded one.
      out.append(piece.substr(0, eq + 1));
      out += "REDACTED";
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view piece = TrimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = piece.find('=');
    // Skips pieces without "=" or without a name before it.
    if (piece.empty() || eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = TrimBlanks(piece.substr(0, eq));
    std::string_view value = TrimBlanks(piece.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace orvane::http
