// Solver version values.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::configuration {

struct Ver2 {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  auto operator<=>(const Ver2&) const = default;
};

struct Ver3 {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Rel = 0;

  std::string String() const;        // "%d.%d.%d"
  int Compare(const Ver3& o) const;  // -1, 0 or 1
  Ver2 Short() const { return {Major, Minor}; }
  auto operator<=>(const Ver3&) const = default;
};

// Reads a leading "M[.m[.r]]"; absent parts take dflt; a text not starting with a digit gives
// dflt in all three parts. Parts saturate at the largest 32-bit value.
Ver3 Ver3FromString(std::string_view s, std::int32_t dflt);

}  // namespace orvane::configuration
