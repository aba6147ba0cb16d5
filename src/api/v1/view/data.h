// The "data" endpoint: rows of jobs, users or access tokens for the web pages' tables.
#pragma once

#include "http/http.h"

namespace orvane::database {
class Connection;
}

namespace orvane::api::view {

// Reads a table request ({"request", "start", "length", "order", "columns"}) and answers the
// rows in scope: administrators see every job and token, other callers their own; only
// administrators may read users. db must outlive the handler.
http::Handler Data_Query(database::Connection& db);

}  // namespace orvane::api::view
