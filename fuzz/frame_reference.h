// A plain reading of the framed message format (msgio/basicstream.h), for the fuzz targets to
// compare the real readers against: the whole messages, then how the input ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::fuzz {

struct ReferenceFrames {
  enum class End {
    kClean,          // between messages
    kPartialHeader,  // one byte of a message's first frame header
    kCutOff,         // inside a message: a later frame header or a payload is incomplete
  };
  std::vector<std::string> messages;  // the complete ones
  End end = End::kClean;
  std::string partial;  // with kCutOff: the bytes of the cut-off message that did arrive
};

inline ReferenceFrames ReadFrames(std::string_view in) {
  ReferenceFrames out;
  while (!in.empty()) {
    if (in.size() < 2) {
      out.end = ReferenceFrames::End::kPartialHeader;
      return out;
    }
    std::string message;
    for (bool last = false, first = true; !last; first = false) {
      if (in.size() < 2 && !first) {
        out.end = ReferenceFrames::End::kCutOff;
        out.partial = std::move(message);
        return out;
      }
      const auto b0 = static_cast<uint8_t>(in[0]);
      const auto b1 = static_cast<uint8_t>(in[1]);
      last = (b0 & 0x80) != 0;
      const size_t length = (static_cast<size_t>(b0 & 0x7f) << 8) | b1;
      in.remove_prefix(2);
      if (in.size() < length) {
        out.end = ReferenceFrames::End::kCutOff;
        out.partial = std::move(message);
        out.partial.append(in);
        return out;
      }
      message.append(in.substr(0, length));
      in.remove_prefix(length);
    }
    out.messages.push_back(std::move(message));
  }
  return out;
}

}  // namespace orvane::fuzz
