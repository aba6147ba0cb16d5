// User and token administration: administrators create, disable, update, list and count users;
// every user changes its own name, e-mail address and password; users (and administrators on
// their behalf) create, list, count and delete access tokens. Each _JSON / _Query pair hands
// its values to one shared operation.
#pragma once

#include <chrono>

#include "http/http.h"

namespace orvane::api::view {

void CreateUser_JSON(http::Context& c);
void CreateUser_Query(http::Context& c);
void DeleteUser_JSON(http::Context& c);
void DeleteUser_Query(http::Context& c);
void UpdateUser_JSON(http::Context& c);
void UpdateUser_Query(http::Context& c);
void ListUsers_JSON(http::Context& c);
void ListUsers_Query(http::Context& c);
void CountUsers(http::Context& c);

// A token's secret appears once, in the creation reply; the database keeps only its digest.
// max_expiry (API.AccessTokenMaxExpiry): the longest lifetime, also that of a token created
// without one.
http::Handler CreateToken_JSON(std::chrono::nanoseconds max_expiry);
http::Handler CreateToken_Query(std::chrono::nanoseconds max_expiry);
void DeleteToken_JSON(http::Context& c);
void DeleteToken_Query(http::Context& c);
void CountToken_JSON(http::Context& c);
void CountToken_Query(http::Context& c);
void ListToken_JSON(http::Context& c);
void ListToken_Query(http::Context& c);

}  // namespace orvane::api::view
