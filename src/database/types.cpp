/*
 * Converts UUIDs between 16 raw bytes and text. Parse picks the accepted form by length alone,
 * strips any wrapping and leaves the digits to one shared hex reader. JSON and column reading both
 * end in Parse, so they accept the same forms and give the same errors.
 */
#include "database/types.h"

#include "database/crypto.h"
#include "logging/format.h"

namespace orvane::database {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Consumes two digits per byte. The groups have even lengths (8-4-4-4-12), so a pair never
// straddles a hyphen in well-formed text; a misplaced one fails as a bad digit or a missing
// hyphen.
Result<UUID> ParseHex(std::string_view text, bool hyphens) {
  UUID::Bytes bytes{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (hyphens && IsHyphenPosition(i)) {
      if (text[i] != '-') return Fail("invalid UUID format");
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    // A lone last digit has no partner; -1 makes it fail below instead of reading past the end.
    int lo = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || out >= bytes.size()) return Fail("invalid UUID format");
    // For example "c8" gives 12 << 4 | 8 = 200.
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (out != bytes.size()) return Fail("invalid UUID format");
  return UUID(bytes);
}

// Only the first argument is folded, so the second must already be lower case.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

Result<UUID> UUID::NewRandom() {
  auto random = RandomBytes(16);
  if (!random) return Fail(random.error());
  Bytes bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((*random)[i]);
  // The masks keep the random low bits: 0xd1 becomes 0x41 here, and 0xd0 in byte 8 becomes 0x90.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

Result<UUID> UUID::Parse(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ParseHex(text, true);
    case 38:
      return ParseHex(text.substr(1, 36), true);
    case 45:
      if (!EqualFoldAscii(text.substr(0, 9), "urn:uuid:")) {
        return Fail(logging::Sprintf("invalid urn prefix: %q", text.substr(0, 9)));
      }
      return ParseHex(text.substr(9), true);
    case 32:
      return ParseHex(text, false);
    default:
      return Fail(logging::Sprintf("invalid UUID length: %d", text.size()));
  }
}

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Four bytes make eight characters, so the first hyphen lands at 8; two more bytes put the
    // next at 8 + 1 + 4 = 13.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes_[i] >> 4];
    out += kHexDigits[bytes_[i] & 0x0f];
  }
  return out;
}

std::string UUID::MarshalJSON() const { return '"' + String() + '"'; }

Result<void> UUID::UnmarshalJSON(std::string_view token) {
  // A quoted token is 36 + 2 = 38 characters, the length at which Parse drops both ends. On
  // failure the old value stays.
  auto parsed = Parse(token);
  if (!parsed) return Fail(parsed.error());
  *this = *parsed;
  return {};
}

Result<void> UUID::Scan(const std::optional<std::string>& column) {
  if (!column) return Fail("Failed to scan UUID");
  return UnmarshalJSON(*column);
}

}  // namespace orvane::database
