// The server's own version.
#pragma once

#include <array>

namespace orvane::version {

inline constexpr std::array<int, 3> Version = {3, 0, 22};
inline constexpr const char* VersionStr = "3.0.22";
inline constexpr const char* Release = "";

}  // namespace orvane::version
