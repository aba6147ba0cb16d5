// The administrator check and the job-token check.
#pragma once

#include "http/http.h"

namespace orvane::database {
class Connection;
}
namespace orvane::cluster {
class Relay;
}

namespace orvane::api::middleware {

// Continues for administrators; 401 for other users, 500 when the chain set no user.
void VerifyAdmin(http::Context& c);
// Finds the job named by X-Zelvik-Token, X-Zelvik-Job-Token or the "token" query value (the
// first non-empty one) in db, which must outlive the handler: 401 without a token, 404 for one
// that names no job. With a relay (a cluster node), a job of another node is answered by
// relaying the request to that node, and the chain ends here.
http::Handler JobAuth(database::Connection& db, const cluster::Relay* relay = nullptr);
// For the routes that queue the job JobAuth found: continues only while the job's owner is
// enabled and may submit (as read from db now, not when the job was uploaded); otherwise 401
// with the reason in the body, and the job stays as it was.
http::Handler OwnerMaySubmit(database::Connection& db);

}  // namespace orvane::api::middleware
