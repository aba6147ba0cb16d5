// The schema: creating and upgrading the four tables and five views, and the built-in users.
#pragma once

#include <vector>

#include "utils/result.h"

namespace orvane::database {
class Connection;
}

namespace orvane::models {

// Creates the missing tables, adds the columns and indexes that existing tables lack (nothing
// is dropped), then drops and creates the views, so that it can run again on a migrated
// database. Returns the first error met.
Result<void> MigrateModels(database::Connection& conn);

// Fails, naming what is missing, when a table of the schema or one of its columns is missing:
// a database that was never initialised, or one made by an older server and not migrated since,
// on which every request would fail. Reads only.
Result<void> CheckSchema(database::Connection& conn);

// Inserts the built-in users "admin" (no password; log-in and administrator rights) and the
// internal anonymous user "<anon>" (submit right only). Stops at the first failed insert, so a
// database that already holds "admin" gets the unique-constraint error and no change.
Result<void> InitializeUsers(database::Connection& conn);

// The tables' columns in schema order, as MigrateModels creates them.
struct TableColumns {
  const char* table;
  std::vector<const char*> columns;
};
const std::vector<TableColumns>& SchemaTables();

}  // namespace orvane::models
