// Account and status views: who am I, log-out, versions, machine load.
#pragma once

#include <string>
#include <vector>

#include "database/models/models.h"
#include "http/http.h"
#include "taskman/taskman.h"

namespace orvane::cluster {
class Relay;
}

namespace orvane::api::view {

void UserWhoAmIView(http::Context& c);
// Deletes the caller's session named by the session cookie from db, which must outlive the
// handler.
http::Handler Logout(database::Connection& db, std::string cookie_name);
// solver_versions: the installed solvers' versions, as the JSON reply lists them.
http::Handler BasicVersion(std::vector<std::string> solver_versions);
// The machine load that the task manager reports; tm must outlive the handler. On a cluster
// node (relay given) the reply also lists the nodes under "cluster".
http::Handler Stats(taskman::TaskManager& tm, const cluster::Relay* relay = nullptr);

// The who-am-I reply of a user.
std::string whoAmIJSON(const models::User& user);

}  // namespace orvane::api::view
