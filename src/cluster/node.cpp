/*
 * Prepares a server to run as a cluster node and keeps it registered while it runs.
 * NodeOptionsFrom turns the settings into checked NodeOptions, whose URL, without its final slash,
 * CheckNameFree compares with the one in the registry. AcceptNodeCalls and RelayedRequest share a
 * mark on the request context, so the handler must run before the mark is asked for. CheckNameFree
 * belongs before the Heartbeat is built, because the first beat writes this node's URL under the
 * name and would hide another holder.
 */
#include "cluster/node.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "database/crypto.h"
#include "logging/serverlog.h"
#include "utils/deadline.h"

namespace orvane::cluster {

namespace {

constexpr char kRelayedKey[] = "cluster.relayed";

std::chrono::milliseconds Millis(configuration::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Whether url is "http://HOST:PORT" with an optional "/" at the end.
bool ValidHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (rest.find_first_of("/?#@ ") != std::string_view::npos) return false;
  std::string_view port = rest.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "80x"; 99999 parses but is no port.
  return ec == std::errc() && end == port.data() + port.size() && value > 0 && value < 65536;
}

}  // namespace

Result<NodeOptions> NodeOptionsFrom(const configuration::ClusterSettings& settings) {
  NodeOptions out;
  out.name = settings.NodeName;
  out.url = settings.AdvertiseURL;
  if (out.name.size() > 255) return Fail("Cluster.NodeName is longer than 255 bytes");
  if (!ValidHttpUrl(out.url)) {
    return Fail(
        logging::Sprintf("Cluster.AdvertiseURL=%q is not an address the other nodes can reach "
                         "(http://HOST:PORT)",
                         out.url));
  }
  if (!out.url.empty() && out.url.back() == '/') out.url.pop_back();
  if (settings.SecretFile.empty())
    return Fail("Cluster.SecretFile is not set: the nodes need a shared secret");
  std::ifstream in(settings.SecretFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit of text, not of in, so it passes this test and is reported as
  // empty below.
  if (!in)
    return Fail(logging::Sprintf("Cluster.SecretFile=%q cannot be read", settings.SecretFile));
  out.secret = text.str();
  while (!out.secret.empty() && (out.secret.back() == '\n' || out.secret.back() == '\r'))
    out.secret.pop_back();
  if (out.secret.empty())
    return Fail(logging::Sprintf("Cluster.SecretFile=%q is empty", settings.SecretFile));
  out.heartbeat_interval = Millis(settings.HeartbeatInterval);
  out.lost_after = Millis(settings.NodeLostAfter);
  if (out.heartbeat_interval.count() <= 0)
    return Fail("Cluster.HeartbeatInterval must be positive");
  // Equality is refused too: a row grows about one interval old before its next beat, so a healthy
  // node would look lost.
  if (out.lost_after <= out.heartbeat_interval)
    return Fail("Cluster.NodeLostAfter must be longer than Cluster.HeartbeatInterval");
  return out;
}

http::Handler AcceptNodeCalls(std::string secret) {
  return [secret = std::move(secret)](http::Context& c) {
    if (!c.req.HasHeader(kSecretHeader) && !c.req.HasHeader(kRelayedByHeader)) return;
    if (!database::ConstantTimeEqual(c.req.Header(kSecretHeader), secret)) {
      logging::Warningf("Refused a node-to-node request from %s (%s %q): wrong node secret",
                        c.req.RemoteAddr(), kRelayedByHeader, c.req.Header(kRelayedByHeader));
      c.AbortWithStatus(403);
      return;
    }
    c.Set(kRelayedKey, true);
  };
}

bool RelayedRequest(const http::Context& c) { return c.Value(kRelayedKey) != nullptr; }

Result<void> CheckNameFree(database::Connection& db, const NodeOptions& options) {
  auto row = FindNode(db, options.name);
  if (!row) return Fail(row.error());
  // The missing row is tested first, as the other tests dereference it. With lost_after at 10000
  // ms, a holder elsewhere blocks the name at age 9999 and frees it at 10000.
  if (!*row || (*row)->url == options.url || (*row)->age >= options.lost_after) return {};
  return Fail(logging::Sprintf(
      "Cluster.NodeName=%q is in use by the live node at %s (its last heartbeat %d ms ago); "
      "give each node its own name",
      options.name, (*row)->url, (*row)->age.count()));
}

Heartbeat::Heartbeat(database::Connection& db, NodeOptions options, LoadFn load)
    : db_(db), options_(std::move(options)), load_(std::move(load)) {
  BeatOnce();
  thread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (true) {
      // Counted from the end of the last beat: with a 2000 ms interval, beats that take 300 ms
      // start 2300 ms apart.
      const auto next =
          utils::SaturatingAdd(std::chrono::steady_clock::now(), options_.heartbeat_interval);
      // Nothing notifies cv_ but a stop request.
      (void)cv_.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) break;
      lock.unlock();
      BeatOnce();
      lock.lock();
    }
  });
}

Heartbeat::~Heartbeat() {
  // The join lets a beat in progress finish, so db_ and whatever load_ uses must outlive this
  // object. The registry row stays behind and ages.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::BeatOnce() {
  // Read before Beat below, which resets the age. A failed lookup or a missing row just skips the
  // warning.
  auto own = FindNode(db_, options_.name);
  if (own && *own && (*own)->age >= options_.lost_after) {
    logging::Warningf(
        "This node was silent for %d ms (Cluster.NodeLostAfter is %d ms): the other nodes may "
        "have failed its active jobs with %q, and their results are no longer recorded",
        (*own)->age.count(), options_.lost_after.count(), kNodeLostMessage);
  }
  NodeBeat beat = load_ ? load_() : NodeBeat{};
  beat.name = options_.name;
  beat.url = options_.url;
  if (auto r = Beat(db_, beat); !r) logging::Warning("Cluster heartbeat failed: ", r.error());
  // Runs even when the beat above failed; a failed sweep is logged and tried again at the next
  // beat.
  if (auto r = FailJobsOfLostNodes(db_, options_.name, options_.lost_after); !r)
    logging::Warning("Cluster: failing the jobs of silent nodes failed: ", r.error());
}

}  // namespace orvane::cluster
