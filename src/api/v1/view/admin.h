// User and token administration: administrators create, disable, update, list and count users;
// every user changes its own name, e-mail address and password; users (and administrators on
// their behalf) create, list, count and delete access tokens. Each _JSON / _Query pair hands
// its values to one shared operation. The handlers act on the records of db, which must outlive
// them.
#pragma once

#include <chrono>

#include "http/http.h"

namespace orvane::database {
class Connection;
}

namespace orvane::api::view {

http::Handler CreateUser_JSON(database::Connection& db);
http::Handler CreateUser_Query(database::Connection& db);
http::Handler DeleteUser_JSON(database::Connection& db);
http::Handler DeleteUser_Query(database::Connection& db);
http::Handler UpdateUser_JSON(database::Connection& db);
http::Handler UpdateUser_Query(database::Connection& db);
http::Handler ListUsers_JSON(database::Connection& db);
http::Handler ListUsers_Query(database::Connection& db);
http::Handler CountUsers(database::Connection& db);

// A token's secret appears once, in the creation reply; the database keeps only its digest.
// max_expiry (API.AccessTokenMaxExpiry): the longest lifetime, also that of a token created
// without one.
http::Handler CreateToken_JSON(database::Connection& db, std::chrono::nanoseconds max_expiry);
http::Handler CreateToken_Query(database::Connection& db, std::chrono::nanoseconds max_expiry);
http::Handler DeleteToken_JSON(database::Connection& db);
http::Handler DeleteToken_Query(database::Connection& db);
http::Handler CountToken_JSON(database::Connection& db);
http::Handler CountToken_Query(database::Connection& db);
http::Handler ListToken_JSON(database::Connection& db);
http::Handler ListToken_Query(database::Connection& db);

}  // namespace orvane::api::view
