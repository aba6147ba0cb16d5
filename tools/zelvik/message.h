// The text layout of the messages on the solver pipe: a title line, "key:value" header lines,
// an empty line, then the payload.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::zelvik {

struct Message {
  std::string title;
  std::vector<std::pair<std::string, std::string>> headers;  // in order; keys may repeat
  std::string payload;

  // The first value of key, or "" when absent.
  std::string Header(std::string_view key) const;
  bool HasHeader(std::string_view key, std::string_view value) const;
};

// Lines end in "\n" (a "\r" before it is dropped). A header line without ':' or starting with
// ':' carries no setting. A message without the empty line has no payload.
Message ParseMessage(std::string_view body);

// The title, each header as "key:value", the empty line, then the payload.
std::string FormatMessage(std::string_view title,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view payload);

}  // namespace orvane::zelvik
