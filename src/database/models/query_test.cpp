/*
 * Runs the table queries against a real database and compares whole replies: counts, error text
 * and each cell. Most tests build users and jobs through the fixture's helpers, overwrite values
 * such as dates and descriptions with plain SQL where the test needs exact ones, then query with a
 * hand-made column list. Tests that expect several rows either sort them or collect them in the
 * requested order, since without a sort key the engine may return rows in any order. The time
 * formatter is tested at the end without a database.
 */
#include "database/models/query.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "database/connection.h"
#include "database/models/job_model.h"
#include "database/models/testing/engines.h"

namespace orvane::models {
namespace {

using nlohmann::json;

// Unwraps a result or throws its error text; GoogleTest reports the exception as a failure and
// ends that test, so callers can use the value directly.
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Each pair is the cell position followed by the display name, in the order the request would list
// them.
std::vector<DataQueryColumn> Cols(std::initializer_list<std::pair<std::int64_t, const char*>> l) {
  std::vector<DataQueryColumn> out;
  for (auto [data, name] : l) out.push_back({data, name});
  return out;
}

class QueryTest : public testing::EngineTest {
 protected:
  // adjust runs after the defaults and before Create, so it can replace the e-mail and its changes
  // are stored. The default e-mail is derived from the name and so differs between users.
  User NewUser(const std::string& name, auto&& adjust) {
    User u;
    u.Username = name;
    u.Email = name + "@example.org";
    adjust(u);
    return Must(u.Create(conn()));
  }
  User NewUser(const std::string& name) {
    return NewUser(name, [](User&) {});
  }

  // A finished job with the given run time.
  Job NewJob(const User& owner, long long runtime_ns) {
    Job j;
    j.Name = "job";
    j.FileName = "p.mps";
    j.ContentType = "application/x-mps";
    j.RemoteAddress = "10.0.0.1";
    j.UserID = owner.ID;
    j = Must(j.Create(conn()));
    j.FileSize = 2048;
    EXPECT_TRUE(j.UpdateFilesize(conn()).has_value());
    // The job is walked through its states one step at a time, each move naming the state it
    // leaves. value_or(false) makes a database error and a refused move fail alike.
    EXPECT_TRUE(MoveJobState(conn(), j.ID, JobStateInitial, JobStateEnqueued).value_or(false));
    EXPECT_TRUE(MoveJobState(conn(), j.ID, JobStateEnqueued, JobStateStarted).value_or(false));
    EXPECT_TRUE(MoveJobState(conn(), j.ID, JobStateStarted, JobStateRunning).value_or(false));
    j.RuntimeNS = runtime_ns;
    // The tests read this text back through the Res column.
    j.Response = "ZVX_RES_OK";
    EXPECT_TRUE(j.UpdateResult(conn()).has_value());
    return j;
  }

