/*
 * Turns requests about jobs into database lookups, task manager calls and replies. Each handler
 * reads its values from a JSON body or the query string, stops if that fails, and passes them to
 * one shared function that takes the caller from the context. Count and list narrow their rows by
 * the user they query with, while the others find a single job and check that the caller may touch
 * it. Stop, delete and download then offer that job to the relay, and act through the local task
 * manager when the relay does not take it. The handlers keep no state between requests; they hold
 * references and pointers to objects owned elsewhere.
 */
#include "api/v1/view/jobs.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "api/context.h"
#include "api/v1/view/params.h"
#include "cluster/relay.h"
#include "database/models/job_model.h"
#include "logging/serverlog.h"
#include "utils/fd.h"

namespace orvane::api::view {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Whose jobs a count or list covers: everyone's for an administrator who names no owner,
// otherwise the caller's own (the owner's value is not used beyond being empty).
models::User JobScope(const models::User& user, const std::string& owner) {
  // The blank user stands for all owners, so the same JobCount and JobList calls serve both
  // scopes.
  if (user.PermAdmin && owner.empty()) return models::User{};
  return user;
}

void jobsCount(http::Context& c, database::Connection& db, const std::string& owner) {
  const models::User& user = RequireUser(c);
  Result<std::int64_t> n = JobScope(user, owner).JobCount(db);
  if (!n) {
    c.AbortWithStatus(500);
    return;
  }
  ReplyCount(c, *n);
}

struct JobListParams {
  std::string Owner;
  std::int64_t First = 0;
  std::int64_t Count = 0;
  std::string OrderBy;
  bool OrderAscending = false;
};

// The paging values and the sort key go to JobList as they came. A failed query still sends an
// empty JSON array as its body, under status 500.
void jobsList(http::Context& c, database::Connection& db, const JobListParams& p) {
  const models::User* user = userFromContext(c);
  if (user == nullptr) {
    c.AbortWithStatus(500);
    return;
  }
  models::JobListQueryAttribute attributes;
  attributes.First = p.First;
  attributes.Count = p.Count;
  attributes.OrderBy = p.OrderBy;
  attributes.OrderAscending = p.OrderAscending;
  auto jobs = JobScope(*user, p.Owner).JobList(db, attributes);
  if (!jobs) {
    http::JSONText(c, 500, "[]");
    return;
  }
  // Made an array explicitly: with no jobs the reply is [] and not null, which a
  // default-constructed JSON value would give.
  ordered_json list = ordered_json::array();
  for (const models::JobInfo& j : *jobs) {
    // The ordered type keeps the members in the order written here. Status goes out as the number
    // of the enum, whereas the info reply gives a word from StateWord.
    list.push_back(ordered_json{{"ID", j.ID},
                                {"UserID", j.UserID},
                                {"Code", j.Code.String()},
                                {"Username", j.Username},
                                {"Response", j.Response},
                                {"TerminationCode", j.TerminationCode},
                                {"Message", j.Message},
                                {"RuntimeNS", j.RuntimeNS},
                                {"Status", static_cast<int>(j.Status)}});
  }
  ReplyJSON(c, 200, list);
}

const char* StateWord(models::JobState s) {
  switch (s) {
    case models::JobStateInitial:
      return "Submitted";
    case models::JobStateStarted:
      return "Started";
    case models::JobStateRunning:
      return "Running";
    case models::JobStateCompleted:
      return "Completed";
    case models::JobStateFailed:
      return "Failed";
    // A state without a word of its own gives an empty string, so the info reply still has its
    // Status member.
    default:
      return "";
  }
}

// Formats seconds since the Unix epoch as UTC, whatever the server's time zone: 86399 gives
// "1970-01-01 23:59:59". The 19 characters and their terminator fit the buffer. gmtime_r fills the
// local tm, so requests on several threads do not share a static one.
std::string SubmitTimeText(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Looks up the owner's name by the job's UserID. If that lookup fails, the reply is still sent,
// with an empty Ownerid. Submitaddr, Message and Expired are constants, not values read from the
// job.
ordered_json JobInfoReply(database::Connection& db, const models::Job& job) {
  models::UserQueryAttributes owner_query;
  owner_query.ID = job.UserID;
  auto owner = models::FindUser(db, owner_query);
  const std::int64_t submitted =
      std::chrono::duration_cast<std::chrono::seconds>(job.CreatedAt.time_since_epoch()).count();
  return {{"ID", job.ID},
          {"Ownerid", owner ? owner->Username : std::string()},
          {"Taskid", job.Code.String()},
          {"Desc", job.Description},
          {"Submitaddr", ""},
          {"Status", StateWord(job.State)},
          {"Submittime", SubmitTimeText(submitted)},
          {"SubmittimeNano", submitted},
          {"Starttime", submitted},
          {"Duration", job.RuntimeNS},
          {"ResCode", job.Response},
          {"TrmCode", job.TerminationCode},
          {"Message", ""},
          {"Expired", false},
          {"Filesize", job.FileSize}};
}

// Needed where a job is looked up without regard to its owner, as in jobsInfo and jobProblem.
// TargetJob puts the same rule into its query instead; a change to the rule has to be made in both
// places.
bool MayAccess(const models::User& user, const models::Job& job) {
  return user.PermAdmin || job.UserID == user.ID;
}

void jobsInfo(http::Context& c, database::Connection& db, const std::string& token,
              std::uint64_t id) {
  const models::User* user = userFromContext(c);
  if (user == nullptr) {
    c.AbortWithStatus(500);
    return;
  }
  models::JobQueryAttributes query;
  // A token that is not empty decides alone: if it does not parse, the answer is 404 and the id is
  // not tried. So {"Token": "abc", "ID": 7} finds nothing here, while a stop request with "abc"
  // and Serial 7 goes on to look for job 7.
  if (!token.empty()) {
    auto code = database::UUID::Parse(token);
    if (!code) {
      c.AbortWithStatus(404);
      return;
    }
    query.Code = *code;
    query.AttrBits = models::JobQueryAttrCode;
  } else {
    query.ID = id;
    query.AttrBits = models::JobQueryAttrID;
  }
  auto job = models::FindJob(db, query);
  if (!job) {
    logging::Debugf("JobInfo() %v", job.error());
    c.AbortWithStatus(404);
    return;
  }
  // A foreign job gets the same 404 as a missing one, so the reply does not reveal that it exists;
  // the difference shows in the debug log alone.
  if (!MayAccess(*user, *job)) {
    logging::Debug("JobInfo(): Invalid USER");
    c.AbortWithStatus(404);
    return;
  }
  ReplyJSON(c, 200, JobInfoReply(db, *job));
}

// The job that a stop or delete names: by code when the token parses, else by serial. Only
// the caller's own jobs are searched unless the caller is an administrator. Answers 404 itself
// when there is none.
std::optional<models::Job> TargetJob(http::Context& c, database::Connection& db,
                                     const models::User& user, std::uint64_t serial,
                                     const std::string& token, bool log_parse_error) {
  models::JobQueryAttributes query;
  // With the owner in the query, another user's job is simply not found and needs no check
  // afterwards. The bits are added with |= so that this condition stays in force beside the code
  // or the ID set below.
  if (!user.PermAdmin) {
    query.UserID = user.ID;
    query.AttrBits |= models::JobQueryAttrUserID;
  }
  auto code = database::UUID::Parse(token);
  // A token that parses wins, and a serial sent with it is ignored. The query forms pass serial 0,
  // so for them a token that does not parse ends in 404.
  if (code) {
    query.Code = *code;
    query.AttrBits |= models::JobQueryAttrCode;
  } else if (serial == 0) {
    if (log_parse_error) logging::Debugf("Not found: %s", code.error());
    c.AbortWithStatus(404);
    return std::nullopt;
  } else {
    query.ID = serial;
    query.AttrBits |= models::JobQueryAttrID;
  }
  auto job = models::FindJob(db, query);
  if (!job) {
    logging::Debugf("Not found: %s", job.error());
    c.AbortWithStatus(404);
    return std::nullopt;
  }
  return std::move(*job);
}

// The request for a job as its owning node gets it: body is the JSON body already read ("" for
// the query forms).
struct Relayed {
  // Not owned; null when the server is not a cluster node, and then Forward leaves each job to
  // this server.
  const cluster::Relay* relay;
  std::string body;

  // True means the relay has taken the request over: the caller must return without touching the
  // job or the reply. False means the job is to be handled here.
  bool Forward(http::Context& c, const models::Job& job) const {
    return relay != nullptr && relay->Forward(c, job, body);
  }
};

void jobStop(http::Context& c, database::Connection& db, taskman::TaskManager& tm,
             std::uint64_t serial, const std::string& token, const Relayed& relayed) {
  const models::User* user = userFromContext(c);
  if (user == nullptr) {
    c.AbortWithStatus(404);
    return;
  }
  auto job = TargetJob(c, db, *user, serial, token, /*log_parse_error=*/false);
  // Without a job, TargetJob has already answered 404. The test comes first because the right-hand
  // side dereferences job.
  if (!job || relayed.Forward(c, *job)) return;
  // The job was found; whether it was still running is no concern of the client.
  (void)tm.Stop(job->ID);
  c.Status(204);
}

void jobDelete(http::Context& c, database::Connection& db, taskman::TaskManager& tm,
               std::uint64_t serial, const std::string& token, const Relayed& relayed) {
  const models::User* user = userFromContext(c);
  if (user == nullptr) {
    c.AbortWithStatus(500);
    return;
  }
  auto job = TargetJob(c, db, *user, serial, token, /*log_parse_error=*/true);
  if (!job || relayed.Forward(c, *job)) return;
  // Unlike a stop, a failed delete is reported, since the client would otherwise take the job for
  // removed.
  if (auto d = tm.Delete(job->ID); !d) {
    logging::Errorf("Delete job %d failed: %v", job->ID, d.error());
    c.AbortWithStatus(500);
    return;
  }
  c.Status(204);
}

void jobProblem(http::Context& c, database::Connection& db, const taskman::TaskManager& tm,
                bool enabled, const std::string& token, const Relayed& relayed) {
  // Tested before the user and the database are consulted: while downloads are off, each token
  // gets the same 404.
  if (!enabled) {
    c.AbortWithStatus(404);
    return;
  }
  const models::User& user = RequireUser(c);
  auto job = models::FindJobByToken(db, token);
  if (!job || !MayAccess(user, *job)) {
    c.AbortWithStatus(404);
    return;
  }
  // Comes after the access check, so a request for a foreign job is refused here and not passed to
  // another node.
  if (relayed.Forward(c, *job)) return;
  const std::string path = tm.ProblemPath(job->Code, job->FileName);
  // Opened before the status and headers are set, so a file that cannot be opened still gets a
  // proper 500. UniqueFd closes the descriptor on each way out, including the throw below.
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    logging::Error("Internal error: ", std::strerror(errno));
    c.AbortWithStatus(500);
    return;
  }
  // Problem files may be large: stream them instead of holding them whole.
  c.SetHeader("Content-Type", job->ContentType);
  c.Status(200);
  http::ResponseWriter& w = c.Writer();
  const std::string what = "Failed to read the problem file " + path;
  char buf[64 * 1024];
  for (;;) {
    // A read may return fewer bytes than the buffer holds, so just *n bytes are written; 0 marks
    // the end of the file. With full reads, a file of 150000 bytes goes out as 65536, 65536 and
    // 18928.
    Result<size_t> n = utils::ReadSome(fd.get(), buf, sizeof buf, what);
    // The status may be out already: failing the handler cuts the body off, so that the client
    // does not take a truncated file for the whole one.
    if (!n) throw std::runtime_error(n.error().text());
    if (*n == 0) break;
    if (!w.Write(buf, *n)) return;  // the client is gone
  }
  (void)w.Flush();  // a failure means the client is gone; nothing is left to tell it
}

// The query form's truth values of "asc": exactly "true" or "false".
bool ParseAsc(http::Context& c, bool& out) {
  std::optional<std::string> asc = c.req.Query("asc");
  // Without the parameter, out keeps the caller's default, which for a list means descending
  // order. Other spellings, such as "TRUE" or "1", get 400.
  if (!asc) return true;
  if (*asc == "true" || *asc == "false") {
    out = *asc == "true";
    return true;
  }
  c.AbortWithStatus(400);
  return false;
}

}  // namespace

