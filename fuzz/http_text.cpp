// The web layer's text helpers on request text: percent decoding, query strings, cookie
// headers, the Set-Cookie value built from outside text (a cookie's value may come from a
// client), and the file sender's Range, date and entity-tag headers.
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/bind.h"
#include "http/http.h"
#include "http/static_files.h"
#include "http/urltext.h"

namespace orvane::fuzz {
namespace {

// The length 3 is given explicitly because a view built from the bare literal would stop at the
// NUL and search for CR and LF only.
bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  std::string_view text = Text(data, size);

  // Both readings of '+' run on the same text, and a refused decoding is simply passed over.
  for (bool plus : {false, true}) {
    if (auto decoded = http::PercentDecode(text, plus)) {
      Check(decoded->size() <= text.size(), "a decoded text is never longer");
    }
  }
  for (const auto& [key, value] : http::ParseQuery(text)) {
    Check(key.size() + value.size() <= text.size(), "query pairs come from the text");
  }
  for (const auto& [name, value] : http::ParseCookies(text)) {
    Check(!name.empty(), "a cookie has a name");
    Check(name.find(';') == std::string::npos && value.find(';') == std::string::npos,
          "cookie pairs are split at every ';'");
  }
  // The results are dropped here: any text may be accepted or refused, so the calls only have to
  // return.
  http::ParseBool(text);
  http::ParseTlsVersion(text);

  std::vector<std::string> lines = Split(text, '\n');
  // Split gives at least one piece even for empty input, so lines[0] exists; with a single line, a
  // and b are the same text.
  const std::string& a = lines[0];
  const std::string& b = lines.size() > 1 ? lines[1] : lines[0];
  Check(http::EqualFold(a, b) == http::EqualFold(b, a), "EqualFold is symmetric");
  Check(http::EqualFold(a, a), "EqualFold is reflexive");

  // The input's size also picks the numeric and flag fields. The cast comes before the
  // subtraction, so sizes under 64 give a negative max_age instead of wrapping; size 67 gives
  // max_age 3 with both flags set.
  http::Cookie cookie{.name = a,
                      .value = b,
                      .path = lines.size() > 2 ? lines[2] : "",
                      .domain = lines.size() > 3 ? lines[3] : "",
                      .max_age = static_cast<int64_t>(size) - 64,
                      .secure = (size & 1) != 0,
                      .http_only = (size & 2) != 0,
                      .same_site = lines.size() > 4 ? lines[4] : ""};
  std::string set_cookie = http::CookieHeaderValue(cookie);
  Check(!HasLineBreakOrNul(set_cookie), "a Set-Cookie value cannot end its header line");
  // Sent back by a client, the cookie reads as at most one pair.
  auto back = http::ParseCookies(set_cookie.substr(0, set_cookie.find(';')));
  Check(back.size() <= 1, "one cookie per Set-Cookie value");

  namespace sf = http::static_files;
  // The file size follows the input's size: 10 bytes give 370, so a part may end at 369 at most.
  // Empty input gives an empty file, for which no part can pass the check.
  const uint64_t file_size = size * 37;
  sf::RangeRequest range = sf::ParseRange(a, file_size);
  if (range.kind == sf::RangeRequest::Kind::kPart) {
    Check(range.range.first <= range.range.last && range.range.last < file_size,
          "a satisfiable range lies inside the file");
  }
  // Only a date that parsed is written out again; if that text then failed to parse, the empty
  // optional would differ from t and fail the check too.
  if (std::optional<std::time_t> t = sf::ParseHttpDate(b)) {
    Check(sf::ParseHttpDate(sf::FormatHttpDate(*t)) == t, "a date reads back as written");
  }
  sf::EtagListMatches(a, b);
  http::MimeTypeByExtension(b);
  return 0;
}
