// Job views of the user API: count, list, inspect, stop, delete and download jobs. An
// administrator sees every job; any other user only its own, and a foreign job answers exactly
// like a missing one (404). Each _JSON / _Query pair hands its values to one shared operation.
// The handlers act on the records of db, which must outlive them.
#pragma once

#include "http/http.h"
#include "taskman/taskman.h"

namespace orvane::database {
class Connection;
}
namespace orvane::cluster {
class Relay;
}

namespace orvane::api::view {

http::Handler JobsCount_JSON(database::Connection& db);
http::Handler JobsCount_Query(database::Connection& db);
http::Handler JobsList_JSON(database::Connection& db);
http::Handler JobsList_Query(database::Connection& db);
http::Handler JobsInfo_JSON(database::Connection& db);
http::Handler JobsInfo_Query(database::Connection& db);
// Stopping, deleting and downloading act through the given task manager, which must outlive
// the handlers. With a relay (a cluster node), a job of another node is stopped, deleted or
// downloaded there, by relaying the request.
http::Handler JobsStop_JSON(database::Connection& db, taskman::TaskManager& tm,
                            const cluster::Relay* relay = nullptr);
http::Handler JobsStop_Query(database::Connection& db, taskman::TaskManager& tm,
                             const cluster::Relay* relay = nullptr);
http::Handler JobsDelete_JSON(database::Connection& db, taskman::TaskManager& tm,
                              const cluster::Relay* relay = nullptr);
http::Handler JobsDelete_Query(database::Connection& db, taskman::TaskManager& tm,
                               const cluster::Relay* relay = nullptr);
// Downloads the submitted problem file; 404 unless enabled (API.EnableGetProblem).
http::Handler JobProblem_JSON(database::Connection& db, const taskman::TaskManager& tm,
                              bool enabled, const cluster::Relay* relay = nullptr);
http::Handler JobProblem_Query(database::Connection& db, const taskman::TaskManager& tm,
                               bool enabled, const cluster::Relay* relay = nullptr);

}  // namespace orvane::api::view
