// Sending a file from disk as a whole response, with the validators and partial answers that
// browsers and caches expect:
//
//   if (auto r = http::SendFile(c, "/srv/site/logo.png", "image/png"); !r) ...;  // nothing sent
//
// Every answer carries ETag, Last-Modified and Accept-Ranges. A request whose If-None-Match
// (or, without it, If-Modified-Since) says the client's copy is current gets 304 with no body;
// "Range: bytes=..." with one satisfiable range gets 206 and that part (several ranges, or an
// If-Range that no longer matches, get the whole file); a range wholly past the end gets 416.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "utils/result.h"

namespace orvane::http {

struct SendFileOptions {
  // Answers the whole file with this status, whatever the request's validators and ranges
  // say (an error page).
  std::optional<int> fixed_status = std::nullopt;
};

// Answers the request with the file; fails (answering nothing) when the path is not a regular
// file that can be read.
Result<void> SendFile(Context& c, const std::string& path, std::string_view content_type,
                      SendFileOptions options = {});

// The media type of a file extension given with its dot (".png" -> "image/png"), from a
// built-in table of the types web sites use, else the system's /etc/mime.types; "" when
// neither knows it. The extension's case counts as written, then in lower case.
std::string MimeTypeByExtension(std::string_view ext);

// The parts of SendFile that decide the answer, for tests.
namespace static_files {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
struct RangeRequest {
  enum class Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  ByteRange range;
};
// The answer to a Range header for a file of this size. Anything but one well-formed byte
// range ("a-b", "a-", "-n"; b is clipped to the end) means the whole file.
RangeRequest ParseRange(std::string_view header, uint64_t size);

// "Sun, 06 Nov 1994 08:49:37 GMT"; nullopt for any other form.
std::optional<std::time_t> ParseHttpDate(std::string_view text);
std::string FormatHttpDate(std::time_t t);

// Whether an If-None-Match value ("*", or a list of entity tags, weak ones included) names etag.
bool EtagListMatches(std::string_view header, std::string_view etag);

}  // namespace static_files

}  // namespace orvane::http
