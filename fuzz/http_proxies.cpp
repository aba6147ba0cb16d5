// Trusted-proxy entries (configuration) and the forwarding headers a request carries. Input
// lines: the proxy entries, an empty line, the peer address, then X-Forwarded-For values; the
// last of those doubles as X-Real-IP.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/proxies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  std::string_view text = Text(data, size);
  std::vector<std::string> lines = Split(text, '\n');
  std::vector<std::string> entries;
  size_t i = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i) entries.push_back(lines[i]);
  ++i;
  http::TrustedProxies proxies = http::TrustedProxies::Parse(entries);
  Check(proxies.size() <= entries.size(), "every range comes from one entry");

  std::string peer = i < lines.size() ? lines[i++] : "127.0.0.1";
  std::vector<std::string> forwarded(
      lines.begin() + static_cast<std::ptrdiff_t>(std::min(i, lines.size())), lines.end());
  std::string real_ip = forwarded.empty() ? "" : forwarded.back();
  proxies.Trusted(peer);
  std::string client = proxies.ClientIP(peer, forwarded, real_ip);
  Check(client == peer || proxies.Trusted(peer), "only a trusted peer names another client");
  Check(client == peer || text.find(client) != std::string_view::npos,
        "the client address is one the request named");
  return 0;
}
