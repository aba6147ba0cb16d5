/*
 * Turns a table request into up to three SQL statements and a JSON reply. Each public query picks
 * a fixed column table and a Source holding the scope, then hands both to RunQuery. RunQuery
 * checks the indices and builds the select list and sort keys before it touches the database, then
 * counts the scope, counts the matches if there is a search, and reads one page of rows. The
 * select list, the bound slots and the cell maker must agree on one order: that of the recognised
 * columns, each with its database columns in turn. SOCI binds by reference, so bound values have
 * to outlive their statement.
 */
#include "database/models/query.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>

#include "database/connection.h"

namespace orvane::models {

const ErrorKind ErrDataQueryIndex{"column index out of range"};

namespace {

using database::Stmt;

// How a cell is made from its database column(s).
enum class Cell {
  // The cell kind also decides whether the slot is read as text or as a number (IsTextual) and
  // whether a search looks at the column: kText alone is searched.
  kInt,               // the integer as stored
  kText,              // the text as stored
  kBool,              // 0/1 column as a JSON boolean
  kEnabled,           // `disabled` negated
  kMicros,            // nanoseconds as whole microseconds
  kTimestamp,         // RFC 3339 text
  kUnixSeconds,       // seconds since 1970
  kUserPermissions,   // seven flag columns folded into a PermissionMask
  kTokenPermissions,  // the stored mask with bit 1 added
};

// Sorting and searching look only at db[0], so db must not be empty. A cell made from several
// columns has no single sort key and is marked not sortable.
struct ColumnDef {
  std::string_view name;
  std::vector<const char*> db;  // selected in this order
  Cell cell;
  bool sortable = true;
};

// Column names as the pages send them, mapped to database columns.
const std::vector<ColumnDef>& JobColumns() {
  // Login and Username read the same database column, so a page may ask for either or both;
  // MakeSearch drops the repeat.
  static const std::vector<ColumnDef> defs = {
      {"ID", {"id"}, Cell::kInt},
      {"Msg", {"message"}, Cell::kText},
      {"Res", {"response"}, Cell::kText},
      {"Trm", {"termination_code"}, Cell::kText},
      {"Login", {"username"}, Cell::kText},
      {"Username", {"username"}, Cell::kText},
      {"Duration", {"runtime_ns"}, Cell::kMicros},
      {"Filesize", {"file_size"}, Cell::kInt},
      {"RemoteAddr", {"remote_address"}, Cell::kText},
      {"SubmitTime", {"created_at"}, Cell::kTimestamp},
      {"ContentType", {"content_type"}, Cell::kText},
      {"Description", {"description"}, Cell::kText},
  };
  return defs;
}

// The order of the seven columns matches UserPermissionMask below.
const std::vector<ColumnDef>& UserColumns() {
  // MakeCell reads the Permissions slots by index, so its seven columns must keep this order, with
  // disabled last.
  static const std::vector<ColumnDef> defs = {
      {"Name", {"name"}, Cell::kText},
      {"Email", {"email"}, Cell::kText},
      {"Login", {"username"}, Cell::kText},
      {"Username", {"username"}, Cell::kText},
      {"Enabled", {"disabled"}, Cell::kEnabled},
      {"PermAdmin", {"perm_admin"}, Cell::kBool},
      {"PermLogin", {"perm_login"}, Cell::kBool},
      {"PermSubmit", {"perm_submit"}, Cell::kBool},
      {"PermUseAPI", {"perm_use_api"}, Cell::kBool},
      {"PermUseAccessTokens", {"perm_use_access_tokens"}, Cell::kBool},
      {"PermCreateAccessTokens", {"perm_create_access_tokens"}, Cell::kBool},
      {"Permissions",
       {"perm_submit", "perm_login", "perm_admin", "perm_use_access_tokens",
        "perm_create_access_tokens", "perm_use_api", "disabled"},
       Cell::kUserPermissions,
       false},
  };
  return defs;
}

// One stored date can feed two cells: expiry_date gives Expires as a number and ExpiresDateStr as
// text.
const std::vector<ColumnDef>& TokenColumns() {
  static const std::vector<ColumnDef> defs = {
      {"ID", {"id"}, Cell::kInt},
      {"Login", {"username"}, Cell::kText},
      {"Username", {"username"}, Cell::kText},
      {"Expires", {"expiry_date"}, Cell::kUnixSeconds},
      {"ExpiresDateStr", {"expiry_date"}, Cell::kTimestamp},
      {"Timestamp", {"created_at"}, Cell::kUnixSeconds},
      {"CreatedAtDateStr", {"created_at"}, Cell::kTimestamp},
      {"Description", {"description"}, Cell::kText},
      {"Permissions", {"permissions"}, Cell::kTokenPermissions},
  };
  return defs;
}

// Dates are fetched as text because MakeCell parses them itself with TimeFromDb. The answer must
// match the Slot member that MakeCell reads for the kind, or the cell would show an unfilled
// value.
bool IsTextual(Cell c) {
  return c == Cell::kText || c == Cell::kTimestamp || c == Cell::kUnixSeconds;
}

// One selected database column's value in the current row.
struct Slot {
  long long num = 0;
  std::string text;
  soci::indicator ind = soci::i_null;
};

// A recognised requested column: where its cell goes and which slots feed it.
struct Placed {
  // Points into one of the static column tables, which live until the program ends.
  const ColumnDef* def;
  std::size_t position;
  std::size_t first_slot;
};

// The table of a query and the scope condition over it.
struct Source {
  std::string table;
  std::string where;  // a condition, or empty
  std::optional<long long> owner_id;
  std::optional<std::string> owner_name;

