// The cluster's node registry in the shared database: each node's heartbeat row, the listing
// that the stats route and the relay read, and the sweep that fails the active jobs of a node
// that stopped beating.
//
// Beat times are taken from the database server's clock, never from a node's, so that nodes
// whose clocks disagree still agree on who is silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace orvane::database {
class Connection;
}

namespace orvane::cluster {

// The job failure message of a lost node's jobs.
inline constexpr char kNodeLostMessage[] = "Node lost";

// What a heartbeat records.
struct NodeBeat {
  std::string name;
  std::string url;
  std::int64_t running = 0;
  std::int64_t queued = 0;
  std::int64_t workers = 0;
};

// A node's row as seen now.
struct NodeInfo {
  std::string name;
  std::string url;
  std::chrono::milliseconds age{0};  // since its last beat, by the database's clock
  std::int64_t running = 0;
  std::int64_t queued = 0;
  std::int64_t workers = 0;
};

// Writes the node's row (inserting it on the first beat) with the database's time now.
Result<void> Beat(database::Connection& db, const NodeBeat& beat);

// Every node row, by name.
Result<std::vector<NodeInfo>> ListNodes(database::Connection& db);

// The row of the node called name, or nullopt when there is none.
Result<std::optional<NodeInfo>> FindNode(database::Connection& db, std::string_view name);

// Fails every enqueued, started or running job of every node other than `self` whose last
// beat is older than lost_after, with ZVX_RES_ERR_SERVER_STOPPED and kNodeLostMessage. Each
// job moves in one conditional statement that also checks the node's silence, so that two
// sweeping nodes never both fail a job, and a node that beats again in between keeps its jobs.
// Returns how many jobs this call failed.
Result<std::int64_t> FailJobsOfLostNodes(database::Connection& db, std::string_view self,
                                         std::chrono::milliseconds lost_after);

}  // namespace orvane::cluster
