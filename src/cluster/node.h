// This server as one node of a cluster: its settings checked at start-up, the secret that
// node-to-node requests carry, and the heartbeat thread that keeps its registry row fresh and
// fails the jobs of nodes that went silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/registry.h"
#include "configuration/configuration.h"
#include "http/http.h"
#include "utils/result.h"

namespace orvane::database {
class Connection;
}

namespace orvane::cluster {

// The headers of a relayed request: the shared secret and the sending node's name.
inline constexpr char kSecretHeader[] = "X-Orvane-Node-Secret";
inline constexpr char kRelayedByHeader[] = "X-Orvane-Relayed-By";

struct NodeOptions {
  std::string name;
  std::string url;     // http://host:port, how the other nodes reach this one
  std::string secret;  // never logged
  std::chrono::milliseconds heartbeat_interval{2000};
  std::chrono::milliseconds lost_after{10000};
};

// The cluster settings made ready for use: an http:// AdvertiseURL with host and port, a
// non-empty secret read from SecretFile (a final line break is not part of it), a positive
// heartbeat interval shorter than NodeLostAfter. A clear error naming the setting otherwise.
Result<NodeOptions> NodeOptionsFrom(const configuration::ClusterSettings& settings);

// Middleware for every route: a request that carries either node header must carry the right
// secret (compared in constant time), or it is refused with 403 and logged without the
// secret; with the right one it is marked as relayed (RelayedRequest), so that it is handled
// here and never relayed again.
http::Handler AcceptNodeCalls(std::string secret);
// Whether AcceptNodeCalls found the request to come from another node.
bool RelayedRequest(const http::Context& c);

// Checks that no other live node uses this node's name: a row under the name with a fresh
// heartbeat and another URL means that two processes were given one name, and this one must
// not start. A row with the same URL is this node's own, left by an earlier run.
Result<void> CheckNameFree(database::Connection& db, const NodeOptions& options);

// Beats every heartbeat_interval from a thread of its own until destroyed: writes the node's
// row with the load that `load` reports (name and url are filled in here), then fails the
// active jobs of nodes silent for longer than lost_after. A beat that finds this node's own
// row older than lost_after warns that the other nodes may have failed its jobs.
class Heartbeat {
 public:
  using LoadFn = std::function<NodeBeat()>;
  // The first beat happens before the constructor returns; its failure is logged and the
  // thread tries again at the next interval.
  Heartbeat(database::Connection& db, NodeOptions options, LoadFn load);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  void BeatOnce();

  database::Connection& db_;
  const NodeOptions options_;
  const LoadFn load_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace orvane::cluster
