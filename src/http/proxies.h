// Trusted proxies: which peers may name the client address in forwarding headers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::http {

class TrustedProxies {
 public:
  // Entries are addresses ("10.1.2.3", "::1") or ranges ("10.0.0.0/8", "fd00::/8"). The list
  // ends at the first entry that is neither: the entries before it count, the rest not.
  static TrustedProxies Parse(const std::vector<std::string>& entries);

  bool Trusted(std::string_view ip) const;
  // The client address of a request from peer_ip: the peer itself unless it is trusted and
  // names another address. X-Forwarded-For is read from its right end, skipping trusted hops
  // (all of them trusted: its leftmost entry); otherwise X-Real-IP. Values that are not
  // addresses are passed over.
  std::string ClientIP(const std::string& peer_ip, const std::vector<std::string>& forwarded_for,
                       std::string_view real_ip) const;
  size_t size() const { return ranges_.size(); }

 private:
  struct Range {
    std::array<uint8_t, 16> addr;  // IPv4 as v4-mapped IPv6
    int prefix;                    // bits, counted in the 128-bit form
  };
  std::vector<Range> ranges_;
};

}  // namespace orvane::http
