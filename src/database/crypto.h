// Random bytes and digests for identifiers, salts and secrets (OpenSSL underneath).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace orvane::database {

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(std::size_t n);
// The 32-byte SHA-256 digest of data.
std::string Sha256(std::string_view data);
// Lower-case hexadecimal text of the bytes.
std::string HexLower(std::string_view bytes);
// Bytes of a hexadecimal text (either case); fails on an odd length or a non-digit.
Result<std::string> FromHex(std::string_view hex);
// Compares in time that does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvane::database
