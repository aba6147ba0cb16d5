#include "api/v1/action/solver.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/context.h"
#include "api/v1/action/negotiation.h"
#include "logging/serverlog.h"
#include "msgio/basicstream.h"

namespace orvane::api::action {

namespace {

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

std::optional<models::CompletedJob> ResultOf(std::uint64_t id) {
  models::JobQueryAttributes query;
  query.ID = id;
  query.AttrBits = models::JobQueryAttrID;
  auto result = models::FindJobResult(query);
  if (!result) return std::nullopt;
  return *result;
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

// The solution of a finished job in the chosen format, or its recorded outcome.
// res_code: the response code header for a delivered solution.
void ReplyWithResult(http::Context& c, taskman::TaskManager& tm, const models::CompletedJob& result,
                     const std::string& format, const std::string& res_code) {
  auto reader = tm.SolutionReader(result.ID, format);
  SetJobTokens(c, result.Code);
  if (reader) {
    c.SetHeader("Content-Type", format);
    SetNonEmpty(c, "X-Zelvik-Res-Code", res_code);
    SetNonEmpty(c, "X-Zelvik-Trm-Code", result.TerminationCode);
    SetProcessTime(c, result.RuntimeNS);
    c.Status(200);
    SendStream(c, **reader);
    return;
  }
  SetProcessTime(c, result.RuntimeNS);
  SetNonEmpty(c, "X-Zelvik-Res-Code", result.Response);
  SetNonEmpty(c, "X-Zelvik-Trm-Code", result.TerminationCode);
  if (!result.Message.empty()) {
    c.Data(200, "text/plain", result.Message);
  } else {
    c.Status(204);
  }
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
  taskman::SubmitResult r =
      tm.Submit(user, c.req.Header("Content-Type"), c.req.Header("Content-Length"),
                c.req.Header("X-Zelvik-Request-Ver"), "", c.req.RemoteAddr(), body);
  if (!r.err) return Created{r.code, r.tid, r.gotVer};
  const Error& err = *r.err;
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
// has been sent yet, and the failure is answered 500 instead of an empty stream.
void StreamSolve(http::Context& c, taskman::TaskManager& tm, std::uint64_t id,
                 const std::string& version) {
  c.SetHeader("Content-Type", kMultiplexFormat);
  c.Status(200);
  ResponseSink sink(c, /*flush_each=*/true);
  auto r = tm.SolveWithCallbacks(id, sink, FlagsFrom(c.req), version);
  if (!r && !c.Committed()) {
    logging::Error("Streaming solve: Error solving job: ", r.error());
    c.ClearBody();
    c.DelHeader("Content-Type");
    c.AbortWithStatus(500);
  }
}

bool JobAndTaskman(http::Context& c, const char* what, const models::Job*& job,
                   taskman::TaskManager*& tm) {
  job = jobFromContext(c);
  tm = taskmanFromContext(c);
  if (job != nullptr && tm != nullptr) return true;
  logging::Error(what);
  c.AbortWithStatus(500);
  return false;
}

}  // namespace

void Submit(http::Context& c) {
  taskman::TaskManager* tm = taskmanFromContext(c);
  if (tm == nullptr) throw std::logic_error("no task manager in the request context");
  auto job = CreateJob(c, *tm, /*from_submit=*/true);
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
}

void SubmitAndSolve(http::Context& c) {
  taskman::TaskManager* tm = taskmanFromContext(c);
  if (tm == nullptr) throw std::logic_error("no task manager in the request context");
  const std::vector<std::string> accepts = accepts_list(c.req.HeaderValues("Accept"));
  auto job = CreateJob(c, *tm, /*from_submit=*/false);
  if (!job) return;
  c.SetHeader("X-Zelvik-Ver", job->version);
  if (WantsMultiplex(accepts)) {
    SetJobTokens(c, job->code);
    StreamSolve(c, *tm, job->id, job->version);
    return;
  }
  const std::string format = selectFormat(accepts, kDefaultSolutionFormat);
  if (auto r = tm->SolveAndWait(job->id, taskman::Duration(0), job->version); !r) {
    logging::Error("Submit: Error solving job: ", r.error());
    c.AbortWithStatus(500);
    return;
  }
  auto result = ResultOf(job->id);
  if (!result) {
    SetJobTokens(c, job->code);
    c.SetHeader("X-Zelvik-Res-Code", "ZVX_RES_ERR_UNKNOWN");
    c.Data(200, "text/plain", "Solution not found");
    return;
  }
  ReplyWithResult(c, *tm, *result, format, result->Response);
}

void SolveMultiplex(http::Context& c, const models::Job& job, taskman::TaskManager& tm) {
  StreamSolve(c, tm, job.ID, job.ZelvikVer);
}

void Solve(http::Context& c) {
  const models::Job* job;
  taskman::TaskManager* tm;
  if (!JobAndTaskman(c, "Solve() failed to get job/task manager", job, tm)) return;
  if (WantsMultiplex(accepts_list(c.req.HeaderValues("Accept")))) {
    SolveMultiplex(c, *job, *tm);
    return;
  }
  if (auto r = tm->SolveAndWait(job->ID, taskman::Duration(0), job->ZelvikVer); !r) {
    logging::Error("Solve: Error solving job: ", r.error());
    c.AbortWithStatus(500);
    return;
  }
  solution(c, *job, *tm, /*headOnly=*/false);
}

void SolveBackground(http::Context& c) {
  const models::Job* job;
  taskman::TaskManager* tm;
  if (!JobAndTaskman(c, "SolveBackground() failed to get job/task manager", job, tm)) return;
  logging::Debug("Request Zelvik: ", taskman::ListText(c.req.HeaderValues("X-Zelvik-Request-Ver")));
  if (WantsMultiplex(accepts_list(c.req.HeaderValues("Accept")))) {
    SolveMultiplex(c, *job, *tm);
    return;
  }
  if (auto r = tm->SolveBackground(job->ID, job->ZelvikVer); !r) {
    logging::Error("Submit: Error solving job: ", r.error());
    c.AbortWithStatus(500);
    return;
  }
  c.Status(204);
}

void Break(http::Context& c) {
  const models::Job* job;
  taskman::TaskManager* tm;
  if (!JobAndTaskman(c, "Break() failed to get job/task manager", job, tm)) return;
  (void)tm->Stop(job->ID);
  c.Status(204);
}

void solution(http::Context& c, const models::Job& job, taskman::TaskManager& tm, bool headOnly) {
  const std::vector<std::string> values = c.req.HeaderValues("Accept");
  const std::string format = selectFormat(accepts_list(values), kDefaultSolutionFormat);
  logging::Printf("Request accepts: %s (%v)", format, taskman::ListText(values));
  auto result = ResultOf(job.ID);
  if (!result) {
    SetJobTokens(c, job.Code);
    c.Status(204);
    return;
  }
  if (headOnly) {
    c.SetHeader("Content-Type", format);
    SetJobTokens(c, job.Code);
    c.SetHeader("X-Zelvik-Res-Code", "ZVX_RES_OK");
    SetNonEmpty(c, "X-Zelvik-Trm-Code", result->TerminationCode);
    SetProcessTime(c, result->RuntimeNS);
    c.Status(204);
    return;
  }
  ReplyWithResult(c, tm, *result, format, "ZVX_RES_OK");
}

void Solution(http::Context& c) {
  const models::Job* job;
  taskman::TaskManager* tm;
  if (!JobAndTaskman(c, "Internal: Failed tp get task manager", job, tm)) return;
  solution(c, *job, *tm, /*headOnly=*/false);
}

void SolutionHead(http::Context& c) {
  const models::Job* job;
  taskman::TaskManager* tm;
  if (!JobAndTaskman(c, "SolutionHead() failed to get job/task manager", job, tm)) return;
  solution(c, *job, *tm, /*headOnly=*/true);
}

void Log(http::Context& c) {
  std::int64_t offset = 0;
  if (auto text = c.req.Query("offset")) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec == std::errc() && end == text->data() + text->size()) offset = v;
  }
  const models::Job* job;
  taskman::TaskManager* tm;
  if (!JobAndTaskman(c, "Log() failed to get job/task manager", job, tm)) return;
  c.SetHeader("Content-Type", "text/plain");
  const bool done = job->State == models::JobStateCompleted || job->State == models::JobStateFailed;
  c.SetHeader("X-Zelvik-Job-State", done ? "done" : "not-done");
  c.Status(200);
  ResponseSink sink(c, /*flush_each=*/false);
  (void)tm->LogFrom(job->ID, offset, sink, [&c](std::int64_t position) {
    c.SetHeader("X-Zelvik-Log-Offset", std::to_string(position));
  });
}

}  // namespace orvane::api::action