  // "table", "table WHERE where", with the extra condition joined on when it is not empty.
  std::string FromWhere(const std::string& extra = "") const {
    // The extra condition is joined with a bare AND, so one that contains OR must bring its own
    // parentheses, as MakeSearch's does. Without them, rows outside the scope would match too.
    std::string conditions = where;
    if (!extra.empty()) conditions += (conditions.empty() ? "" : " AND ") + extra;
    return conditions.empty() ? table : table + " WHERE " + conditions;
  }
};

// A search: rows whose text columns hold the text, letter case aside. The pattern is bound
// once per column (:search0, :search1 ...), as not every engine reuses one named parameter.
struct Search {
  std::string condition;  // "(LOWER(a) LIKE :search0 ESCAPE '!' OR ...)", empty for none
  std::string pattern;
  std::size_t columns = 0;
};

// Builds one LIKE per distinct text column, joined by OR. The users table gives name, email and
// username, hence :search0 to :search2. An empty text leaves the condition empty, which callers
// take as "no search".
Search MakeSearch(const std::vector<ColumnDef>& defs, std::string_view text) {
  Search s;
  if (text.empty()) return s;
  std::vector<std::string_view> seen;
  for (const auto& d : defs) {
    if (d.cell != Cell::kText || std::find(seen.begin(), seen.end(), d.db[0]) != seen.end()) {
      continue;
    }
    seen.push_back(d.db[0]);
    s.condition += s.columns == 0 ? "(" : " OR ";
    s.condition += "LOWER(" + std::string(d.db[0]) + ") LIKE :search" + std::to_string(s.columns) +
                   " ESCAPE '!'";
    ++s.columns;
  }
  if (s.columns == 0) return s;
  s.condition += ")";
  // '!' escapes the pattern characters: a backslash means something else to each engine.
  s.pattern = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '!') s.pattern += '!';
    // The cast matters because tolower is undefined for negative char values. Lowering goes byte
    // by byte to meet LOWER() on the column side; the text 0%_D becomes the pattern %0!%!_d%.
    s.pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  s.pattern += "%";
  return s;
}

// Binds the same pattern under every numbered name. The list is filled completely before the first
// bind, so no later push_back moves a string already passed to soci::use. Pattern and names belong
// to the caller and must stay alive until the statement has run.
template <class Prep>
void BindSearch(Prep& prep, const Search& search, std::vector<std::string>& names) {
  names.clear();
  for (std::size_t i = 0; i < search.columns; ++i) names.push_back("search" + std::to_string(i));
  for (const std::string& name : names) prep, soci::use(search.pattern, name);
}

// A non-zero user_id wins over the username, and with neither the scope is the whole view. Both
// conditions use the placeholder :owner, and exactly the matching optional is set, which BindOwner
// relies on.
Source Scoped(const char* view, std::uint64_t user_id, std::string_view username) {
  Source s{view, "", std::nullopt, std::nullopt};
  if (user_id != 0) {
    s.where = "user_id = :owner";
    s.owner_id = static_cast<long long>(user_id);
  } else if (!username.empty()) {
    s.where = "username = :owner";
    s.owner_name = std::string(username);
  }
  return s;
}

// Binds :owner only when the scope has one; a statement without that placeholder gets nothing
// bound. The reference goes into src, which must outlive the statement.
template <class Prep>
void BindOwner(Prep& prep, const Source& src) {
  if (src.owner_id) {
    prep, soci::use(*src.owner_id, "owner");
  } else if (src.owner_name) {
    prep, soci::use(*src.owner_name, "owner");
  }
}

// Expects slots to point at the column's first slot, with as many slots behind it as def.db has
// entries: seven for the user permissions, otherwise one.
nlohmann::json MakeCell(const ColumnDef& def, const Slot* slots) {
  const Slot& s = slots[0];
  // Comes before the null test below because a null flag here counts as not set and must not blank
  // the whole cell.
  if (def.cell == Cell::kUserPermissions) {
    // perm_submit, perm_login, perm_admin, perm_use_access_tokens, perm_create_access_tokens,
    // perm_use_api, disabled
    static constexpr PermissionMask kBits[6] = {PermissionCanSubmit,
                                                PermissionCanLogIn,
                                                PermissionAdmin,
                                                PermissionCanUseAccessTokens,
                                                PermissionCanCreateAccessTokens,
                                                PermissionCanUseAPI};
    PermissionMask mask = 0;
    for (int i = 0; i < 6; ++i) {
      if (slots[i].ind != soci::i_null && slots[i].num != 0) mask |= kBits[i];
    }
    // The last slot works the other way round: this bit is set when the user is not disabled, a
    // null included. A disabled user with login and admin gets 6, an enabled one 7.
    if (slots[6].ind == soci::i_null || slots[6].num == 0) mask |= PermissionValidDEPRECATED;
    return mask;
  }
  if (s.ind == soci::i_null) return nullptr;
  switch (def.cell) {
    case Cell::kInt:
      return s.num;
    case Cell::kText:
      return s.text;
    case Cell::kBool:
      return s.num != 0;
    case Cell::kEnabled:
      return s.num == 0;
    case Cell::kMicros:
      // Integer division drops the rest: 2500999 ns gives 2500.
      return s.num / 1000;
    case Cell::kTokenPermissions:
      return s.num | PermissionValidDEPRECATED;
    case Cell::kTimestamp:
    case Cell::kUnixSeconds: {
      auto t = database::TimeFromDb(s.text);
      // Text that does not parse as a time gives a null cell, not a failed query.
      if (!t) return nullptr;
      if (def.cell == Cell::kTimestamp) return FormatRFC3339(*t);
      // Rounds down to the whole second, so 03:04:05.5 counts as 03:04:05.
      return std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
    }
    case Cell::kUserPermissions:
      break;
  }
  return nullptr;
}

// The procedure all three queries share: count the scope, select the recognised columns in the
// requested order and place each value at its column's `data` position.
Result<DataQueryResp> RunQuery(database::Connection& db, const std::vector<ColumnDef>& defs,
                               const Source& src, std::int64_t start, std::int64_t length,
                               const std::vector<DataQueryColumnOrder>& order,
                               const std::vector<DataQueryColumn>& columns,
                               std::string_view search_text) {
  const auto n = static_cast<std::int64_t>(columns.size());
  auto in_range = [n](std::int64_t i) { return i >= 0 && i < n; };

  std::vector<Placed> placed;
  std::string select;
  std::size_t slot_count = 0;
  // A column takes as many slots as it has database columns: Permissions followed by Email gives
  // first slots 0 and 7, and eight slots in all. A name requested twice is selected twice, with
  // its own slots.
  for (const auto& col : columns) {
    const ColumnDef* def = nullptr;
    for (const auto& d : defs) {
      if (d.name == col.Name) {
        def = &d;
        break;
      }
    }
    // Skipped before the range check, so an unrecognised name may carry any Data value. It still
    // counts towards n, the row width.
    if (def == nullptr) continue;
    if (!in_range(col.Data)) {
      return Fail(ErrDataQueryIndex,
                  logging::Sprintf("column %q: data %v is not below %v", col.Name, col.Data, n));
    }
    placed.push_back({def, static_cast<std::size_t>(col.Data), slot_count});
    for (const char* c : def->db) {
      select += select.empty() ? "" : ", ";
      select += c;
    }
    slot_count += def->db.size();
  }
  std::string order_by;
  for (const auto& o : order) {
    // The range is checked for every order entry, even one whose column turns out to be
    // unrecognised or not sortable; such an entry then adds no sort key.
    if (!in_range(o.Column)) {
      return Fail(ErrDataQueryIndex,
                  logging::Sprintf("order column %v is not below %v", o.Column, n));
    }
    for (const auto& p : placed) {
      if (static_cast<std::int64_t>(p.position) != o.Column) continue;
      if (p.def->sortable) {
        order_by += order_by.empty() ? " ORDER BY " : ", ";
        // Sorts on the stored value, not on the finished cell: Duration sorts by nanoseconds
        // although it shows microseconds. Earlier entries take priority. With no key left there is
        // no ORDER BY, and the row order is up to the engine.
        order_by += p.def->db[0];
        order_by += o.Asc ? " ASC" : " DESC";
      }
      break;
    }
  }

  const Search search = MakeSearch(defs, search_text);
  const std::string filtered_from = src.FromWhere(search.condition);
  std::vector<std::string> search_names;  // alive while a statement binds them
  // searched must be true exactly when from contains the search condition, or placeholders and
  // bound values would not match.
  auto count = [&](const std::string& from, bool searched) {
    const std::string count_sql = "SELECT COUNT(*) FROM " + from;
    return db.Exec(count_sql, [&](Stmt& s) -> Result<std::int64_t> {
      long long count = 0;
      auto prep = (s.sql.prepare << count_sql, soci::into(count));
      BindOwner(prep, src);
      if (searched) BindSearch(prep, search, search_names);
      soci::statement st = prep;
      // With true, execute also fetches the single result row into count.
      st.execute(true);
      s.rows = 1;
      return count;
    });
  };
  auto total = count(src.FromWhere(), false);
  if (!total) return Fail(total.error());

  DataQueryResp resp;
  resp.RecordsTotal = resp.RecordsFiltered = *total;
  // Without a search both counts are the same, so the second statement is saved.
  if (!search.condition.empty()) {
    auto matching = count(filtered_from, true);
    if (!matching) return Fail(matching.error());
    resp.RecordsFiltered = *matching;
  }
  // Checked after the counts, so that a request with no recognised column still reports them, and
  // before the select, whose column list would be empty.
  if (placed.empty()) {
    resp.Error = kEmptyQueryResult;
    resp.Data = nullptr;
    return resp;
  }

  // Every engine takes LIMIT with OFFSET; "no limit" is the largest count.
  long long limit = length > 0 ? length : std::numeric_limits<long long>::max();
  long long offset = start > 0 ? start : 0;
  const std::string sql =
      "SELECT " + select + " FROM " + filtered_from + order_by + " LIMIT :limit OFFSET :offset";
  auto rows = db.Exec(sql, [&](Stmt& s) -> Result<nlohmann::json> {
    std::vector<Slot> slots(slot_count);  // not resized after binding: SOCI keeps addresses
    auto prep = (s.sql.prepare << sql);
    // Runs through all slots in the order in which the select list was built, as SOCI matches the
    // into elements to the result columns by position.
    std::size_t i = 0;
    for (const auto& p : placed) {
      for (std::size_t k = 0; k < p.def->db.size(); ++k, ++i) {
        if (IsTextual(p.def->cell)) {
          prep, soci::into(slots[i].text, slots[i].ind);
        } else {
          prep, soci::into(slots[i].num, slots[i].ind);
        }
      }
    }
    BindOwner(prep, src);
    BindSearch(prep, search, search_names);
    prep, soci::use(limit, "limit"), soci::use(offset, "offset");
    soci::statement st = prep;
    st.execute();
    nlohmann::json out = nlohmann::json::array();
    // Each fetch overwrites the same slots, so the cells are made before the next one.
    while (st.fetch()) {
      nlohmann::json row = nlohmann::json::array();
      // The row starts as n nulls, so positions no recognised column claims stay null. If two
      // columns name the same position, the later one in the request wins.
      for (std::int64_t c = 0; c < n; ++c) row.push_back(nullptr);
      for (const auto& p : placed) row[p.position] = MakeCell(*p.def, &slots[p.first_slot]);
      out.push_back(std::move(row));
    }
    s.rows = static_cast<long long>(out.size());
    // With no matching rows this is an empty list, which a page can tell from the null Data sent
    // with kEmptyQueryResult.
    return out;
  });
  if (!rows) return Fail(rows.error());
  resp.Data = std::move(*rows);
  return resp;
}

}  // namespace

