#include "database/models/job_model.h"

#include <limits>
#include <optional>
#include <string_view>

#include "database/connection.h"
#include "database/models/models.h"
#include "utils/text.h"

namespace orvane::models {

// Create returns this for a bad file name or content type; texts such as the name and description
// are repaired instead.
const ErrorKind ErrJobCreateInvalidUTF8{"A string field has invalid UTF8 in Job"};

namespace {

using database::Stmt;
using soci::i_null;
using soci::indicator;
using soci::into;
using soci::use;

// The columns a Job is read from, in the order readJob binds them.
constexpr std::string_view kJobColumns =
    "id, created_at, updated_at, code, name, description, remote_address, content_type, "
    "file_name, file_size, zelvik_ver, state, runtime_ns, response, termination_code, message, "
    "user_id, node";

// Receives one row of kJobColumns; text columns that may hold NULL have indicators.
struct JobRow {
  long long id = 0, file_size = 0, runtime_ns = 0, user_id = 0;
  int state = 0;
  std::string created_at, updated_at, code, name, description, remote_address, content_type,
      file_name, zelvik_ver, response, termination_code, message, node;
  // They start as i_null, so a column that was never fetched reads as absent.
  indicator ind_zelvik_ver = i_null, ind_response = i_null, ind_termination_code = i_null,
            ind_message = i_null, ind_runtime_ns = i_null, ind_description = i_null,
            ind_node = i_null;

  // Pairs members with columns by position, so a column added to kJobColumns needs its into() at
  // the same place here. SOCI keeps references to the members: the row must stay where it is until
  // the fetch is done. A NULL in a column bound without an indicator makes SOCI throw.
  template <class Prep>
  void Bind(Prep& prep) {
    prep, into(id), into(created_at), into(updated_at), into(code), into(name),
        into(description, ind_description), into(remote_address), into(content_type),
        into(file_name), into(file_size), into(zelvik_ver, ind_zelvik_ver), into(state),
        into(runtime_ns, ind_runtime_ns), into(response, ind_response),
        into(termination_code, ind_termination_code), into(message, ind_message), into(user_id),
        into(node, ind_node);
  }

