#include "database/crypto.h"

#include "database/derivation_slots.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <bit>
#include <charconv>
#include <vector>

namespace orvane::database {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes skip the generator and give an empty string. OpenSSL takes the count as an int, so
  // n has to fit in one.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random source failed");
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up index the table correctly: 0xe9 gives 14 and 9, "e9",
  // where a signed char would shift to a negative index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

Result<std::string> FromHex(std::string_view hex) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return Fail("odd length of hexadecimal text");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]);
    int lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hexadecimal digit");
    // For "4f" this is 4 << 4 | 15 = 79; the shift binds tighter than the or.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so the sizes must match first. A
  // difference in length returns early; only the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr std::string_view kScryptName = "scrypt";
constexpr size_t kScryptSaltSize = 16;
constexpr size_t kScryptKeySize = 32;
// Stored salts and keys outside these lengths are damage, not a choice anyone made.
constexpr size_t kScryptMinSalt = 8, kScryptMaxSalt = 64;
constexpr size_t kScryptMinKey = 16, kScryptMaxKey = 64;

// The derived key of the given length.
Result<std::string> Scrypt(std::string_view password, std::string_view salt, const ScryptCost& cost,
                           size_t key_size) {
  auto slot = DerivationSlots::Process().Acquire();
  if (!slot) return Fail(slot.error());
  // The library's own memory check counts the work area and the mixing blocks.
  const std::uint64_t work = 128 * std::uint64_t{cost.r} * (cost.n + 2);
  const std::uint64_t blocks = 128 * std::uint64_t{cost.r} * cost.p;
  std::string key(key_size, '\0');
  static const char kEmpty[] = "";
  if (EVP_PBE_scrypt(password.empty() ? kEmpty : password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), cost.n,
                     cost.r, cost.p, work + blocks, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1) {
    return Fail("scrypt failed");
  }
  return key;
}

// One decimal number of a digest text: digits only, the whole field.
template <class T>
bool ParseField(std::string_view field, T& out) {
  if (field.empty() || field.size() > 20) return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  // from_chars takes no leading space or plus sign, and no minus for an unsigned type. A value too
  // large for T shows in ec, and trailing text leaves end short of the field.
  return ec == std::errc() && end == field.data() + field.size();
}

struct ParsedScrypt {
  ScryptCost cost;
  std::string salt;
  std::string key;
};

Result<ParsedScrypt> ParseScryptDigest(std::string_view text) {
  std::vector<std::string_view> fields;
  // Empty fields are kept, so a trailing '$' makes a seventh field and fails the count below.
  for (size_t start = 0;;) {
    size_t end = text.find('$', start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() != 6 || fields[0] != kScryptName) return Fail("not a scrypt digest text");
  ParsedScrypt out;
  if (!ParseField(fields[1], out.cost.n) || !ParseField(fields[2], out.cost.r) ||
      !ParseField(fields[3], out.cost.p) || !ValidScryptCost(out.cost)) {
    return Fail("bad scrypt cost in digest text");
  }
  auto salt = FromHex(fields[4]);
  auto key = FromHex(fields[5]);
  // The results are tested before they are dereferenced. An empty salt field decodes to zero bytes
  // and fails the minimum.
  if (!salt || !key || salt->size() < kScryptMinSalt || salt->size() > kScryptMaxSalt ||
      key->size() < kScryptMinKey || key->size() > kScryptMaxKey) {
    return Fail("bad salt or key in scrypt digest text");
  }
  out.salt = std::move(*salt);
  out.key = std::move(*key);
  return out;
}

}  // namespace

bool ValidScryptCost(const ScryptCost& cost) {
  constexpr std::uint64_t kMaxMemory = std::uint64_t{256} << 20;
  // n and r are bounded before the product, which therefore stays within 128 * 2^20 * 32 = 2^32
  // and cannot wrap. n = 2^18 with r = 8 is exactly 256 MiB and passes; n = 2^20 with r = 3 needs
  // 384 MiB and fails.
  return cost.n >= 2 && cost.n <= (std::uint64_t{1} << 20) && std::has_single_bit(cost.n) &&
         cost.r >= 1 && cost.r <= 32 && cost.p >= 1 && cost.p <= 16 &&
         128 * cost.n * cost.r <= kMaxMemory;
}

Result<std::string> ScryptDigest(std::string_view password, const ScryptCost& cost) {
  if (!ValidScryptCost(cost)) return Fail("scrypt cost out of bounds");
  auto salt = RandomBytes(kScryptSaltSize);
  if (!salt) return Fail(salt.error());
  auto key = Scrypt(password, *salt, cost, kScryptKeySize);
  if (!key) return Fail(key.error());
  return std::string(kScryptName) + "$" + std::to_string(cost.n) + "$" + std::to_string(cost.r) +
         "$" + std::to_string(cost.p) + "$" + HexLower(*salt) + "$" + HexLower(*key);
}

Result<bool> VerifyScryptDigest(std::string_view password, std::string_view stored) {
  auto parsed = ParseScryptDigest(stored);
  if (!parsed) return Fail(parsed.error());
  // Derives as many bytes as the stored key holds, so keys of other lengths than kScryptKeySize
  // can be checked too. A wrong password is a false value, not an error.
  auto key = Scrypt(password, parsed->salt, parsed->cost, parsed->key.size());
  if (!key) return Fail(key.error());
  return ConstantTimeEqual(*key, parsed->key);
}

}  // namespace orvane::database
