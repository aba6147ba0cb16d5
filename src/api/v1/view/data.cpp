#include "api/v1/view/data.h"

#include "api/context.h"
#include "api/v1/view/params.h"
#include "database/models/query.h"
#include "logging/serverlog.h"
#include "utils/text.h"

namespace orvane::api::view {

namespace {

using json = nlohmann::json;

// Reads an integer member into out; false for a member of another type.
bool IntMember(const json& object, std::string_view name, std::int64_t& out) {
  const json* v = MemberFold(object, name);
  if (v == nullptr) return true;
  if (!v->is_number_integer()) return false;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
  out = v->get<std::int64_t>();
  return true;
}

bool UnsignedInt(const json& object, std::string_view name, std::int64_t& out) {
  return IntMember(object, name, out) && out >= 0;
}

// More columns (or sort keys) than any table has, many times over: refused before they reach
// the database, whose statements have limits of their own.
constexpr size_t kMaxColumns = 256;

// The DataQuery body; false when a member has the wrong type or there are too many columns.
bool ParseDataQuery(const json& body, models::DataQuery& q) {
  if (const json* r = MemberFold(body, "request")) {
    if (!r->is_string()) return false;
    q.Request = r->get<std::string>();
  }
  // The table widget sends {"value": text, "regex": false}; a bare text is taken as well.
  if (const json* search = MemberFold(body, "search")) {
    const json* text = search->is_object() ? MemberFold(*search, "value") : search;
    if (text != nullptr && !text->is_null()) {
      if (!text->is_string()) return false;
      // Compared with stored text, which is valid UTF-8: a broken search text is repaired.
      q.Search = utils::FixUTF8String(text->get<std::string>());
    }
  }
  if (!UnsignedInt(body, "start", q.Start) || !UnsignedInt(body, "length", q.Length)) {
    return false;
  }
  if (const json* order = MemberFold(body, "order")) {
    if (!order->is_array() || order->size() > kMaxColumns) return false;
    for (const json& o : *order) {
      if (!o.is_object()) return false;
      models::DataQueryColumnOrder entry;
      if (const json* asc = MemberFold(o, "asc")) {
        if (!asc->is_boolean()) return false;
        entry.Asc = asc->get<bool>();
      }
      if (!IntMember(o, "column", entry.Column)) return false;
      q.Order.push_back(entry);
    }
  }
  if (const json* columns = MemberFold(body, "columns")) {
    if (!columns->is_array() || columns->size() > kMaxColumns) return false;
    for (const json& col : *columns) {
      if (!col.is_object()) return false;
      models::DataQueryColumn entry;
      if (!UnsignedInt(col, "data", entry.Data)) return false;
      if (const json* name = MemberFold(col, "name")) {
        if (!name->is_string()) return false;
        entry.Name = name->get<std::string>();
      }
      q.Columns.push_back(std::move(entry));
    }
  }
  return true;
}

}  // namespace

http::Handler Data_Query(database::Connection& db) {
  return [&db](http::Context& c) {
    const models::User* user = userFromContext(c);
    if (user == nullptr) {
      c.AbortWithStatus(401);
      return;
    }
    std::optional<json> body = ReadJSONBody(c);
    if (!body) return;
    models::DataQuery q;
    if (!ParseDataQuery(*body, q)) {
      c.AbortWithStatus(400);
      return;
    }
    // Non-administrators are always held to their own rows.
    const std::uint64_t own = user->ID;
    const std::uint64_t scope = user->PermAdmin ? 0 : own;
    Result<models::DataQueryResp> resp = models::DataQueryResp{};
    if (q.Request == "jobs") {
      resp = models::QueryJob(db, scope, "", q.Start, q.Length, q.Order, q.Columns, q.Search);
    } else if (q.Request == "my-jobs") {
      resp = models::QueryJob(db, own, "", q.Start, q.Length, q.Order, q.Columns, q.Search);
    } else if (q.Request == "users") {
      if (!user->PermAdmin) {
        c.AbortWithStatus(401);
        return;
      }
      resp = models::QueryUser(db, q.Start, q.Length, q.Order, q.Columns, q.Search);
    } else if (q.Request == "access-tokens") {
      resp =
          models::QueryAccessToken(db, scope, "", q.Start, q.Length, q.Order, q.Columns, q.Search);
    } else if (q.Request == "my-access-tokens") {
      resp = models::QueryAccessToken(db, own, "", q.Start, q.Length, q.Order, q.Columns, q.Search);
    } else {
      c.AbortWithStatus(400);
      return;
    }
    if (!resp) {
      if (resp.error().Is(models::ErrDataQueryIndex)) {
        c.AbortWithStatus(400);
        return;
      }
      logging::Warningf("Query failed: %s", resp.error());
      c.AbortWithStatus(500);
      return;
    }
    ReplyJSON(c, 200, resp->ToJSON());
  };
}

}  // namespace orvane::api::view