  // Call it after a successful fetch. A time or code that does not parse fails the whole
  // conversion, while NULL becomes an empty text or a runtime of 0. DeletedAt is not filled in, as
  // kJobColumns does not select it.
  Result<Job> ToJob() const {
    Job job;
    job.ID = static_cast<std::uint64_t>(id);
    auto created = database::TimeFromDb(created_at);
    if (!created) return Fail(created.error());
    auto updated = database::TimeFromDb(updated_at);
    if (!updated) return Fail(updated.error());
    job.CreatedAt = *created;
    job.UpdatedAt = *updated;
    if (auto r = job.Code.Scan(code); !r) return Fail(r.error());
    job.Name = name;
    job.Description = ind_description == i_null ? "" : description;
    job.RemoteAddress = remote_address;
    job.ContentType = content_type;
    job.FileName = file_name;
    job.FileSize = file_size;
    job.ZelvikVer = ind_zelvik_ver == i_null ? "" : zelvik_ver;
    job.State = static_cast<JobState>(state);
    job.RuntimeNS = ind_runtime_ns == i_null ? 0 : runtime_ns;
    job.Response = ind_response == i_null ? "" : response;
    job.TerminationCode = ind_termination_code == i_null ? "" : termination_code;
    job.Message = ind_message == i_null ? "" : message;
    job.UserID = static_cast<std::uint64_t>(user_id);
    job.Node = ind_node == i_null ? "" : node;
    return job;
  }
};

std::string OrEmpty(const std::string& s, indicator ind) { return ind == i_null ? "" : s; }

// Ids are unsigned in the models and signed in the statements. The conversion keeps the bits: 2^64
// - 1 is bound as -1, and the cast back on reading restores it.
long long AsDb(std::uint64_t v) { return static_cast<long long>(v); }

// Owner selection over `job_infos`: by id, else by name, else every row. The returned clause
// starts with " WHERE" when it selects anything; its parameter is ":owner".
std::string OwnerClause(const User& user) {
  if (user.ID != 0) return " WHERE user_id = :owner";
  if (!user.Username.empty()) return " WHERE username = :owner";
  return "";
}

// Takes the same branches as OwnerClause, so ":owner" is bound exactly when the clause names it,
// and nothing is bound for a user with neither id nor name. The id comes in by reference because
// use() keeps a reference until the statement runs; a value converted in here would be gone by
// then.
template <class Prep>
void BindOwner(Prep& prep, const User& user, const long long& id) {
  if (user.ID != 0) {
    prep, use(id, "owner");
  } else if (!user.Username.empty()) {
    prep, use(user.Username, "owner");
  }
}

}  // namespace

// Works on a copy and returns it with the database id filled in; the object it is called on stays
// as it was. Any code, state or times the caller had set are replaced.
Result<Job> Job::Create(database::Connection& db) const {
  Job job = *this;
  auto code = database::UUID::NewRandom();
  if (!code) return Fail(code.error());
  job.Code = *code;
  job.State = JobStateInitial;
  job.Name = utils::FixUTF8String(job.Name);
  // The file name and content type are refused rather than repaired, so they are stored exactly as
  // given or not at all.
  if (!utils::ValidUTF8(job.FileName)) {
    return Fail(ErrJobCreateInvalidUTF8, ErrJobCreateInvalidUTF8.name);
  }
  job.Description = utils::FixUTF8String(job.Description);
  job.RemoteAddress = utils::FixUTF8String(job.RemoteAddress);
  if (!utils::ValidUTF8(job.ContentType)) {
    return Fail(ErrJobCreateInvalidUTF8, ErrJobCreateInvalidUTF8.name);
  }
  job.Response = utils::FixUTF8String(job.Response);
  job.TerminationCode = utils::FixUTF8String(job.TerminationCode);
  job.Message = utils::FixUTF8String(job.Message);
  job.ZelvikVer = utils::FixUTF8String(job.ZelvikVer);
  // Both times come from one clock reading, which is why the single text `created` can be bound to
  // both columns below.
  job.CreatedAt = job.UpdatedAt = database::Now();
  job.DeletedAt.reset();

  // RETURNING hands back the new key from the insert itself, with no second query.
  static const std::string sql =
      "INSERT INTO jobs (created_at, updated_at, code, name, description, remote_address, "
      "content_type, file_name, file_size, zelvik_ver, state, runtime_ns, response, "
      "termination_code, message, user_id, node) VALUES (:created_at, :updated_at, :code, "
      ":name, :description, :remote_address, :content_type, :file_name, :file_size, "
      ":zelvik_ver, :state, :runtime_ns, :response, :termination_code, :message, :user_id, "
      ":node) RETURNING id";
  std::string created = database::TimeToDb(job.CreatedAt);
  std::string code_text = job.Code.String();
  long long file_size = job.FileSize, runtime_ns = job.RuntimeNS, user_id = AsDb(job.UserID);
  int state = job.State;
  // A new record stands for a submission whose upload is still to come; the size update that
  // completes the submission (or the removal of a failed one) waits for the disk and makes this
  // record durable with it.
  auto id = db.Exec(database::Durability::kRelaxed, sql, [&](Stmt& s) -> Result<long long> {
    // Receives the RETURNING column. If Run yields false the insert counts as failed, so this
    // initial 0 is not passed on as an id.
    long long id = 0;
    database::Sql q(s);
    q.Use(created, "created_at").Use(created, "updated_at").Use(code_text, "code");
    q.Use(job.Name, "name").Use(job.Description, "description");
    q.Use(job.RemoteAddress, "remote_address").Use(job.ContentType, "content_type");
    q.Use(job.FileName, "file_name").Use(file_size, "file_size").Use(job.ZelvikVer, "zelvik_ver");
    q.Use(state, "state").Use(runtime_ns, "runtime_ns").Use(job.Response, "response");
    q.Use(job.TerminationCode, "termination_code").Use(job.Message, "message");
    q.Use(user_id, "user_id").Use(job.Node, "node").Into(id);
    if (!q.Run(sql)) return Fail("insert returned no id");
    s.rows = 1;
    return id;
  });
  if (!id) return Fail(id.error());
  job.ID = static_cast<std::uint64_t>(*id);
  return job;
}

namespace {

// Records the run's outcome on the job and moves it from `from` to `to` in one conditional
// update; the number of rows changed (1, or 0 when the job was not live in `from`). The states'
// parameter names are part of the statement's text, which the statement log shows.
Result<long long> RecordOutcome(database::Connection& db, const Job& job, const char* to_name,
                                JobState to, const char* from_name, JobState from) {
  // With the names "completed" and "running" the text reads "SET state = :completed, ... AND state
  // = :running AND deleted_at IS NULL". The names are pasted into the statement, so they must be
  // fixed words, different from each other and from the other parameters here; the state values
  // themselves are bound.
  const std::string sql =
      std::string("UPDATE jobs SET state = :") + to_name +
      ", runtime_ns = :runtime_ns, response = :response, "
      "termination_code = :termination_code, message = :message, updated_at = :now "
      "WHERE id = :id AND state = :" +
      from_name + " AND deleted_at IS NULL";
  // The job is const, so the repaired texts live in locals. Repairing instead of refusing lets an
  // outcome be recorded even when the run's response holds invalid UTF-8.
  std::string response = utils::FixUTF8String(job.Response);
  std::string termination = utils::FixUTF8String(job.TerminationCode);
  std::string message = utils::FixUTF8String(job.Message);
  std::string now = database::TimeToDb(database::Now());
  long long runtime_ns = job.RuntimeNS, id = AsDb(job.ID);
  int to_state = to, from_state = from;
  return db.Exec(sql, [&](Stmt& s) -> Result<long long> {
    database::Sql q(s);
    q.Use(to_state, to_name).Use(runtime_ns, "runtime_ns").Use(response, "response");
    q.Use(termination, "termination_code").Use(message, "message").Use(now, "now");
    q.Use(id, "id").Use(from_state, from_name);
    q.Run(sql);
    s.rows = q.Affected();
    return s.rows;
  });
}

}  // namespace

// Only a live job in the running state is completed. Matching no row still counts as success, so
// the return value does not tell whether the job had already left that state; UpdateFailure does
// report it. The State member of this object is not changed.
Result<void> Job::UpdateResult(database::Connection& db) const {
  auto rows = RecordOutcome(db, *this, "completed", JobStateCompleted, "running", JobStateRunning);
  if (!rows) return Fail(rows.error());
  return {};
}

Result<bool> Job::UpdateResultFrom(database::Connection& db, JobState from) const {
  auto rows = RecordOutcome(db, *this, "completed", JobStateCompleted, "from", from);
  if (!rows) return Fail(rows.error());
  return *rows == 1;
}

// The caller names the state it believes the job is in. If two callers both try to fail a job from
// running, the first changes the row, and the second no longer finds it in that state and gets
// false.
Result<bool> Job::UpdateFailure(database::Connection& db, JobState from) const {
  auto rows = RecordOutcome(db, *this, "failed", JobStateFailed, "from", from);
  if (!rows) return Fail(rows.error());
  return *rows == 1;
}

Result<void> Job::UpdateFilesize(database::Connection& db) const {
  // The size is written only while the job is still in its initial state. A size other than 0 also
  // takes the job out of what FindUnfinishedUploads selects.
  static const std::string sql =
      "UPDATE jobs SET file_size = :file_size, updated_at = :now "
      "WHERE id = :id AND state = :initial AND deleted_at IS NULL";
  std::string now = database::TimeToDb(database::Now());
  long long file_size = FileSize, id = AsDb(ID);
  int initial = JobStateInitial;
  return db.Exec(sql, [&](Stmt& s) -> Result<void> {
    database::Sql q(s);
    q.Use(file_size, "file_size").Use(now, "now").Use(id, "id").Use(initial, "initial");
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

Result<void> Job::Delete(database::Connection& db) const {
  if (ID == 0) return Fail("Instance must contain the job ID");
  // The row stays in the table with its deletion time. A second call matches nothing, so the first
  // time is kept and the call still succeeds; updated_at is left alone.
  static const std::string sql =
      "UPDATE jobs SET deleted_at = :now WHERE id = :id AND deleted_at IS NULL";
  std::string now = database::TimeToDb(database::Now());
  long long id = AsDb(ID);
  return db.Exec(sql, [&](Stmt& s) -> Result<void> {
    database::Sql q(s);
    q.Use(now, "now").Use(id, "id");
    q.Run(sql);
    s.rows = q.Affected();
    return {};
  });
}

// Compares and sets the state in one statement, so no other writer can slip in between check and
// change. True means this call made the move; false means the job does not exist, is deleted or
// was not in `from`. A caller that competes for a job should go on only after true.
Result<bool> MoveJobState(database::Connection& db, std::uint64_t id, JobState from, JobState to) {
  static const std::string sql =
      "UPDATE jobs SET state = :to, updated_at = :now "
      "WHERE id = :id AND state = :from AND deleted_at IS NULL";
  std::string now = database::TimeToDb(database::Now());
  long long job_id = AsDb(id);
  int from_state = from, to_state = to;
  // Queue states last moments, and start-up fails every job it finds in one: a power loss
  // may take such a move back without harm. Moves into any other state wait for the disk.
  const bool transient = to == JobStateEnqueued || to == JobStateStarted || to == JobStateRunning;
  const auto durability = transient ? database::Durability::kRelaxed : database::Durability::kFull;
  return db.Exec(durability, sql, [&](Stmt& s) -> Result<bool> {
    database::Sql q(s);
    q.Use(to_state, "to").Use(now, "now").Use(job_id, "id").Use(from_state, "from");
    q.Run(sql);
    s.rows = q.Affected();
    return s.rows == 1;
  });
}

// Combines the conditions whose bits are set; the lowest id wins if several jobs match, and with
// no bits set that is the first live job. A set bit counts even when its value is 0 or empty.
Result<Job> FindJob(database::Connection& db, const JobQueryAttributes& attributes) {
  const std::uint32_t bits = attributes.AttrBits;
  std::string where;
  // Each term brings its own " AND " because the statement already opens with the deleted_at
  // condition. The ID and State bits together give "WHERE deleted_at IS NULL AND id = :id AND
  // state = :state ORDER BY id LIMIT 1".
  auto add = [&](std::string_view term) {
    where += " AND ";
    where += term;
  };
  if (bits & JobQueryAttrID) add("id = :id");
  if (bits & JobQueryAttrCode) add("code = :code");
  if (bits & JobQueryAttrState) add("state = :state");
  if (bits & JobQueryAttrNode) add("node = :node");
  // `jobs` has no user-name column: the name is resolved through the owner join of job_infos.
  if (bits & JobQueryAttrUsername) {
    // A user name takes precedence: when both owner bits are set, the user id is neither put in
    // the text nor bound.
    add("id IN (SELECT id FROM job_infos WHERE username = :username)");
  } else if (bits & JobQueryAttrUserID) {
    add("user_id = :user_id");
  }
  const std::string sql = "SELECT " + std::string(kJobColumns) +
                          " FROM jobs WHERE deleted_at IS NULL" + where + " ORDER BY id LIMIT 1";
  // Named locals rather than temporaries, because SOCI's use() keeps a reference and reads the
  // value when the statement executes.
  long long id = AsDb(attributes.ID), user_id = AsDb(attributes.UserID);
  std::string code = attributes.Code.String();
  int state = attributes.State;
  return db.Exec(sql, [&](Stmt& s) -> Result<Job> {
    JobRow row;
    auto prep = (s.sql.prepare << sql);
    // These tests repeat the ones that built the text. A condition added above needs its binding
    // here under the same test, or the parameters no longer match the statement.
    if (bits & JobQueryAttrID) prep, use(id, "id");
    if (bits & JobQueryAttrCode) prep, use(code, "code");
    if (bits & JobQueryAttrState) prep, use(state, "state");
    if (bits & JobQueryAttrNode) prep, use(attributes.Node, "node");
    if (bits & JobQueryAttrUsername) {
      prep, use(attributes.Username, "username");
    } else if (bits & JobQueryAttrUserID) {
      prep, use(user_id, "user_id");
    }
    row.Bind(prep);
    soci::statement st = prep;
    // Passing true also fetches the first row, so got_data() answers at once and the members of
    // `row` are already filled.
    st.execute(true);
    if (!st.got_data()) return Fail(database::RecordNotFound());
    s.rows = 1;
    return row.ToJob();
  });
}

Result<Job> FindJobByToken(database::Connection& db, std::string_view token) {
  auto code = database::UUID::Parse(token);
  // A token that is not a valid code gives the same error as a code no job has, so callers handle
  // one "not found" case.
  if (!code) return Fail(database::RecordNotFound());
  JobQueryAttributes query;
  query.Code = *code;
  query.AttrBits = JobQueryAttrCode;
  return FindJob(db, query);
}

Result<CompletedJob> FindJobResult(database::Connection& db, const JobQueryAttributes& attributes) {
  const std::uint32_t bits = attributes.AttrBits;
  std::string term;
  // Unlike FindJob, this uses a single condition: the first bit set in the order id, code, state
  // decides, and the rest are ignored. If none of the three is set, the call fails before it
  // reaches the database.
  if (bits & JobQueryAttrID) {
    term = "id = :v";
  } else if (bits & JobQueryAttrCode) {
    term = "code = :v";
  } else if (bits & JobQueryAttrState) {
    term = "state = :v";
  } else {
    return Fail("Function call expected with parameters");
  }
  const std::string sql =
      "SELECT username, id, code, response, termination_code, message, runtime_ns, state "
      "FROM completed_jobs WHERE " +
      term + " ORDER BY id LIMIT 1";
  long long id = AsDb(attributes.ID);
  std::string code = attributes.Code.String();
  int state = attributes.State;
  return db.Exec(sql, [&](Stmt& s) -> Result<CompletedJob> {
    std::string username, code_text, response, termination, message;
    // These columns may be NULL and are turned into empty texts or 0 below. The id, code and state
    // are bound without indicators and must hold values.
    indicator ind_username = i_null, ind_response = i_null, ind_termination = i_null,
              ind_message = i_null, ind_runtime = i_null;
    long long job_id = 0, runtime_ns = 0;
    int job_state = 0;
    auto prep = (s.sql.prepare << sql);
    if (bits & JobQueryAttrID) {
      prep, use(id, "v");
    } else if (bits & JobQueryAttrCode) {
      prep, use(code, "v");
    } else {
      // Only the state bit can lead here, as the chain that chose `term` has returned for anything
      // else. The three cases share the parameter name "v", so the variable bound must follow the
      // same order as that chain.
      prep, use(state, "v");
    }
    prep, into(username, ind_username), into(job_id), into(code_text), into(response, ind_response),
        into(termination, ind_termination), into(message, ind_message),
        into(runtime_ns, ind_runtime), into(job_state);
    soci::statement st = prep;
    st.execute(true);
    if (!st.got_data()) return Fail(database::RecordNotFound());
    s.rows = 1;
    CompletedJob out;
    out.ID = static_cast<std::uint64_t>(job_id);
    out.Username = OrEmpty(username, ind_username);
    out.Response = OrEmpty(response, ind_response);
    out.TerminationCode = OrEmpty(termination, ind_termination);
    out.Message = OrEmpty(message, ind_message);
    out.RuntimeNS = ind_runtime == i_null ? 0 : runtime_ns;
    out.State = static_cast<JobState>(job_state);
    if (auto r = out.Code.Scan(code_text); !r) return Fail(r.error());
    return out;
  });
}

Result<std::int64_t> JobCount(database::Connection& db) {
  static const std::string sql = "SELECT COUNT(*) FROM job_infos";
  return db.Exec(sql, [&](Stmt& s) -> Result<std::int64_t> {
    long long n = 0;
    // A one-off SOCI statement runs at the end of this expression, so n is set by the next line.
    // COUNT(*) yields one row even for an empty table, which is why there is no check for missing
    // data.
    s.sql << sql, into(n);
    s.rows = 1;
    return n;
  });
}

Result<std::int64_t> User::JobCount(database::Connection& db) const {
  const User& user = *this;
  // A user with an id gets " WHERE user_id = :owner"; one with neither id nor name counts every
  // row, the same as the free JobCount.
  const std::string sql = "SELECT COUNT(*) FROM job_infos" + OwnerClause(user);
  long long owner_id = AsDb(user.ID);
  return db.Exec(sql, [&](Stmt& s) -> Result<std::int64_t> {
    long long n = 0;
    auto prep = (s.sql.prepare << sql, into(n));
    BindOwner(prep, user, owner_id);
    soci::statement st = prep;
    st.execute(true);
    s.rows = 1;
    return n;
  });
}

Result<std::vector<JobInfo>> User::JobList(database::Connection& db,
                                           const JobListQueryAttribute& attributes) const {
  const User& user = *this;
  std::string order;
  const char* direction = attributes.OrderAscending ? " ASC" : " DESC";
  // The caller's OrderBy is only compared, never pasted into the SQL. The id, sorted in the same
  // direction, breaks ties, so jobs with equal runtimes or times keep a fixed order from one page
  // to the next. Any other value adds no ORDER BY and leaves the order to the database.
  if (attributes.OrderBy == "Duration") {
    order = std::string(" ORDER BY runtime_ns") + direction + ", id" + direction;
  } else if (attributes.OrderBy == "SubmitTime") {
    order = std::string(" ORDER BY created_at") + direction + ", id" + direction;
  }
  // Every engine takes LIMIT with OFFSET; "no limit" is the largest count.
  long long limit = attributes.Count > 0 ? attributes.Count : std::numeric_limits<long long>::max();
  // First counts rows to skip: First = 20 with Count = 10 returns the 21st to the 30th row. Zero
  // or less starts at the beginning.
  long long offset = attributes.First > 0 ? attributes.First : 0;
  const std::string sql =
      "SELECT id, user_id, code, username, response, termination_code, message, runtime_ns, "
      "state FROM job_infos" +
      OwnerClause(user) + order + " LIMIT :limit OFFSET :offset";
  long long owner_id = AsDb(user.ID);
  return db.Exec(sql, [&](Stmt& s) -> Result<std::vector<JobInfo>> {
    long long id = 0, user_id = 0, runtime_ns = 0;
    int state = 0;
    std::string code, username, response, termination, message;
    indicator ind_username = i_null, ind_response = i_null, ind_termination = i_null,
              ind_message = i_null, ind_runtime = i_null;
    auto prep =
        (s.sql.prepare << sql, into(id), into(user_id), into(code), into(username, ind_username),
         into(response, ind_response), into(termination, ind_termination),
         into(message, ind_message), into(runtime_ns, ind_runtime), into(state));
    BindOwner(prep, user, owner_id);
    prep, use(limit, "limit"), use(offset, "offset");
    soci::statement st = prep;
    // Fetches nothing yet. Each fetch() in the loop overwrites the same bound variables, so a row
    // has to be copied into its JobInfo before the next one.
    st.execute();
    std::vector<JobInfo> out;
    while (st.fetch()) {
      JobInfo info;
      info.ID = static_cast<std::uint64_t>(id);
      info.UserID = static_cast<std::uint64_t>(user_id);
      // One code that does not parse fails the whole call; no partial list is returned.
      if (auto r = info.Code.Scan(code); !r) return Fail(r.error());
      info.Username = OrEmpty(username, ind_username);
      info.Response = OrEmpty(response, ind_response);
      info.TerminationCode = OrEmpty(termination, ind_termination);
      info.Message = OrEmpty(message, ind_message);
      info.RuntimeNS = ind_runtime == i_null ? 0 : runtime_ns;
      info.Status = static_cast<JobState>(state);
      out.push_back(std::move(info));
    }
    s.rows = static_cast<long long>(out.size());
    return out;
  });
}

Result<std::vector<InactiveJob>> FindInactiveJobs(database::Connection& db, std::int64_t n,
                                                  std::string_view node) {
  // Asking for nothing is answered without a query. It also keeps a negative LIMIT from reaching
  // the database, which some engines read as no limit.
  if (n <= 0) return std::vector<InactiveJob>{};
  const std::string sql =
      std::string("SELECT id, updated_at FROM jobs WHERE deleted_at IS NULL ") +
      (node.empty() ? "" : "AND node = :node ") +
      "AND state IN (:initial, :completed, :failed) ORDER BY updated_at ASC, id ASC LIMIT :n";
  long long limit = n;
  int initial = JobStateInitial, completed = JobStateCompleted, failed = JobStateFailed;
  std::string node_name(node);
  return db.Exec(sql, [&](Stmt& s) -> Result<std::vector<InactiveJob>> {
    long long id = 0;
    std::string updated;
    auto prep = (s.sql.prepare << sql);
    // Has to agree with the node test that shaped the text, so that ":node" is bound only when it
    // appears there.
    if (!node_name.empty()) prep, use(node_name, "node");
    prep, use(initial, "initial"), use(completed, "completed"), use(failed, "failed"),
        use(limit, "n"), into(id), into(updated);
    soci::statement st = prep;
    st.execute();
    std::vector<InactiveJob> out;
    while (st.fetch()) {
      auto when = database::TimeFromDb(updated);
      if (!when) return Fail(when.error());
      out.push_back({static_cast<std::uint64_t>(id), *when});
    }
    s.rows = static_cast<long long>(out.size());
    return out;
  });
}

Result<std::vector<std::uint64_t>> FindUnfinishedUploads(database::Connection& db,
                                                         std::string_view node) {
  // A job still in its initial state with size 0 has not had its size recorded by UpdateFilesize.
  // An upload in progress looks the same as an abandoned one here, so the caller has to know that
  // none is running before it treats the results as leftovers. There is no limit on the number of
  // ids returned.
  const std::string sql =
      std::string("SELECT id FROM jobs WHERE deleted_at IS NULL AND state = :initial ") +
      (node.empty() ? "" : "AND node = :node ") + "AND file_size = 0 ORDER BY id";
  int initial = JobStateInitial;
  std::string node_name(node);
  return db.Exec(sql, [&](Stmt& s) -> Result<std::vector<std::uint64_t>> {
    long long id = 0;
    auto prep = (s.sql.prepare << sql, use(initial, "initial"));
    // The output is bound after the optional node parameter; named inputs and positional outputs
    // are matched separately, so their order relative to each other does not matter.
    if (!node_name.empty()) prep, use(node_name, "node");
    prep, into(id);
    soci::statement st = prep;
    st.execute();
    std::vector<std::uint64_t> out;
    while (st.fetch()) out.push_back(static_cast<std::uint64_t>(id));
    s.rows = static_cast<long long>(out.size());
    return out;
  });
}

}  // namespace orvane::models
