// Table queries for the web pages' interactive tables: which rows of jobs, users or access
// tokens, which columns (by display name), in which order, with each row's cells placed at the
// positions the page asked for.
//
// Column names map to database columns through fixed tables; nothing from the request reaches
// the SQL text except through those tables, and values travel as bound parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/models/models.h"
#include "utils/result.h"

namespace orvane::database {
class Connection;
}

namespace orvane::models {

// A requested column: its display name and the position of its cell in every reply row.
struct DataQueryColumn {
  std::int64_t Data = 0;
  std::string Name;
};

// A sort key: the `Data` value of the column to sort by.
struct DataQueryColumnOrder {
  bool Asc = false;
  std::int64_t Column = 0;
};

// The request body of the "data" endpoint (keys "request", "draw", "start", "length",
// "order", "columns"); binding it from JSON is the handler's business.
struct DataQuery {
  std::string Request;  // "jobs", "my-jobs", "users", "access-tokens", "my-access-tokens"
  nlohmann::json Draw;  // accepted, not used
  std::int64_t Start = 0;
  std::int64_t Length = 0;
  std::vector<DataQueryColumnOrder> Order;
  std::vector<DataQueryColumn> Columns;
  // Only rows whose text columns hold this text, letter case aside; empty: every row.
  std::string Search;
};

inline constexpr std::string_view kEmptyQueryResult = "Empty query result";

struct DataQueryResp {
  std::int64_t RecordsTotal = 0;     // rows in scope
  std::int64_t RecordsFiltered = 0;  // rows in scope that match the search
  std::string Error;                 // empty, or kEmptyQueryResult
  // Null when Error is set; otherwise a list of rows, each a list of exactly as many cells as
  // columns were requested (null, number, text, boolean, or RFC 3339 timestamp text).
  nlohmann::json Data;

  // {"recordsTotal", "recordsFiltered", "error", "data"}.
  nlohmann::json ToJSON() const;
};

// A recognised column's `Data`, or an order entry's `Column`, outside [0, number of columns):
// the request cannot be answered (the handler replies 400).
extern const ErrorKind ErrDataQueryIndex;

// Paging: rows [start, start+length); length <= 0 means every row from start on.
// search: only rows with the text in one of the table's text columns (for jobs: message, codes,
// owner, address, content type and description; users: name, e-mail, user name; tokens: owner
// and description), letter case aside; empty: no filter.
// Scope of QueryJob and QueryAccessToken: the user with userID when not 0, else the user named
// username when not empty, else every row. Database failures are returned as errors.
Result<DataQueryResp> QueryJob(database::Connection& db, std::uint64_t userID,
                               std::string_view username, std::int64_t start, std::int64_t length,
                               const std::vector<DataQueryColumnOrder>& order,
                               const std::vector<DataQueryColumn>& columns,
                               std::string_view search = {});
// Every live user, internal ones included.
Result<DataQueryResp> QueryUser(database::Connection& db, std::int64_t start, std::int64_t length,
                                const std::vector<DataQueryColumnOrder>& order,
                                const std::vector<DataQueryColumn>& columns,
                                std::string_view search = {});
Result<DataQueryResp> QueryAccessToken(database::Connection& db, std::uint64_t userID,
                                       std::string_view username, std::int64_t start,
                                       std::int64_t length,
                                       const std::vector<DataQueryColumnOrder>& order,
                                       const std::vector<DataQueryColumn>& columns,
                                       std::string_view search = {});

// A timestamp as RFC 3339 in UTC ("Z"), with the fraction's trailing zeros dropped.
std::string FormatRFC3339(Time t);

}  // namespace orvane::models
