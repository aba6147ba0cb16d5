/*
 * Interprets request header values: which media types the client prefers, and which callback flags
 * it asks for. accepts_list and GetAccept both cut values at commas, attach a weight to each entry
 * and hand them to SortedMimes; the first is lenient and keeps odd entries, the second drops what
 * its pattern does not match. selectFormat takes an ordered list and returns the first supported
 * format. The functions keep no state between calls, apart from constant tables and a compiled
 * pattern.
 */
#include "api/v1/action/negotiation.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <regex>

#include "utils/text.h"

namespace orvane::api::action {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// f runs at least once: an empty value gives one empty piece, and "a,,b" gives "a", "" and "b".
template <class F>
void ForEachPiece(std::string_view value, F&& f) {
  while (true) {
    size_t comma = value.find(',');
    f(value.substr(0, comma));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// A whole-text decimal floating-point number, or 0.
double ParseWeight(std::string_view text) {
  std::string s(text);
  if (s.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Trailing text spoils the number: "0.5x" yields 0, not 0.5.
  return end == s.c_str() + s.size() ? v : 0;
}

struct Weighted {
  double weight;
  std::string mime;
};

std::vector<std::string> SortedMimes(std::vector<Weighted> entries) {
  // The sort must be stable so that entries of equal weight keep the order in which the client
  // listed them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Weighted& a, const Weighted& b) { return a.weight > b.weight; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.mime));
  return out;
}

}  // namespace

// "text/plain;q=0.5, application/json" gives application/json (weight 1), then text/plain. Entries
// of weight 0 are not removed, they just sort behind the positive ones.
std::vector<std::string> accepts_list(const std::vector<std::string>& values) {
  std::vector<Weighted> entries;
  for (const auto& value : values) {
    ForEachPiece(value, [&](std::string_view piece) {
      size_t semi = piece.find(';');
      if (semi == std::string_view::npos || semi == 0) {
        entries.push_back({1, std::string(TrimBlanks(piece))});
        return;
      }
      double weight = 0;
      // Everything after the first semicolon is taken as one parameter, which must start with "q="
      // at once. "a/b; q=0.5" with its blank, or "a/b;v=1;q=0.5", therefore gets weight 0.
      std::string_view param = piece.substr(semi + 1);
      if (param.size() > 2 && param.starts_with("q="))
        weight = ParseWeight(TrimBlanks(param.substr(2)));
      entries.push_back({weight, std::string(TrimBlanks(piece.substr(0, semi)))});
    });
  }
  return SortedMimes(std::move(entries));
}

std::string selectFormat(const std::vector<std::string>& list, std::string_view dflt) {
  static constexpr std::string_view kSubtypes[] = {"json", "x-zelvik-b", "x-zelvik-json",
                                                   "x-zelvik-task", "x-zelvik-jtask"};
  for (const auto& entry : list) {
    if (entry == "text/plain") return entry;
    utils::MediaType m = utils::SplitFmt(entry);
    if (m.major != "application") continue;
    if (std::find(std::begin(kSubtypes), std::end(kSubtypes), m.minor) == std::end(kSubtypes))
      continue;
    // The entry is returned as the client wrote it, extension included; one with another extension
    // is passed over and the search goes on.
    if (m.ext.empty() || m.ext == "gzip" || m.ext == "zstd") return entry;
  }
  return std::string(dflt);
}

std::vector<std::string> GetAccept(std::string_view first_accept_value) {
  static const std::regex kPiece(R"(^\s*([A-Za-z0-9/_+\-]+)(?:;q=([0-9]+(?:\.[0-9]+)?))?\s*$)");
  std::vector<Weighted> entries;
  if (first_accept_value.empty()) return {};
  ForEachPiece(first_accept_value, [&](std::string_view piece) {
    // The regex engine recurses once per character: a piece of a long header (tens of
    // kilobytes fit in the header limit) would overflow the thread's stack. No media type with
    // its weight comes near this length.
    constexpr size_t kMaxPiece = 512;
    if (piece.size() > kMaxPiece) return;
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(piece.begin(), piece.end(), m, kPiece)) return;
    double weight = 1;
    if (m[2].matched) {
      // The pattern admits only digits with an optional fraction, so the conversion cannot meet a
      // sign or a word.
      float f = std::strtof(m[2].str().c_str(), nullptr);
      weight = f;
    }
    entries.push_back({weight, m[1].str()});
  });
  return SortedMimes(std::move(entries));
}

int CallbackFlagsFromHeaders(const std::vector<std::string>& stream,
                             const std::vector<std::string>& callback,
                             const std::vector<std::string>& warning) {
  struct Word {
    const std::vector<std::string>* values;
    const char* word;
    int flag;
  };
  // The words must be lower case here, because the header value is lowered before the comparison.
  const Word words[] = {
      {&stream, "log", 2},    {&stream, "msg", 4},       {&stream, "wrn", 8},
      {&stream, "err", 16},   {&callback, "simple", 32}, {&callback, "values", 64},
      {&warning, "yes", 128},
  };
  // Each value is compared whole, so "log,err" in a single value matches nothing. Stream values
  // "LOG" and "err" with warning "yes" give 2 + 16 + 128 = 146; repeating a word changes nothing.
  int flags = 0;
  for (const auto& w : words)
    for (const auto& v : *w.values)
      if (utils::ToLower(v) == w.word) flags |= w.flag;
  return flags;
}

}  // namespace orvane::api::action
