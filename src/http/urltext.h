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

// The name=value pairs of one Cookie header; surrounding double quotes of a value are removed.
std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header);

}  // namespace orvane::http
