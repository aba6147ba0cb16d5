// Small text helpers of the web layer: header-name comparison, percent decoding, query strings
// and cookie headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::http {

// ASCII comparison without regard to letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The text without the blanks (spaces and tabs) around it.
std::string_view TrimBlanks(std::string_view s);

// Decodes %XX escapes (and "+" as a blank when plus_is_space); nullopt on a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// The pairs of a query string in order; "a" alone gives ("a", ""). Pairs with a broken escape
// are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// Whether a query key carries a secret (a password, a token, a key), so that its value must not
// be written to logs: the key, percent-decoded and in lower case, is one of a few names or
// contains one of a few words (the one list is in urltext.cpp). A key that cannot be decoded
// counts as secret.
bool IsSecretQueryKey(std::string_view raw_key);

// The request target with the value of every secret query key (IsSecretQueryKey) replaced by
// "REDACTED"; everything else, the path and the order of the pairs included, stays as sent.
std::string RedactedTarget(std::string_view target);

// The name=value pairs of one Cookie header; surrounding double quotes of a value are removed.
std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header);

}  // namespace orvane::http
