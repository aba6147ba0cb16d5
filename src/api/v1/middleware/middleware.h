// The administrator check and the job-token check.
#pragma once

#include "http/http.h"

namespace orvane::database {
class Connection;
}

namespace orvane::api::middleware {

// Continues for administrators; 401 for other users, 500 when the chain set no user.
void VerifyAdmin(http::Context& c);
// Finds the job named by X-Zelvik-Token, X-Zelvik-Job-Token or the "token" query value (the
// first non-empty one) in db, which must outlive the handler: 401 without a token, 404 for one
// that names no job.
http::Handler JobAuth(database::Connection& db);

}  // namespace orvane::api::middleware
