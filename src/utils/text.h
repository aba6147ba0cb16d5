// Small text helpers shared by several components.
#pragma once

#include <string>
#include <string_view>

namespace orvane::utils {

struct MediaType {
  std::string major;
  std::string minor;
  std::string ext;  // the compression name after "+", if any
};

// Splits "major/minor+ext" at the first "/" and then the first "+". No trimming, no case
// folding, no parameter handling.
MediaType SplitFmt(std::string_view fmt);

// s when it is valid UTF-8; otherwise a copy of the same length in which every byte that does
// not start a valid sequence (or starts an encoded U+FFFD) is replaced by '.'.
std::string FixUTF8String(std::string_view s);

// Whether s is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

std::string ToLower(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace orvane::utils
