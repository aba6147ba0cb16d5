#include "api/v1/action/solver.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/context.h"
#include "api/v1/action/negotiation.h"
#include "database/connection.h"
#include "logging/serverlog.h"
#include "msgio/basicstream.h"

namespace orvane::api::action {

namespace {

// A refused solve (full queue, stopping server) may be asked again after this many seconds.
constexpr char kRetryAfterSeconds[] = "5";
constexpr char kResOk[] = "ZVX_RES_OK";

// The request body as the task manager reads it.
class RequestBody : public taskman::BodyReader {
 public:
  explicit RequestBody(http::Request& req) : req_(req) {}
  Result<size_t> Read(void* buf, size_t n) override { return req_.Read(buf, n); }

 private:
  http::Request& req_;
};

// The response body as a byte sink. For a streaming solve every frame is pushed out at once,
// so that the client sees the solver's log while it runs.
class ResponseSink : public msgio::Sink {
 public:
  ResponseSink(http::Context& c, bool flush_each) : c_(c), flush_each_(flush_each) {}
  Result<void> Write(const void* data, size_t n) override {
    if (auto r = c_.Writer().Write(data, n); !r) return r;
    if (flush_each_) return c_.Writer().Flush();
    return {};
  }

 private:
  http::Context& c_;
  bool flush_each_;
};

void SetJobTokens(http::Context& c, const database::UUID& code) {
  c.SetHeader("X-Zelvik-Job-Token", code.String());
  c.SetHeader("X-Zelvik-Token", code.String());
}

// Sets the header unless the value is empty.
void SetNonEmpty(http::Context& c, std::string_view name, std::string_view value) {
  if (!value.empty()) c.SetHeader(name, value);
}

void SetProcessTime(http::Context& c, std::int64_t runtime_ns) {
  if (runtime_ns > 0)
    c.SetHeader("X-Zelvik-Process-Time",
                logging::Sprintf("%f", static_cast<double>(runtime_ns) * 1e-9));
}

// The finished job's result; nullopt while the job has not finished. A database failure is
// answered 500 here (and logged), and then the caller must not answer again.
Result<std::optional<models::CompletedJob>> ResultOf(http::Context& c, database::Connection& db,
                                                     std::uint64_t id) {
  models::JobQueryAttributes query;
  query.ID = id;
  query.AttrBits = models::JobQueryAttrID;
  auto result = models::FindJobResult(db, query);
  if (result) return std::optional<models::CompletedJob>(std::move(*result));
  if (result.error().Is(database::ErrRecordNotFound)) {
    return std::optional<models::CompletedJob>();
  }
  logging::Errorf("Job %d: its result cannot be read: %v", id, result.error());
  c.String(500, "The job's result cannot be read now; try again later");
  c.Abort();
  return Fail(result.error());
}

// Copies a converted solution into the response body and closes it.
void SendStream(http::Context& c, taskman::ReadCloser& in) {
  char buf[16384];
  while (true) {
    auto n = in.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (!c.Writer().Write(buf, *n)) break;  // the client is gone; the body just ends
  }
  if (auto r = in.Close(); !r)
    throw std::runtime_error("closing the solution: " + r.error().text());
}

// Whether a finished job failed (the server's failure codes also cover the jobs that an earlier
// release, which recorded a failure in several steps, left completed with such a code).
bool Failed(const models::CompletedJob& result) {
  return result.State == models::JobStateFailed || taskman::IsServerFailureCode(result.Response);
}

// The outcome headers of a finished job.
void SetResultHeaders(http::Context& c, const models::CompletedJob& result,
                      std::string_view res_code) {
  SetJobTokens(c, result.Code);
  SetNonEmpty(c, "X-Zelvik-Res-Code", res_code);
  SetNonEmpty(c, "X-Zelvik-Trm-Code", result.TerminationCode);
  SetProcessTime(c, result.RuntimeNS);
}

// A finished job that has no solution to give: 500 for a failed job, 200 for one that the
// solver refused or gave up on; the body is the message. Never 204, which means "not yet".
void ReplyWithoutSolution(http::Context& c, const models::CompletedJob& result, bool head_only,
                          int status, std::string message) {
  const std::string res = result.Response.empty() ? taskman::kResUnknown : result.Response;
  SetResultHeaders(c, result, res);
  if (message.empty()) message = "The job ended without a solution (" + res + ")";
  if (head_only) {
    c.SetHeader("Content-Type", "text/plain");
    c.Status(status);
    return;
  }
  c.Data(status, "text/plain", std::move(message));
}

// The solution of a finished job in the chosen format, or its recorded outcome.
// res_code: the response code header for a delivered solution.
void ReplyWithResult(http::Context& c, taskman::TaskManager& tm, const models::CompletedJob& result,
                     const std::string& format, const std::string& res_code) {
  if (Failed(result)) {
    ReplyWithoutSolution(c, result, /*head_only=*/false, 500, result.Message);
    return;
  }
  auto reader = tm.SolutionReader(result.ID, format);
  if (reader) {
    c.SetHeader("Content-Type", format);
    SetResultHeaders(c, result, res_code);
    SetNonEmpty(c, "X-Zelvik-Check", tm.SolutionCheck(result.Code));
    c.Status(200);
    SendStream(c, **reader);
    return;
  }
  if (result.Response == kResOk) {
    // The solver answered with a solution that the server cannot deliver now.
    logging::Errorf("Job %d: the solution cannot be read: %v", result.ID, reader.error());
    ReplyWithoutSolution(c, result, false, 500,
                         "The solution cannot be read: " + reader.error().text());
    return;
  }
  ReplyWithoutSolution(c, result, false, 200, result.Message);
}

// A solve that could not be queued: 503 with Retry-After when the queue is full or the server
// is stopping (the job stays unsolved and can be solved later), 500 otherwise; a database
// failure says so in the body (its details only go to the log).
void RefuseSolve(http::Context& c, const char* what, const Error& err) {
  if (err.Is(taskman::JobQueueFull) || err.Is(taskman::ServerStopping)) {
    logging::Warning(what, err);
    c.SetHeader("Retry-After", kRetryAfterSeconds);
    c.AbortWithStatus(503);
    return;
  }
  logging::Error(what, err);
  if (err.Is(taskman::JobRecordFailure)) {
    c.String(500, "The job could not be queued: the server's database failed");
    c.Abort();
    return;
  }
  c.AbortWithStatus(500);
}

struct Created {
  database::UUID code;
  std::uint64_t id;
  std::string version;
};

// Stores the request body as a new job; answers the failure itself.
std::optional<Created> CreateJob(http::Context& c, taskman::TaskManager& tm, bool from_submit) {
  const models::User& user = RequireUser(c);
  RequestBody body(c.req);
  Result<taskman::Submission> r =
      tm.Submit(user, c.req.Header("Content-Type"), c.req.Header("Content-Length"),
                c.req.Header("X-Zelvik-Request-Ver"), "", c.req.RemoteAddr(), body);
  if (r) return Created{r->code, r->tid, r->gotVer};
  const Error& err = r.error();
  if (err.Is(taskman::TaskMaxSizeExceeded)) {
    c.AbortWithStatus(413);
    char buf[16384];
    while (true) {  // drop the rest of the body
      auto n = c.req.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  } else if (err.Is(taskman::InvalidContentType)) {
    if (from_submit) logging::Errorf("Failed submit - invalid content type: %s", err);
    c.AbortWithStatus(406);
  } else if (err.Is(taskman::BodyReadFailure)) {
    // The upload broke off; the half-stored job has been removed again.
    logging::Debugf("Failed submit: %s", err);
    c.AbortWithStatus(400);
  } else {
    if (from_submit) {
      logging::Errorf("Failed submit: %s", err);
    } else {
      logging::Error("Submit: Failed to create job: ", err);
    }
    c.AbortWithStatus(500);
  }
  return std::nullopt;
}

bool WantsMultiplex(const std::vector<std::string>& accepts) {
  return !accepts.empty() && accepts.front() == kMultiplexFormat;
}

int FlagsFrom(const http::Request& req) {
  return CallbackFlagsFromHeaders(req.HeaderValues("X-Zelvik-Stream"),
                                  req.HeaderValues("X-Zelvik-Callback"),
                                  req.HeaderValues("X-Zelvik-Warning-Callback"));
}

// Runs a streaming solve into the response body. When the job cannot even be queued nothing
// has been sent yet, and the refusal is answered with its status instead of an empty stream.
void StreamSolve(http::Context& c, taskman::TaskManager& tm, std::uint64_t id,
                 const std::string& version) {
  c.SetHeader("Content-Type", kMultiplexFormat);
  c.Status(200);
  ResponseSink sink(c, /*flush_each=*/true);
  auto r = tm.SolveWithCallbacks(id, sink, FlagsFrom(c.req), version);
  if (!r && !c.Committed()) {
    c.ClearBody();
    c.DelHeader("Content-Type");
    RefuseSolve(c, "Streaming solve: Error solving job: ", r.error());
  }
}

// The job that JobAuth found; without one (a wiring fault) the request is answered 500.
const models::Job* JobOf(http::Context& c, const char* what) {
  const models::Job* job = jobFromContext(c);
  if (job != nullptr) return job;
  logging::Error(what);
  c.AbortWithStatus(500);
  return nullptr;
}

}  // namespace

http::Handler Submit(taskman::TaskManager& tm) {
  return [&tm](http::Context& c) {
    auto job = CreateJob(c, tm, /*from_submit=*/true);
    if (!job) return;
    std::string form = "text/plain";
    for (const auto& entry : accepts_list(c.req.HeaderValues("Accepts"))) {
      if (entry == "text/plain" || entry == "application/json") {
        form = entry;
        break;
      }
    }
    SetJobTokens(c, job->code);
    c.SetHeader("X-Zelvik-Ver", job->version);
    if (form == "application/json") {
      c.Data(200, "application/json; charset=utf-8",
             nlohmann::json{{"Token", job->code.String()}}.dump());
    } else {
      c.Data(200, "text/plain", job->code.String());
    }
  };
}

http::Handler SubmitAndSolve(database::Connection& db, taskman::TaskManager& tm) {
  return [&db, &tm](http::Context& c) {
    const std::vector<std::string> accepts = accepts_list(c.req.HeaderValues("Accept"));
    auto job = CreateJob(c, tm, /*from_submit=*/false);
    if (!job) return;
    c.SetHeader("X-Zelvik-Ver", job->version);
    if (WantsMultiplex(accepts)) {
      SetJobTokens(c, job->code);
      StreamSolve(c, tm, job->id, job->version);
      return;
    }
    const std::string format = selectFormat(accepts, kDefaultSolutionFormat);
    if (auto r = tm.SolveAndWait(job->id, taskman::Duration(0), job->version); !r) {
      // The job is kept unsolved: its token lets the client solve it later without uploading
      // again.
      SetJobTokens(c, job->code);
      RefuseSolve(c, "Submit: Error solving job: ", r.error());
      return;
    }
    SetJobTokens(c, job->code);
    auto result = ResultOf(c, db, job->id);
    if (!result) return;
    if (!*result) {
      c.SetHeader("X-Zelvik-Res-Code", "ZVX_RES_ERR_UNKNOWN");
      c.Data(200, "text/plain", "Solution not found");
      return;
    }
    ReplyWithResult(c, tm, **result, format, (*result)->Response);
  };
}

void SolveMultiplex(http::Context& c, const models::Job& job, taskman::TaskManager& tm) {
  StreamSolve(c, tm, job.ID, job.ZelvikVer);
}

http::Handler Solve(database::Connection& db, taskman::TaskManager& tm) {
  return [&db, &tm](http::Context& c) {
    const models::Job* job = JobOf(c, "Solve() failed to get the job");
    if (job == nullptr) return;
    if (WantsMultiplex(accepts_list(c.req.HeaderValues("Accept")))) {
      SolveMultiplex(c, *job, tm);
      return;
    }
    if (auto r = tm.SolveAndWait(job->ID, taskman::Duration(0), job->ZelvikVer); !r) {
      RefuseSolve(c, "Solve: Error solving job: ", r.error());
      return;
    }
    solution(c, db, *job, tm, /*headOnly=*/false);
  };
}

http::Handler SolveBackground(taskman::TaskManager& tm) {
  return [&tm](http::Context& c) {
    const models::Job* job = JobOf(c, "SolveBackground() failed to get the job");
    if (job == nullptr) return;
    logging::Debug("Request Zelvik: ",
                   taskman::ListText(c.req.HeaderValues("X-Zelvik-Request-Ver")));
    if (WantsMultiplex(accepts_list(c.req.HeaderValues("Accept")))) {
      SolveMultiplex(c, *job, tm);
      return;
    }
    if (auto r = tm.SolveBackground(job->ID, job->ZelvikVer); !r) {
      RefuseSolve(c, "Submit: Error solving job: ", r.error());
      return;
    }
    c.Status(204);
  };
}

http::Handler Break(taskman::TaskManager& tm) {
  return [&tm](http::Context& c) {
    const models::Job* job = JobOf(c, "Break() failed to get the job");
    if (job == nullptr) return;
    (void)tm.Stop(job->ID);
    c.Status(204);
  };
}

void solution(http::Context& c, database::Connection& db, const models::Job& job,
              taskman::TaskManager& tm, bool headOnly) {
  const std::vector<std::string> values = c.req.HeaderValues("Accept");
  const std::string format = selectFormat(accepts_list(values), kDefaultSolutionFormat);
  logging::Debugf("Request accepts: %s (%v)", format, taskman::ListText(values));
  auto found = ResultOf(c, db, job.ID);
  if (!found) {
    SetJobTokens(c, job.Code);
    return;
  }
  if (!*found) {
    SetJobTokens(c, job.Code);
    c.Status(204);
    return;
  }
  const models::CompletedJob& result = **found;
  if (headOnly && Failed(result)) {
    ReplyWithoutSolution(c, result, /*head_only=*/true, 500, "");
    return;
  }
  if (headOnly) {
    c.SetHeader("Content-Type", format);
    SetResultHeaders(c, result, kResOk);
    SetNonEmpty(c, "X-Zelvik-Check", tm.SolutionCheck(result.Code));
    c.Status(204);
    return;
  }
  ReplyWithResult(c, tm, result, format, kResOk);
}

http::Handler Solution(database::Connection& db, taskman::TaskManager& tm) {
  return [&db, &tm](http::Context& c) {
    const models::Job* job = JobOf(c, "Solution() failed to get the job");
    if (job == nullptr) return;
    solution(c, db, *job, tm, /*headOnly=*/false);
  };
}

http::Handler SolutionHead(database::Connection& db, taskman::TaskManager& tm) {
  return [&db, &tm](http::Context& c) {
    const models::Job* job = JobOf(c, "SolutionHead() failed to get the job");
    if (job == nullptr) return;
    solution(c, db, *job, tm, /*headOnly=*/true);
  };
}

http::Handler Log(taskman::TaskManager& tm) {
  return [&tm](http::Context& c) {
    std::int64_t offset = 0;
    if (auto text = c.req.Query("offset")) {
      // A signed decimal: from_chars takes the minus sign only, so a plus sign is skipped here.
      std::string_view digits = *text;
      if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && end == digits.data() + digits.size()) offset = v;
    }
    const models::Job* job = JobOf(c, "Log() failed to get the job");
    if (job == nullptr) return;
    c.SetHeader("Content-Type", "text/plain");
    const bool done =
        job->State == models::JobStateCompleted || job->State == models::JobStateFailed;
    c.SetHeader("X-Zelvik-Job-State", done ? "done" : "not-done");
    c.Status(200);
    ResponseSink sink(c, /*flush_each=*/false);
    (void)tm.LogFrom(job->ID, offset, sink, [&c](std::int64_t position) {
      c.SetHeader("X-Zelvik-Log-Offset", std::to_string(position));
    });
  };
}

}  // namespace orvane::api::action
