// UUID: the 16-byte identifier of jobs and login sessions, with its text, JSON and column forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace orvane::database {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  UUID() = default;  // the nil UUID, all zero
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID from the system's cryptographic random source.
  static Result<UUID> NewRandom();

  // Accepts, by length: 36 (8-4-4-4-12 groups), 38 (any leading character, then the 36-character
  // form; the last character is not examined), 45 ("urn:uuid:" in any case, then the
  // 36-character form) and 32 (hexadecimal digits alone). Digits may be of either case.
  static Result<UUID> Parse(std::string_view text);

  // 36 lower-case hexadecimal characters with hyphens at positions 8, 13, 18 and 23.
  std::string String() const;
  // The text form inside double quotes.
  std::string MarshalJSON() const;
  // The raw JSON token, handed to Parse as it stands.
  Result<void> UnmarshalJSON(std::string_view token);

  // The SQL type of every UUID column.
  static constexpr const char* ColumnType() { return "char(36)"; }
  // The value stored in a column: the text form.
  std::string Value() const { return String(); }
  // Reads a column value; a NULL (nullopt) fails with "Failed to scan UUID".
  Result<void> Scan(const std::optional<std::string>& column);

  const Bytes& bytes() const { return bytes_; }
  bool IsNil() const { return bytes_ == Bytes{}; }
  auto operator<=>(const UUID&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace orvane::database
