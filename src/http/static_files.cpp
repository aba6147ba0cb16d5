/*
 * Loads a regular file and answers a request with it: in full, in part, as 304 or 416, or under a
 * status the caller fixes. SendFile works in a set order: read the bytes, derive the validators
 * from the same open file, test the conditional headers, and only then look at a range. The header
 * parsers take plain strings and sizes, so they need neither a request nor a disk, and text they
 * can't read leads to the whole file, not to an error. The extension lookup stands apart; SendFile
 * takes its content type from the caller.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "utils/fd.h"

namespace orvane::http {

namespace static_files {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole decimal number of at most 19 digits.
std::optional<uint64_t> Number(std::string_view s) {
  // Nineteen digits stay below 2^64 whatever they are, so the conversion can't overflow. Longer
  // input is refused, even when leading zeros make its value small.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so the end test is what refuses "12x";
  // "+1" already fails through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

RangeRequest ParseRange(std::string_view header, uint64_t size) {
  RangeRequest whole;
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return whole;
  std::string_view set = Trim(header.substr(kUnit.size()));
  if (set.find(',') != std::string_view::npos) return whole;
  const size_t dash = set.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = Trim(set.substr(0, dash));
  std::string_view b = Trim(set.substr(dash + 1));
  RangeRequest part;
  part.kind = RangeRequest::Kind::kPart;
  if (a.empty()) {  // the last n bytes
    std::optional<uint64_t> n = Number(b);
    if (!n) return whole;
    // Size 0 has to leave here, because size - 1 below would wrap around.
    if (*n == 0 || size == 0) return {RangeRequest::Kind::kUnsatisfiable, {}};
    // With size 100, "-10" gives 90-99 and "-1000" gives 0-99, which is still answered as a part.
    part.range = {*n >= size ? 0 : size - *n, size - 1};
    return part;
  }
  std::optional<uint64_t> first = Number(a);
  if (!first) return whole;
  // An open end becomes the largest uint64_t, which the min below brings down to size - 1: with
  // size 100, "90-" ends at 99.
  std::optional<uint64_t> last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : Number(b);
  // A backwards range counts as malformed, so this test comes before the one against size:
  // "200-100" on a 100-byte file means the whole file, not 416.
  if (!last || *last < *first) return whole;
  if (*first >= size) return {RangeRequest::Kind::kUnsatisfiable, {}};
  part.range = {*first, std::min(*last, size - 1)};
  return part;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // IMF-fixdate only, the one form senders must use: "Sun, 06 Nov 1994 08:49:37 GMT".
  text = Trim(text);
  // Past this test the text is exactly 29 characters long, which keeps the fixed positions read
  // below in bounds. The weekday's letters are not compared with the date.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto two = [&](size_t at) -> std::optional<int> {
    if (!std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1]))) {
      return std::nullopt;
    }
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  std::optional<int> day = two(5), year_hi = two(12), year_lo = two(14), hour = two(17),
                     minute = two(20), second = two(23);
  if (!day || !year_hi || !year_lo || !hour || !minute || !second || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (text.substr(8, 3) == kMonths[m]) month = m;
  }
  if (month < 0 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year_hi * 100 + *year_lo - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  return timegm(&tm);
}

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool EtagListMatches(std::string_view header, std::string_view etag) {
  header = Trim(header);
  if (header == "*") return true;
  // The weak mark is dropped from both sides, so W/"1a-2b" and "1a-2b" count as the same tag.
  auto opaque = [](std::string_view tag) {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
  };
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    if (!item.empty() && opaque(item) == opaque(etag)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace static_files

namespace {

// "/etc/mime.types": lines of a type followed by its extensions (without dots).
std::map<std::string, std::string, std::less<>> SystemMimeTypes() {
  std::map<std::string, std::string, std::less<>> types;
  // If the file can't be opened, getline fails at once and the map stays empty, which leaves
  // lookups with the built-in table.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext;
    words >> type;
    while (words >> ext) types.emplace("." + ext, type);
  }
  return types;
}

std::string LookUpMimeType(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> kBuiltIn = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Read on the first call and kept until the process ends, so later edits to the system file go
  // unnoticed.
  static const std::map<std::string, std::string, std::less<>> kSystem = SystemMimeTypes();
  for (const auto* table : {&kBuiltIn, &kSystem}) {
    if (auto it = table->find(ext); it != table->end()) return it->second;
  }
  return "";
}

}  // namespace

std::string MimeTypeByExtension(std::string_view ext) {
  std::string type = LookUpMimeType(ext);
  if (!type.empty()) return type;
  std::string lower(ext);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return LookUpMimeType(lower);
}

namespace {

using static_files::RangeRequest;

struct OpenFile {
  std::string bytes;
  struct stat st {};
};

Result<OpenFile> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // below then turns it away.
  const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(utils::ErrnoError(path, errno));
  OpenFile f;
  // Asking the descriptor instead of the path ties size and time to the very file that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &f.st) != 0) return Fail(utils::ErrnoError(path, errno));
  if (!S_ISREG(f.st.st_mode)) return Fail(path + ": not a regular file");
  f.bytes.resize(static_cast<size_t>(f.st.st_size));
  // Fewer bytes than the size: the file shrank while we read it.
  Result<size_t> got = utils::ReadFull(fd.get(), f.bytes.data(), f.bytes.size(), path);
  if (!got) return Fail(got.error());
  f.bytes.resize(*got);
  return f;
}

}  // namespace

Result<void> SendFile(Context& c, const std::string& path, std::string_view content_type,
                      SendFileOptions options) {
  Result<OpenFile> file = ReadRegularFile(path);
  if (!file) return Fail(file.error());
  // Leaves before the validators are set, so this answer gets no ETag from here and request
  // headers can't change its status.
  if (options.fixed_status) {
    c.Data(*options.fixed_status, content_type, std::move(file->bytes));
    return {};
  }
  // Counts the bytes really read, which may be fewer than st_size; the ETag and the range
  // arithmetic both rest on it.
  const uint64_t size = file->bytes.size();
  const std::time_t mtime = file->st.st_mtim.tv_sec;
  char etag[64];
  // Size and modification time in nanoseconds, both in hex: 10 bytes changed at second 1 give
  // "a-3b9aca00". The quotes belong to the tag, since comparisons use the quoted form.
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime) * 1000000000ULL +
                    static_cast<unsigned long long>(file->st.st_mtim.tv_nsec));
  c.SetHeader("ETag", etag);
  c.SetHeader("Last-Modified", static_files::FormatHttpDate(mtime));
  c.SetHeader("Accept-Ranges", "bytes");

  // A matching If-None-Match wins; If-Modified-Since counts only without it.
  bool current = false;
  if (c.req.HasHeader("If-None-Match")) {
    current = static_files::EtagListMatches(c.req.Header("If-None-Match"), etag);
  } else if (auto since = static_files::ParseHttpDate(c.req.Header("If-Modified-Since"))) {
    current = mtime <= *since;
  }
  // Comes before the range, so a client whose copy is current gets 304 even if it also asked for a
  // part.
  if (current) {
    c.Status(304);
    return {};
  }

  RangeRequest range;
  if (c.req.HasHeader("Range")) {
    range = static_files::ParseRange(c.req.Header("Range"), size);
    // A validator that no longer matches asks for the whole new file.
    if (c.req.HasHeader("If-Range")) {
      const std::string if_range = c.req.Header("If-Range");
      auto date = static_files::ParseHttpDate(if_range);
      // A date fails when the file is newer. A tag must equal ours character for character, so a
      // weak one fails here although If-None-Match would accept it.
      if (date ? mtime > *date : if_range != etag) range = {};
    }
  }
  switch (range.kind) {
    case RangeRequest::Kind::kWhole:
      c.Data(200, content_type, std::move(file->bytes));
      break;
    case RangeRequest::Kind::kPart: {
      const auto& r = range.range;
      c.SetHeader("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                       std::to_string(r.last) + "/" + std::to_string(size));
      // Both ends are inclusive, hence the + 1: 90-99 is 10 bytes.
      c.Data(206, content_type, file->bytes.substr(r.first, r.last - r.first + 1));
      break;
    }
    case RangeRequest::Kind::kUnsatisfiable:
      c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      c.Status(416);
      break;
  }
  return {};
}

}  // namespace orvane::http
