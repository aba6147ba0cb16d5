// Account and status views: who am I, log-out, versions, machine load.
#pragma once

#include <string>

#include "database/models/models.h"
#include "http/http.h"

namespace orvane::api::view {

void UserWhoAmIView(http::Context& c);
// Deletes the caller's session named by the session cookie.
http::Handler Logout(std::string cookie_name);
void BasicVersion(http::Context& c);
void Stats(http::Context& c);

// The who-am-I reply of a user.
std::string whoAmIJSON(const models::User& user);

}  // namespace orvane::api::view