http::Handler JobsCount_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    std::string owner;
    if (!http::BindJSON(c, {{"Owner", &owner}})) return;
    jobsCount(c, db, owner);
  };
}

http::Handler JobsCount_Query(database::Connection& db) {
  return [&db](http::Context& c) {
    std::string owner;
    if (!http::BindQuery(c, {{"owner", &owner}})) return;
    jobsCount(c, db, owner);
  };
}

http::Handler JobsList_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    JobListParams p;
    if (!http::BindJSON(c, {{"Owner", &p.Owner},
                            {"First", &p.First},
                            {"Count", &p.Count},
                            {"OrderBy", &p.OrderBy},
                            {"OrderAscending", &p.OrderAscending}})) {
      return;
    }
    jobsList(c, db, p);
  };
}

http::Handler JobsList_Query(database::Connection& db) {
  return [&db](http::Context& c) {
    JobListParams p;
    if (!http::BindQuery(c, {{"owner", &p.Owner},
                             {"first", &p.First},
                             {"count", &p.Count},
                             {"orderby", &p.OrderBy}})) {
      return;
    }
    // Read apart from the other fields because just two exact words are accepted. ParseAsc has
    // already answered when it gives false.
    if (!ParseAsc(c, p.OrderAscending)) return;
    jobsList(c, db, p);
  };
}

