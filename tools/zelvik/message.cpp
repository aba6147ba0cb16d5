/*
 * Turns a message body into a Message and back. ParseMessage walks the body with NextLine, which
 * shrinks a view from the front, until an empty line leaves the remainder as payload.
 * FormatMessage writes the same layout, and the two lookups scan the headers in order with exact,
 * case-sensitive comparison.
 */
#include "zelvik/message.h"

namespace orvane::zelvik {

namespace {

// Takes one line off the front of `rest`; false when no line is left.
bool NextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  auto nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

}  // namespace

std::string Message::Header(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

bool Message::HasHeader(std::string_view key, std::string_view value) const {
  for (const auto& [k, v] : headers) {
    if (k == key && v == value) return true;
  }
  return false;
}

Message ParseMessage(std::string_view body) {
  Message m;
  std::string_view rest = body;
  std::string_view line;
  if (!NextLine(rest, line)) return m;
  m.title = line;
  while (NextLine(rest, line)) {
    if (line.empty()) {
      // Taken as it stands, so empty lines and "\r" inside the payload survive.
      m.payload = rest;
      break;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // Split at the first colon without trimming: "a:b:c" gives key "a" and value "b:c".
    m.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return m;
}

std::string FormatMessage(std::string_view title,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view payload) {
  std::string out(title);
  out += '\n';
  for (const auto& [k, v] : headers) {
    out += k;
    out += ':';
    out += v;
    out += '\n';
  }
  out += '\n';
  out += payload;
  return out;
}

}  // namespace orvane::zelvik