  // ASSERT_TRUE leaves only this helper: after a failed statement the test is marked as failed but
  // its body goes on.
  void Exec(const std::string& sql) {
    auto r = conn().Exec(sql, [&](database::Stmt& s) -> Result<void> {
      s.sql << sql;
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
};

// The run time of 2500999 ns must show as 2500, the part below a microsecond being dropped. Bob's
// job would show up as a second row if the owner scope were not applied.
TEST_P(QueryTest, JobCellsArePlacedByData) {
  User alice = NewUser("alice");
  User bob = NewUser("bob");
  Job j = NewJob(alice, 2'500'999);
  NewJob(bob, 1);

  // Cells go where `data` says, whatever the order of the columns in the request; an
  // unrecognised name keeps a null cell.
  struct Case {
    const char* what;
    std::vector<DataQueryColumn> columns;
    // The expected row, written in the order of the reply positions and not of the request.
    json row;
  };
  const Case cases[] = {
      {"in order", Cols({{0, "ID"}, {1, "NoSuchColumn"}, {2, "Duration"}}),
       json::array({j.ID, nullptr, 2500})},
      {"permuted", Cols({{2, "ID"}, {0, "Filesize"}, {1, "Login"}}),
       json::array({2048, "alice", j.ID})},
      {"same column twice", Cols({{1, "Login"}, {0, "Username"}, {2, "Res"}}),
       json::array({"alice", "alice", "ZVX_RES_OK"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataQueryResp r = Must(QueryJob(conn(), alice.ID, "", 0, 0, {}, c.columns));
    EXPECT_EQ(r.RecordsTotal, 1);
    EXPECT_EQ(r.RecordsFiltered, 1);
    EXPECT_EQ(r.Error, "");
    // Comparing the whole list also checks the row count and the row width.
    EXPECT_EQ(r.Data, json::array({c.row}));
  }
}

TEST_P(QueryTest, JobScopeAndTextCells) {
  User alice = NewUser("alice");
  User bob = NewUser("bob");
  Job a = NewJob(alice, 1000);
  Job b = NewJob(bob, 2000);
  // A fixed time with trailing zeros in its fraction: .120000 has to come back as .12.
  Exec("UPDATE jobs SET created_at = '2024-03-05 06:07:08.120000' WHERE id = " +
       std::to_string(a.ID));

  auto cols = Cols({{0, "ID"},
                    {1, "SubmitTime"},
                    {2, "RemoteAddr"},
                    {3, "ContentType"},
                    {4, "Description"},
                    {5, "Msg"},
                    {6, "Trm"}});
  // With user ID 0 the name decides the scope.
  DataQueryResp mine = Must(QueryJob(conn(), 0, "alice", 0, 0, {}, cols));
  EXPECT_EQ(mine.RecordsTotal, 1);
  // Message, termination code and description were never set on this job, and they come back as
  // empty text, not as null.
  EXPECT_EQ(mine.Data, json::array({json::array({a.ID, "2024-03-05T06:07:08.12Z", "10.0.0.1",
                                                 "application/x-mps", "", "", ""})}));

  // ID 0 with an empty name takes every job. Sorting by ID makes the order of the two rows
  // certain.
  DataQueryResp all = Must(QueryJob(conn(), 0, "", 0, 0, {{true, 0}}, Cols({{0, "ID"}})));
  EXPECT_EQ(all.RecordsTotal, 2);
  EXPECT_EQ(all.Data, json::array({json::array({a.ID}), json::array({b.ID})}));
}

TEST_P(QueryTest, SearchFiltersTextColumnsLetterCaseAside) {
  User alice = NewUser("alice");
  User bob = NewUser("bob");
  auto describe = [&](const Job& j, const std::string& text) {
    Exec("UPDATE jobs SET description = '" + text + "' WHERE id = " + std::to_string(j.ID));
  };
  // The three descriptions differ in letter case and in LIKE's special characters, so each search
  // below can be tied to particular jobs.
  Job plan = NewJob(alice, 1), daily = NewJob(alice, 1), odd = NewJob(alice, 1);
  describe(plan, "Weekly PLAN");
  describe(daily, "daily run");
  describe(odd, "100%_done!");
  Job other = NewJob(bob, 1);
  describe(other, "weekly other");

  // The pattern characters of LIKE and its escape character match only themselves.
  struct Case {
    const char* search;
    std::uint64_t owner;
    // total counts the scope and must not change with the search; filtered counts the matches
    // within it.
    std::int64_t total, filtered;
    std::vector<std::uint64_t> ids;
  };
  // Some searches would match if their special character worked as a wildcard: dail_ would find
  // "daily run" and weekly%plan would find "Weekly PLAN". Both must find nothing. A lone % has to
  // find just the one description that contains it, not all three. The text with the quote is
  // bound as a value and so is merely searched for.
  const Case cases[] = {
      {"", alice.ID, 3, 3, {plan.ID, daily.ID, odd.ID}},
      {"weekly", alice.ID, 3, 1, {plan.ID}},
      {"weekly", 0, 4, 2, {plan.ID, other.ID}},
      {"plan", alice.ID, 3, 1, {plan.ID}},
      {"%", alice.ID, 3, 1, {odd.ID}},
      {"dail_", alice.ID, 3, 0, {}},
      {"weekly%plan", alice.ID, 3, 0, {}},
      {"!", alice.ID, 3, 1, {odd.ID}},
      {"0%_d", alice.ID, 3, 1, {odd.ID}},
      {"ALICE", alice.ID, 3, 3, {plan.ID, daily.ID, odd.ID}},  // the owner's name is text too
      {"'; DROP TABLE jobs; --", 0, 4, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    // The display column is only ID, which shows that the search covers text columns the page did
    // not ask for.
    DataQueryResp r =
        Must(QueryJob(conn(), c.owner, "", 0, 0, {{true, 0}}, Cols({{0, "ID"}}), c.search));
    EXPECT_EQ(r.RecordsTotal, c.total);
    EXPECT_EQ(r.RecordsFiltered, c.filtered);
    json ids = json::array();
    for (auto id : c.ids) ids.push_back(json::array({id}));
    EXPECT_EQ(r.Data, ids);
  }

  // Users match by name, e-mail or user name; tokens by owner or description.
  DataQueryResp users = Must(QueryUser(conn(), 0, 0, {}, Cols({{0, "Username"}}), "BOB@"));
  // The @ in the search rules out a match on the user name, so bob is found by e-mail, and in
  // spite of the capitals.
  EXPECT_EQ(users.Data, json::array({json::array({"bob"})}));
  DataQueryResp tokens =
      Must(QueryAccessToken(conn(), 0, "", 0, 0, {}, Cols({{0, "Login"}}), "nobody"));
  EXPECT_EQ(tokens.RecordsFiltered, 0);
  // A search without matches gives an empty list, not null.
  EXPECT_EQ(tokens.Data, json::array());
}

// Both counts are still filled in when no requested name is recognised. The sort entry points at
// position 0, which is in range, so it is ignored and not refused.
TEST_P(QueryTest, OnlyUnrecognisedNamesGiveEmptyQueryResult) {
  User alice = NewUser("alice");
  NewJob(alice, 1);
  NewJob(alice, 2);
  DataQueryResp r = Must(QueryJob(conn(), alice.ID, "", 0, 0, {{true, 0}}, Cols({{0, "Secret"}})));
  EXPECT_EQ(r.RecordsTotal, 2);
  EXPECT_EQ(r.RecordsFiltered, 2);
  EXPECT_EQ(r.Error, "Empty query result");
  EXPECT_TRUE(r.Data.is_null());
  EXPECT_EQ(r.ToJSON(), json::parse(R"({"recordsTotal":2,"recordsFiltered":2,
                                        "error":"Empty query result","data":null})"));

  // The counterpart: a recognised column over an empty scope is a normal reply with an empty list
  // and no error text.
  DataQueryResp none = Must(QueryJob(conn(), NewUser("bob").ID, "", 0, 0, {}, Cols({{0, "ID"}})));
  EXPECT_EQ(none.RecordsTotal, 0);
  EXPECT_EQ(none.Data, json::array());
  EXPECT_EQ(none.ToJSON()["error"], "");
}

// Equal run times make the second sort key visible: jobs 0 and 2 tie at 200 microseconds, 1 and 3
// at 100, and ID decides within each pair.
TEST_P(QueryTest, OrderEntriesSortInRequestOrderAndPagesApply) {
  User alice = NewUser("alice");
  // Run times 200, 100, 200, 100: sorted by Duration descending, then ID ascending.
  std::vector<Job> jobs;
  for (long long rt : {200'000, 100'000, 200'000, 100'000}) jobs.push_back(NewJob(alice, rt));
  auto cols = Cols({{0, "ID"}, {1, "Res"}, {2, "Duration"}});
  // Entries refer to cell positions: 2 is Duration, descending, and 0 is ID, ascending.
  std::vector<DataQueryColumnOrder> order = {{false, 2}, {true, 0}};
  auto ids = [](const DataQueryResp& r) {
    std::vector<std::uint64_t> out;
    for (const auto& row : r.Data) out.push_back(row[0].get<std::uint64_t>());
    return out;
  };
  struct Case {
    std::int64_t start, length;
    std::vector<std::uint64_t> want;
  };
  // Lengths 0 and -1 both mean no limit. Start 1 with length 2 skips job 0 and returns jobs 2 and
  // 1. Start 4 lies just past the last row and gives no rows, while the total stays 4.
  const Case cases[] = {
      {0, 0, {jobs[0].ID, jobs[2].ID, jobs[1].ID, jobs[3].ID}},
      {0, -1, {jobs[0].ID, jobs[2].ID, jobs[1].ID, jobs[3].ID}},
      {1, 2, {jobs[2].ID, jobs[1].ID}},
      {3, 10, {jobs[3].ID}},
      {4, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " length " << c.length);
    DataQueryResp r = Must(QueryJob(conn(), alice.ID, "", c.start, c.length, order, cols));
    EXPECT_EQ(r.RecordsTotal, 4);
    EXPECT_EQ(ids(r), c.want);
  }
  // The reverse priority: ID descending first makes Duration irrelevant.
  DataQueryResp r = Must(QueryJob(conn(), alice.ID, "", 0, 0, {{false, 0}, {true, 2}}, cols));
  EXPECT_EQ(ids(r), (std::vector<std::uint64_t>{jobs[3].ID, jobs[2].ID, jobs[1].ID, jobs[0].ID}));
}

// Valid positions run from 0 to the column count less one, counting unrecognised columns too.
TEST_P(QueryTest, IndicesOutsideTheRequestedColumnsAreRefused) {
  User alice = NewUser("alice");
  NewJob(alice, 1);
  struct Case {
    const char* what;
    std::vector<DataQueryColumn> columns;
    std::vector<DataQueryColumnOrder> order;
    bool refused;
  };
  // In the first case two columns allow positions 0 and 1, so 2 is refused. The last two cases
  // show the limits of the check: an unrecognised name may carry position 7, and a sort entry for
  // an unrecognised column that is in range is simply ignored.
  const Case cases[] = {
      {"data equal to the column count", Cols({{0, "ID"}, {2, "Res"}}), {}, true},
      {"negative data", Cols({{-1, "ID"}}), {}, true},
      {"order column past the end", Cols({{0, "ID"}}), {{true, 1}}, true},
      {"negative order column", Cols({{0, "ID"}}), {{true, -1}}, true},
      {"unrecognised name may carry any data", Cols({{0, "ID"}, {7, "Nope"}}), {}, false},
      {"order naming an unrecognised column", Cols({{0, "ID"}, {1, "Nope"}}), {{true, 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = QueryJob(conn(), alice.ID, "", 0, 0, c.order, c.columns);
    if (c.refused) {
      // Has to be an ASSERT, since error() is read next and needs a failed result.
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrDataQueryIndex)) << r.error().text();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // The one job is still returned, so the ignored entry cost no rows.
      EXPECT_EQ(r->Data.size(), 1u);
    }
  }
}

// The e-mails are chosen so that sorting by them gives bob, alice, carol and <anon>, which is not
// the order of creation.
TEST_P(QueryTest, UserPermissionsCellsAndOrdering) {
  User admin = NewUser("carol", [](User& u) {
    u.Email = "c@example.org";
    u.PermAdmin = true;
    u.PermLogin = true;
    u.Disabled = true;
  });
  User plain = NewUser("alice", [](User& u) { u.Email = "b@example.org"; });
  User all = NewUser("bob", [](User& u) {
    u.Email = "a@example.org";
    u.Name = "Bob";
    u.PermSubmit = u.PermLogin = u.PermAdmin = u.PermUseAccessTokens = true;
    u.PermCreateAccessTokens = u.PermUseAPI = true;
  });
  User internal = NewUser("<anon>", [](User& u) {
    u.Email = "d@example.org";
    u.Internal = true;
    u.PermSubmit = true;
  });

  auto cols = Cols({{0, "Permissions"},
                    {1, "Email"},
                    {2, "Enabled"},
                    {3, "PermAdmin"},
                    {4, "Login"},
                    {5, "Name"}});
  // Sorting by "Permissions" is ignored; the e-mail key after it still sorts.
  DataQueryResp r = Must(QueryUser(conn(), 0, 0, {{true, 0}, {true, 1}}, cols));
  EXPECT_EQ(r.RecordsTotal, 4);
  // Bob's 127 is all seven bits. Alice has no flags, but as an enabled user gets 1. Carol's login
  // and admin flags make 6, without the 1 because she is disabled. The internal user is listed
  // too, with submit (8) plus 1 giving 9.
  EXPECT_EQ(r.Data, json::array({
                        json::array({127, "a@example.org", true, true, "bob", "Bob"}),
                        json::array({1, "b@example.org", true, false, "alice", ""}),
                        json::array({6, "c@example.org", false, true, "carol", ""}),
                        json::array({9, "d@example.org", true, false, "<anon>", ""}),
                    }));

  // Descending by e-mail the order is d, c, b, a; start 1 with length 2 skips d and returns c and
  // b.
  DataQueryResp desc =
      Must(QueryUser(conn(), 1, 2, {{false, 1}}, Cols({{0, "Username"}, {1, "Email"}})));
  EXPECT_EQ(desc.Data, json::array({json::array({"carol", "c@example.org"}),
                                    json::array({"alice", "b@example.org"})}));

  // Each flag column with the value expected for carol, who was given only login and admin;
  // PermAdmin is covered by the rows above.
  const std::pair<const char*, int> flags[] = {{"PermLogin", 1},
                                               {"PermSubmit", 0},
                                               {"PermUseAPI", 0},
                                               {"PermUseAccessTokens", 0},
                                               {"PermCreateAccessTokens", 0}};
  for (auto [name, want] : flags) {
    SCOPED_TRACE(name);
    DataQueryResp one = Must(QueryUser(conn(), 0, 1, {{true, 1}}, Cols({{0, name}, {1, "Email"}})));
    // Stops here if there is no row, as the next line indexes into it.
    ASSERT_EQ(one.Data.size(), 1u);
    EXPECT_EQ(one.Data[0][0], true);  // bob holds every flag
    DataQueryResp carol =
        Must(QueryUser(conn(), 2, 1, {{true, 1}}, Cols({{0, name}, {1, "Email"}})));
    // Sorted by e-mail, carol is at offset 2 and bob at 0. Checking a user with and one without
    // the flag shows that each name reads its own column.
    EXPECT_EQ(carol.Data[0][0], want == 1);
  }
}

TEST_P(QueryTest, TokenCells) {
  User alice = NewUser("alice");
  User bob = NewUser("bob");
  // The mask 8 | 64 is 72 and must come back as 73, as the query adds bit 1. Bob's 2 becomes 3 in
  // the same way.
  AccessToken t = Must(alice.CreateAccessToken(conn(), std::chrono::hours(1), 8 | 64));
  Must(bob.CreateAccessToken(conn(), std::chrono::hours(1), 2));
  Exec(
      "UPDATE access_tokens SET expiry_date = '2030-01-02 03:04:05.000000', "
      "created_at = '2024-01-02 03:04:05.500000', description = 'ci' WHERE id = " +
      std::to_string(t.ID));

  // Expires and Timestamp give the dates as seconds, the two DateStr columns as text. Secret is
  // not a known column, so its cell stays null.
  auto cols = Cols({{0, "ID"},
                    {1, "Username"},
                    {2, "Expires"},
                    {3, "ExpiresDateStr"},
                    {4, "Timestamp"},
                    {5, "CreatedAtDateStr"},
                    {6, "Description"},
                    {7, "Permissions"},
                    {8, "Secret"}});
  DataQueryResp mine = Must(QueryAccessToken(conn(), alice.ID, "", 0, 0, {}, cols));
  EXPECT_EQ(mine.RecordsTotal, 1);
  // The creation time ends in half a second: the number drops it (1704164645), the text keeps it
  // as .5.
  EXPECT_EQ(mine.Data,
            json::array({json::array({t.ID, "alice", 1893553445, "2030-01-02T03:04:05Z", 1704164645,
                                      "2024-01-02T03:04:05.5Z", "ci", 73, nullptr})}));

  DataQueryResp by_name =
      Must(QueryAccessToken(conn(), 0, "bob", 0, 0, {}, Cols({{0, "Permissions"}})));
  EXPECT_EQ(by_name.Data, json::array({json::array({3})}));
  // No scope at all returns both owners' tokens; sorting by Login descending puts bob first.
  DataQueryResp all =
      Must(QueryAccessToken(conn(), 0, "", 0, 0, {{false, 0}}, Cols({{0, "Login"}})));
  EXPECT_EQ(all.Data, json::array({json::array({"bob"}), json::array({"alice"})}));
}

// GoogleTest runs TEST_P bodies only through an instantiated suite; the plain TEST below does not
// depend on an engine.
ORVANE_ENGINE_TEST_SUITE(QueryTest);

TEST(FormatRFC3339Test, DropsTrailingZerosOfTheFraction) {
  using std::chrono::microseconds;
  // Inputs are microseconds since 1970. A fraction of 1 must keep its leading zeros (.000001),
  // 123450 loses only its last zero, and a zero fraction leaves out the point as well.
  const std::pair<long long, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'704'164'645'000'000, "2024-01-02T03:04:05Z"},
      {1'704'164'645'500'000, "2024-01-02T03:04:05.5Z"},
      {1'704'164'645'000'001, "2024-01-02T03:04:05.000001Z"},
      {1'704'164'645'123'450, "2024-01-02T03:04:05.12345Z"},
      // Past the nanosecond clock's end (2262): the expiry of a token of the longest lifetime.
      {10'413'792'000'000'001, "2300-01-01T00:00:00.000001Z"},
  };
  for (auto [micros, want] : cases) {
    EXPECT_EQ(FormatRFC3339(Time(microseconds(micros))), want);
  }
}

}  // namespace
}  // namespace orvane::models
