/*
 * Finds the address a request really came from when proxies stand in between. Parse turns the
 * configured text into ranges, Trusted compares an address with them, and ClientIP believes the
 * forwarding headers only if the direct peer lies in a range. All addresses are held as 16 bytes,
 * IPv4 in its v4-mapped form, so one comparison serves both families.
 */
#include "http/proxies.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "http/urltext.h"

namespace orvane::http {

namespace {

// Accepts a bare address only: a port, a blank or a prefix length makes it fail, so callers trim
// and split first. The copy supplies the NUL that inet_pton needs.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(&out[12], &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool IsV4Mapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

TrustedProxies TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& e : entries) {
    std::string_view text = e;
    size_t slash = text.find('/');
    std::optional<std::array<uint8_t, 16>> addr = ParseIP(text.substr(0, slash));
    if (!addr) break;
    int prefix = 128;
    if (slash != std::string_view::npos) {
      std::string_view bits = text.substr(slash + 1);
      // Three digits at most keep n far from overflow.
      if (bits.empty() || bits.size() > 3) break;
      int n = 0;
      bool ok = true;
      for (char ch : bits) {
        if (ch < '0' || ch > '9') ok = false;
        n = n * 10 + (ch - '0');
      }
      // An IPv4 length skips the 96 fixed bits of the mapped form: "/8" becomes 104. An address
      // written with a colon already counts in 128 bits, mapped or not.
      bool v4 = IsV4Mapped(*addr) && text.substr(0, slash).find(':') == std::string_view::npos;
      if (!ok || n > (v4 ? 32 : 128)) break;
      prefix = v4 ? n + 96 : n;
    }
    out.ranges_.push_back({*addr, prefix});
  }
  return out;
}

bool TrustedProxies::Trusted(std::string_view ip) const {
  std::optional<std::array<uint8_t, 16>> a = ParseIP(ip);
  if (!a) return false;
  for (const Range& r : ranges_) {
    int bits = r.prefix;
    bool match = true;
    // Whole bytes are compared first, then the rest under a mask: 116 bits are 14 bytes and 4
    // bits, mask 0xf0. A prefix of 0 compares nothing and matches every address.
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
      if ((r.addr[i] & mask) != ((*a)[i] & mask)) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

std::string TrustedProxies::ClientIP(const std::string& peer_ip,
                                     const std::vector<std::string>& forwarded_for,
                                     std::string_view real_ip) const {
  if (ranges_.empty() || !Trusted(peer_ip)) return peer_ip;
  std::vector<std::string_view> hops;
  for (const std::string& line : forwarded_for) {
    std::string_view rest = line;
    while (true) {
      size_t comma = rest.find(',');
      hops.push_back(TrimBlanks(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  if (!hops.empty()) {
    // Each proxy appends the peer it saw, so the right end is the most reliable. With P trusted,
    // "A, B, P" gives B, whatever A claims.
    for (size_t i = hops.size(); i-- > 0;) {
      // Text that is no address, an empty entry included, ends the walk: entries to its left are
      // not considered, and X-Real-IP is tried next.
      if (!ParseIP(hops[i])) break;
      if (i == 0 || !Trusted(hops[i])) return std::string(hops[i]);
    }
  }
  real_ip = TrimBlanks(real_ip);
  if (!real_ip.empty() && ParseIP(real_ip)) return std::string(real_ip);
  return peer_ip;
}

}  // namespace orvane::http