http::Handler JobsInfo_JSON(database::Connection& db) {
  return [&db](http::Context& c) {
    std::optional<json> body = ReadJSONBody(c);
    if (!body) return;
    std::string token;
    if (!BindFields(c, *body, {{"Token", &token}})) return;
    bool ok = true;
    // A missing or null ID becomes 0 and leaves ok true, so a token alone is enough. A value such
    // as -3 or "7" clears ok and gets 400 instead of passing for a missing one.
    std::uint64_t id = UnsignedMember(*body, "ID", ok).value_or(0);
    if (!ok) {
      c.AbortWithStatus(400);
      return;
    }
    jobsInfo(c, db, token, id);
  };
}

http::Handler JobsInfo_Query(database::Connection& db) {
  return [&db](http::Context& c) {
    std::string token;
    if (!http::BindQuery(c, {{"token", &token, true}})) return;
    jobsInfo(c, db, token, 0);
  };
}

namespace {

// JobStopAttrs: {Serial, Token}. body: the JSON text, for a relay.
bool BindStopAttrs(http::Context& c, std::uint64_t& serial, std::string& token, std::string& text) {
  std::optional<json> body = ReadJSONBody(c);
  if (!body) return false;
  // Keeps the whole object, not just the two fields bound below, so that the owning node can read
  // the request again; the body has already been consumed here.
  text = body->dump();
  if (!BindFields(c, *body, {{"Token", &token}})) return false;
  bool ok = true;
  // A missing Serial becomes 0, which TargetJob reads as no serial given.
  serial = UnsignedMember(*body, "Serial", ok).value_or(0);
  if (!ok) {
    c.AbortWithStatus(400);
    return false;
  }
  return true;
}

}  // namespace

