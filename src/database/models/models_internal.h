// Pieces shared by the persistence sources of this directory; not for other components.
#pragma once

#include "database/models/models.h"
#include "utils/result.h"

namespace orvane::database {
class Connection;
}

namespace orvane::models::detail {

// Inserts the user as it stands: Password and Salt are stored unchanged (no digest, no salt).
Result<User> InsertUser(database::Connection& conn, const User& user);

}  // namespace orvane::models::detail