// nlohmann::json turns a braced list of pairs that each start with a string into an object, not an
// array.
nlohmann::json DataQueryResp::ToJSON() const {
  return {{"recordsTotal", RecordsTotal},
          {"recordsFiltered", RecordsFiltered},
          {"error", Error},
          {"data", Data}};
}

Result<DataQueryResp> QueryJob(database::Connection& db, std::uint64_t userID,
                               std::string_view username, std::int64_t start, std::int64_t length,
                               const std::vector<DataQueryColumnOrder>& order,
                               const std::vector<DataQueryColumn>& columns,
                               std::string_view search) {
  return RunQuery(db, JobColumns(), Scoped("job_infos", userID, username), start, length, order,
                  columns, search);
}

Result<DataQueryResp> QueryUser(database::Connection& db, std::int64_t start, std::int64_t length,
                                const std::vector<DataQueryColumnOrder>& order,
                                const std::vector<DataQueryColumn>& columns,
                                std::string_view search) {
  // Soft-deleted users are left out of both counts and the rows. The condition has no :owner, so
  // both owner fields stay empty.
  return RunQuery(db, UserColumns(), Source{"users", "deleted_at IS NULL", {}, {}}, start, length,
                  order, columns, search);
}

Result<DataQueryResp> QueryAccessToken(database::Connection& db, std::uint64_t userID,
                                       std::string_view username, std::int64_t start,
                                       std::int64_t length,
                                       const std::vector<DataQueryColumnOrder>& order,
                                       const std::vector<DataQueryColumn>& columns,
                                       std::string_view search) {
  return RunQuery(db, TokenColumns(), Scoped("access_token_infos", userID, username), start, length,
                  order, columns, search);
}

std::string FormatRFC3339(Time t) {
  // Rounding down, not towards zero, keeps the fraction from going negative before 1970: one
  // microsecond before the epoch is 23:59:59 plus 999999.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long long micros = (t - secs).count();
  // Not through to_time_t: the clock counts nanoseconds and ends in 2262, before a far expiry
  // date does.
  const auto tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  // gmtime_r fills the caller's tm, so concurrent calls share no buffer.
  gmtime_r(&tt, &tm);
  char buf[48];
  int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(len));
  if (micros != 0) {
    // Padding to six digits keeps the leading zeros: 450 becomes .000450 and then .00045. As
    // micros is not zero here, the trimming loop meets a non-zero digit before it reaches the
    // point.
    std::snprintf(buf, sizeof buf, ".%06lld", micros);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

}  // namespace orvane::models