http::Handler JobsStop_JSON(database::Connection& db, taskman::TaskManager& tm,
                            const cluster::Relay* relay) {
  return [&db, &tm, relay](http::Context& c) {
    std::uint64_t serial = 0;
    Relayed relayed{relay, {}};
    std::string token;
    // Also fills relayed.body, so it has to run before jobStop, which may forward that text.
    if (!BindStopAttrs(c, serial, token, relayed.body)) return;
    jobStop(c, db, tm, serial, token, relayed);
  };
}

http::Handler JobsStop_Query(database::Connection& db, taskman::TaskManager& tm,
                             const cluster::Relay* relay) {
  return [&db, &tm, relay](http::Context& c) {
    std::string token;
    if (!http::BindQuery(c, {{"token", &token, true}})) return;
    // The request has no JSON body, so the relay gets an empty one, and serial 0 leaves the token
    // as the one way to name the job.
    jobStop(c, db, tm, 0, token, {relay, {}});
  };
}

http::Handler JobsDelete_JSON(database::Connection& db, taskman::TaskManager& tm,
                              const cluster::Relay* relay) {
  return [&db, &tm, relay](http::Context& c) {
    std::uint64_t serial = 0;
    Relayed relayed{relay, {}};
    std::string token;
    // Reads the same fields as a stop request; a new field for one of them would reach both.
    if (!BindStopAttrs(c, serial, token, relayed.body)) return;
    jobDelete(c, db, tm, serial, token, relayed);
  };
}

http::Handler JobsDelete_Query(database::Connection& db, taskman::TaskManager& tm,
                               const cluster::Relay* relay) {
  return [&db, &tm, relay](http::Context& c) {
    std::string token;
    if (!http::BindQuery(c, {{"token", &token, true}})) return;
    jobDelete(c, db, tm, 0, token, {relay, {}});
  };
}

http::Handler JobProblem_JSON(database::Connection& db, const taskman::TaskManager& tm,
                              bool enabled, const cluster::Relay* relay) {
  return [&db, &tm, enabled, relay](http::Context& c) {
    std::optional<json> body = ReadJSONBody(c);
    if (!body) return;
    // The name is matched exactly, in lower case: {"Token": "..."} gets 400, as does a value that
    // is not a string. This runs before jobProblem tests enabled, so a malformed body gets 400
    // even while downloads are off.
    auto token = body->find("token");
    if (token == body->end() || !token->is_string()) {
      c.AbortWithStatus(400);
      return;
    }
    jobProblem(c, db, tm, enabled, token->get<std::string>(), {relay, body->dump()});
  };
}

http::Handler JobProblem_Query(database::Connection& db, const taskman::TaskManager& tm,
                               bool enabled, const cluster::Relay* relay) {
  return [&db, &tm, enabled, relay](http::Context& c) {
    std::string token;
    if (!http::BindQuery(c, {{"token", &token, true}})) return;
    jobProblem(c, db, tm, enabled, token, {relay, {}});
  };
}

}  // namespace orvane::api::view
