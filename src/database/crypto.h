// Random bytes and digests for identifiers, salts and secrets (OpenSSL underneath).
#pragma once

#include <cstddef>
#include <cstdint>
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

// The cost of a scrypt password digest, named as in the scrypt paper. The default takes 32 MiB
// and about a tenth of a second of one core per digest.
struct ScryptCost {
  std::uint64_t n = std::uint64_t{1} << 15;  // a power of two
  std::uint32_t r = 8;
  std::uint32_t p = 1;

  friend bool operator==(const ScryptCost&, const ScryptCost&) = default;
};
// Whether digests of this cost are made and checked: n a power of two from 2 to 2^20, r from 1
// to 32, p from 1 to 16 and at most 256 MiB of memory (128 * n * r bytes). The bounds keep a
// damaged or planted stored text from costing more than a real digest could.
bool ValidScryptCost(const ScryptCost& cost);

// Both derivations below hold a slot of DerivationSlots::Process() while they run, and fail
// with ErrDerivationBusy when none comes free in time.
// A password digest with a fresh 16-byte salt in its stored text form,
// "scrypt$<n>$<r>$<p>$<salt hex>$<key hex>" (a 32-byte key).
Result<std::string> ScryptDigest(std::string_view password, const ScryptCost& cost);
// Whether the password gives the stored text (compared in constant time); an error for a text
// that is not such a digest (damaged, or a cost out of bounds).
Result<bool> VerifyScryptDigest(std::string_view password, std::string_view stored);

}  // namespace orvane::database
