/*
 * Carries out one command of the command-line client against the server's HTTP API and turns its
 * outcome into an exit status. Run parses the arguments, picks defaults that depend on the
 * terminals, and calls RunCommand, which picks the function for the command. Requests come from
 * NewRequest and go through Exchange with callbacks that share local variables with their maker:
 * on_head judges the reply, and on_body relies on that judgement to route the bytes. Solutions
 * pass through SolutionOutput, which needs a Commit after the last Write. A command's failure
 * travels up as a Result, and Run prints it.
 */
#include "client/client.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <thread>

#include "client/http_client.h"
#include "client/multiplex.h"
#include "client/options.h"
#include "client/progress.h"
#include "utils/text.h"

namespace orvane::client {
namespace {

// Sent as an Accept value and also compared with what BaseType returns, so it has to stay in lower
// case.
constexpr std::string_view kMultiplex = "application/x-zelvik-multiplex";
constexpr std::string_view kDefaultSolutionFormat = "application/x-zelvik-task";
constexpr std::string_view kResOk = "ZVX_RES_OK";
// Error bodies and failure messages are short texts; more is not shown.
constexpr size_t kMaxMessage = 64 * 1024;

// The media type of a Content-Type value, without parameters, in lower case.
std::string BaseType(std::string_view content_type) {
  // Without a semicolon find returns npos and the whole value is kept. " Text/Plain;
  // charset=utf-8" becomes "text/plain".
  return utils::ToLower(utils::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

// The format a solution reply carries when the server honours our Accept header.
std::string WantedFormat(const Options& o) {
  // With several formats in the Accept value the first one counts: "text/plain;q=1, a/b" gives
  // "text/plain". FetchSolution uses the result to judge a reply in plain text.
  if (o.accept.empty()) return std::string(kDefaultSolutionFormat);
  std::string_view first = o.accept;
  first = first.substr(0, first.find(','));
  return BaseType(first);
}

// job_route says that the request named a job by its token, which changes what 401 and 404 mean to
// the user. An empty result makes StatusError leave the hint out.
std::string StatusHint(int status, bool job_route) {
  switch (status) {
    case 400:
      return "the server found the request malformed";
    case 401:
      return job_route ? "the server wants a job token"
                       : "missing or bad credentials, or no permission (give an access token "
                         "with --token or ORVANE_ACCESS_TOKEN)";
    case 403:
      return "the server refused the request's origin";
    case 404:
      return job_route ? "no such job (unknown job token)" : "no such route on this server";
    case 406:
      return "the server refused the problem's content type";
    case 413:
      return "the problem is larger than the server accepts";
    case 500:
      return "the server failed (its log says why)";
    case 503:
      return "the server's queue is full or the server is stopping";
    default:
      return "";
  }
}

// "HTTP 406 Not Acceptable: <hint>", and the body when it holds a text. A refused solve says
// when to try again and which job the server kept.
Error StatusError(const std::string& what, const HttpResponse& r, bool job_route,
                  std::string_view body) {
  std::string text = what + " failed: HTTP " + std::to_string(r.status);
  if (!r.reason.empty()) text += " " + r.reason;
  if (std::string hint = StatusHint(r.status, job_route); !hint.empty()) text += ": " + hint;
  // At most the first 200 bytes are quoted, and only when they are valid UTF-8, so a binary body
  // is left out of the message.
  std::string shown(utils::TrimSpace(body.substr(0, 200)));
  if (!shown.empty() && utils::ValidUTF8(shown)) text += " (server said: " + shown + ")";
  if (r.status == 503) {
    if (auto after = r.Header("Retry-After")) text += "; try again in " + *after + " s";
    // On a job route the user already has the token, so the advice to use --job is given only
    // after an upload.
    if (auto token = r.Header("X-Zelvik-Job-Token"); token && !job_route) {
      text += "; the problem was kept as job " + *token + " (solve it with --job " + *token + ")";
    }
  }
  return Error(text);
}

// The failure of a finished job from a reply that carries its outcome headers.
Error JobFailedError(const HttpResponse& r, std::string_view message) {
  // The parts that are missing drop out. With both present the text reads "the job failed
  // (ZVX_RES_ERR_LOAD): cannot read".
  std::string res = r.Header("X-Zelvik-Res-Code").value_or("");
  std::string text = "the job failed";
  if (!res.empty()) text += " (" + res + ")";
  std::string shown(utils::TrimSpace(message));
  if (!shown.empty() && utils::ValidUTF8(shown)) text += ": " + shown;
  return Error(text);
}

// The two tokens are separate: one identifies the user, the other the job. Stream and Background
// store a token they receive in their own Options, so the requests they build afterwards name that
// job.
HttpRequest NewRequest(const Options& o, std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (!o.access_token.empty()) r.headers.emplace_back("X-Zelvik-Access-Token", o.access_token);
  if (!o.job_token.empty()) r.headers.emplace_back("X-Zelvik-Token", o.job_token);
  return r;
}

// Only the path is put in the request; the problem is not read here.
void AddUpload(const Options& o, HttpRequest& r) {
  r.body_file = o.problem_file;
  r.headers.emplace_back("Content-Type", o.content_type);
  if (!o.solver_version.empty()) r.headers.emplace_back("X-Zelvik-Request-Ver", o.solver_version);
}

// Where a solution goes: standard output, or a file that appears only once the solution is
// complete (a broken transfer leaves no file that looks valid).
class SolutionOutput {
 public:
  // Keeps a pointer to out, so the stream must outlive this object. An empty path selects the
  // stream.
  SolutionOutput(const std::string& path, std::ostream& out) : path_(path), out_(&out) {}
  // A file still open here means that Commit was not reached, so the partial file is removed.
  // Commit closes the file first, which keeps this from touching a finished one.
  ~SolutionOutput() {
    if (file_.is_open()) {
      file_.close();
      std::error_code ignored;
      std::filesystem::remove(partial_, ignored);
    }
  }

  Result<void> Write(std::string_view piece) {
    // Pieces for standard output go out at once and cannot be taken back, so a transfer that
    // breaks later leaves what was already written.
    if (path_.empty()) {
      out_->write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!*out_) return Fail("cannot write the solution to standard output");
      return {};
    }
    // The file is created by the first piece, not by the constructor, so a refused request creates
    // nothing. For the path "a.sol" the data collects in "a.sol.part", and a leftover of that name
    // is emptied.
    if (!file_.is_open()) {
      partial_ = path_ + ".part";
      file_.open(partial_, std::ios::binary | std::ios::trunc);
      if (!file_) return Fail("cannot create '" + partial_ + "'");
    }
    file_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!file_) return Fail("cannot write '" + partial_ + "'");
    return {};
  }

  // To be called once, after the last piece and only when the transfer has succeeded; until then
  // nothing appears under the final name.
  Result<void> Commit() {
    if (path_.empty()) {
      out_->flush();
      return {};
    }
    if (!file_.is_open()) {
      if (Result<void> r = Write(""); !r) return r;  // an empty solution is still a file
    }
    // Closing writes out buffered data, so a full disk may show only now. The stream is therefore
    // tested after the close and before the rename.
    file_.close();
    std::error_code ec;
    if (!file_) {
      // The destructor skips a closed file, so the partial one has to be removed here.
      std::filesystem::remove(partial_, ec);
      return Fail("cannot write '" + partial_ + "'");
    }
    // Both names are in the same directory, so the rename needs no copying, and on POSIX it
    // replaces an earlier solution in one step.
    std::filesystem::rename(partial_, path_, ec);
    if (ec) {
      // A second error code, because the message below still needs the one from the rename.
      std::error_code ignored;
      std::filesystem::remove(partial_, ignored);
      return Fail("cannot rename '" + partial_ + "' to '" + path_ + "': " + ec.message());
    }
    return {};
  }

 private:
  std::string path_;
  std::ostream* out_;
  std::string partial_;
  std::ofstream file_;
};

// Reports the outcome headers of a finished job on err.
void PrintOutcome(const HttpResponse& r, std::ostream& err) {
  // Absent headers shorten the line. A full one reads "job T: response ZVX_RES_OK, termination
  // ZVX_RES_OK_STOPPED, 1.5 s".
  std::string line = "job " + r.Header("X-Zelvik-Job-Token").value_or("?");
  if (auto res = r.Header("X-Zelvik-Res-Code")) line += ": response " + *res;
  if (auto trm = r.Header("X-Zelvik-Trm-Code")) line += ", termination " + *trm;
  if (auto t = r.Header("X-Zelvik-Process-Time")) line += ", " + *t + " s";
  err << line << "\n" << std::flush;
}

// Exchanges a request whose reply carries a solution (solve, solution): the solution goes to
// the output; a reply that carries the solver's message, or nothing, is a failure.
Result<void> FetchSolution(const Options& o, const std::string& what, bool job_route,
                           HttpRequest request, std::ostream& out, std::ostream& err) {
  if (!o.accept.empty()) request.headers.emplace_back("Accept", o.accept);
  // Each return before Commit leaves a partial file to this object's destructor.
  SolutionOutput output(o.output, out);
  const std::string wanted = WantedFormat(o);
  bool is_solution = false;
  std::string text;  // an error body or the solver's message
  ResponseHandlers handlers;
  // A plain text reply with the code ZVX_RES_OK counts as a solution only if plain text is the
  // wanted format. With the default format it is kept as the solver's message instead.
  handlers.on_head = [&](const HttpResponse& r) -> Result<void> {
    // Only the response code tells a solution from the solver's message: both may come as
    // text/plain. A reply without one is no solution either.
    is_solution = r.status == 200 && r.Header("X-Zelvik-Res-Code") == kResOk &&
                  !(BaseType(r.Header("Content-Type").value_or("")) == "text/plain" &&
                    wanted != "text/plain");
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> Result<void> {
    if (is_solution) return output.Write(piece);
    // The size test keeps the subtraction from wrapping round. With 65000 bytes held, at most 536
    // more are taken; the rest is dropped without failing the exchange.
    if (text.size() < kMaxMessage) text.append(piece.substr(0, kMaxMessage - text.size()));
    return {};
  };
  Result<HttpResponse> r = Exchange(o.server, o.ca_file, request, handlers);
  if (!r) return Fail(r.error());
  // A 500 with a response code is the job's own failure. This test has to come before the general
  // one, which would blame the server.
  if (r->status == 500 && r->Header("X-Zelvik-Res-Code")) {
    PrintOutcome(*r, err);
    return Fail(JobFailedError(*r, text));
  }
  if (r->status != 200 && r->status != 204) return Fail(StatusError(what, *r, job_route, text));
  PrintOutcome(*r, err);
  if (r->status == 204) {
    // A 204 has two meanings: without a response code the job is still unfinished, and with one it
    // has ended and has no solution to give.
    if (!r->Header("X-Zelvik-Res-Code")) {
      return Fail("the job has not finished yet: no result to fetch");
    }
    return Fail("the job ended without a solution (response " +
                r->Header("X-Zelvik-Res-Code").value_or("") + ")");
  }
  // The status is 200 here, so the body was collected in text and nothing was written to the
  // output.
  if (!is_solution) {
    if (!r->Header("X-Zelvik-Res-Code")) {
      return Fail(
          "the server's reply does not say the job's response code (X-Zelvik-Res-Code), so it "
          "is not taken as a solution");
    }
    return Fail("the job ended without a solution: " + std::string(utils::TrimSpace(text)));
  }
  return output.Commit();
}

Result<std::string> Submit(const Options& o) {
  HttpRequest request = NewRequest(o, "POST", "/api/v1/submit");
  AddUpload(o, request);
  request.headers.emplace_back("Accepts", "text/plain");
  std::string body;
  ResponseHandlers handlers;
  handlers.on_body = [&](std::string_view piece) -> Result<void> {
    if (body.size() < kMaxMessage) body.append(piece.substr(0, kMaxMessage - body.size()));
    return {};
  };
  Result<HttpResponse> r = Exchange(o.server, o.ca_file, request, handlers);
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(StatusError("submit", *r, false, body));
  // The header is preferred, and the trimmed body stands in when the header is absent.
  std::string token = r->Header("X-Zelvik-Job-Token").value_or(std::string(utils::TrimSpace(body)));
  if (token.empty()) return Fail("submit failed: the server's reply holds no job token");
  return token;
}

// The sink of a streaming solve: the log and the other streams go to err as they come, the
// final answer's solution to the output. With a progress line, the values callbacks keep it up
// to date below the log.
class StreamSink : public MessageSink {
 public:
  // Holds references to its arguments, so the options, output and stream must outlive it.
  StreamSink(const Options& o, SolutionOutput& output, std::ostream& err, ProgressLine* progress)
      : o_(o), output_(output), err_(err), progress_(progress) {}

  // The title stored here steers the OnPayload and OnEnd calls that follow for the same message.
  Result<void> OnHead(const MessageHead& head) override {
    title_ = head.title;
    if (title_ == "ok") {
      outcome_ = head;
    } else if (title_ == "fail") {
      outcome_ = head;
      // The text is gathered from pieces, so a new failure message must start from nothing.
      message_.clear();
    } else if (title_.starts_with("cb")) {
      if (PrintsCallback(title_)) {
        // The title cb-intsol with a header obj of 3 prints as "[cb-intsol] obj=3".
        std::string line = "[" + title_ + "]";
        for (const auto& [k, v] : head.headers) line += " " + k + "=" + v;
        if (progress_) progress_->Suspend();
        err_ << line << "\n" << std::flush;
        if (progress_) progress_->Resume();
      }
      // The figures take in callbacks that are not printed too, and the line is redrawn only when
      // Update returns true.
      if (progress_ && figures_.Update(head)) progress_->Show(figures_.Text());
    }
    return {};
  }

  Result<void> OnPayload(std::string_view piece) override {
    if (title_ == "log" || title_ == "msg" || title_ == "wrn" || title_ == "err") {
      // The progress line is taken away first so that the log text does not run into it.
      if (progress_) progress_->Suspend();
      err_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      err_.flush();
      // Drawn again only below a whole line: it would overwrite the start of a partial one.
      if (progress_ && piece.ends_with('\n')) progress_->Resume();
    } else if (title_ == "ok") {
      // With --accept the solution is fetched in that format once the stream has ended.
      if (o_.accept.empty() && outcome_.Find("res") == kResOk) return output_.Write(piece);
    } else if (title_ == "fail") {
      if (message_.size() < kMaxMessage) {
        message_.append(piece.substr(0, kMaxMessage - message_.size()));
      }
    }
    return {};
  }

  Result<void> OnEnd() override {
    // Set at the end of the message, not at its head, so a stream cut off inside the answer leaves
    // this empty and Stream reports a failure.
    if (title_ == "ok" || title_ == "fail") final_ = title_;
    return {};
  }

  // "ok", "fail", or empty when no final message came.
  const std::string& final_title() const { return final_; }
  const MessageHead& outcome() const { return outcome_; }
  const std::string& message() const { return message_; }

 private:
  // Whether the user asked (--callback) for the callback messages with this title; the
  // progress line may have asked the server for more.
  bool PrintsCallback(std::string_view title) const {
    auto asked = [&](std::string_view kind) {
      return std::find(o_.callbacks.begin(), o_.callbacks.end(), kind) != o_.callbacks.end();
    };
    // Asking for "values" prints every callback, while "simple" covers just the two titles named
    // below.
    if (asked("values")) return true;
    return asked("simple") && (title == "cb-code" || title == "cb-intsol");
  }

  const Options& o_;
  SolutionOutput& output_;
  std::ostream& err_;
  ProgressLine* progress_;  // nullptr: no progress line
  SolveFigures figures_;
  std::string title_;
  std::string final_;
  MessageHead outcome_;
  std::string message_;
};

// Takes its own copy of the options because on_head stores the server's job token in it, for the
// closing line and the later fetch.
Result<void> Stream(Options o, bool show_progress, std::ostream& out, std::ostream& err) {
  HttpRequest request;
  // Without a job token the problem is uploaded and solved in one request; with one, the job
  // already on the server is solved.
  if (o.job_token.empty()) {
    request = NewRequest(o, "POST", "/api/v1/submit+solve");
    AddUpload(o, request);
  } else {
    request = NewRequest(o, "GET", "/api/v1/solve");
  }
  request.headers.emplace_back("Accept", std::string(kMultiplex));
  // The extra kind goes into a copy, so o.callbacks still holds just what the user asked for and
  // PrintsCallback does not print the additions.
  std::vector<std::string> callbacks = o.callbacks;
  if (show_progress && std::find(callbacks.begin(), callbacks.end(), "values") == callbacks.end()) {
    callbacks.emplace_back("values");
  }
  // One header line per kind: the server does not split a comma-separated value.
  for (const std::string& s : o.streams) request.headers.emplace_back("X-Zelvik-Stream", s);
  for (const std::string& c : callbacks) request.headers.emplace_back("X-Zelvik-Callback", c);

  SolutionOutput output(o.output, out);
  std::optional<ProgressLine> progress;
  if (show_progress) progress.emplace(err);
  // The sink points into progress and output and the decoder refers to the sink, so the order of
  // these declarations matters: they are destroyed in reverse.
  StreamSink sink(o, output, err, progress ? &*progress : nullptr);
  MultiplexDecoder decoder(sink);
  bool streaming = false;
  std::string text;
  ResponseHandlers handlers;
  handlers.on_head = [&](const HttpResponse& r) -> Result<void> {
    streaming = r.status == 200 && BaseType(r.Header("Content-Type").value_or("")) == kMultiplex;
    // A 200 of another type fails at once. For other statuses the body is still collected, to be
    // quoted in the error.
    if (r.status == 200 && !streaming) {
      return Fail("solve failed: the server answered with " +
                  r.Header("Content-Type").value_or("no content type") +
                  " instead of a live stream");
    }
    if (auto token = r.Header("X-Zelvik-Job-Token")) {
      o.job_token = *token;
      // Printed when the head arrives, so the job can be named in another command while the solve
      // runs.
      err << "job " << *token << "\n" << std::flush;
    }
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> Result<void> {
    if (streaming) return decoder.Feed(piece);
    if (text.size() < kMaxMessage) text.append(piece.substr(0, kMaxMessage - text.size()));
    return {};
  };
  Result<HttpResponse> r = Exchange(o.server, o.ca_file, request, handlers);
  if (progress) progress->Suspend();  // whatever follows is the stream's end
  if (!r) return Fail(r.error());
  // Whether this was a job route is told from problem_file, because job_token may have been filled
  // in by on_head after an upload.
  if (!streaming) return Fail(StatusError("solve", *r, o.problem_file.empty(), text));
  if (Result<void> f = decoder.Finish(); !f) return f;
  if (sink.final_title().empty()) {
    return Fail("the solve's stream ended without a final answer");
  }
  const MessageHead& outcome = sink.outcome();
  std::string res = outcome.Find("res").value_or("");
  if (sink.final_title() == "fail") {
    std::string text(utils::TrimSpace(sink.message()));
    return Fail("the solve failed" + (res.empty() ? "" : " (" + res + ")") +
                (text.empty() ? "" : ": " + text));
  }
  // A final "ok" can still carry another response code. OnPayload wrote nothing in that case, so
  // no file was started.
  if (res != kResOk) {
    return Fail("the solve ended without a solution (response " + (res.empty() ? "?" : res) + ")");
  }
  // With a format asked for, OnPayload skipped the solution, so output is still unused and
  // FetchSolution opens one of its own.
  if (!o.accept.empty()) {
    // The closing line comes with the fetched solution.
    return FetchSolution(o, "fetching the solution", true, NewRequest(o, "GET", "/api/v1/solution"),
                         out, err);
  }
  std::string line = "job " + o.job_token + ": response " + res;
  if (auto trm = outcome.Find("trm")) line += ", termination " + *trm;
  err << line << "\n" << std::flush;
  // Reached only after the stream, the final title and the response code have passed their tests,
  // so a failed solve leaves no file under the final name.
  return output.Commit();
}

// Reads the log from o.offset once, or with o.follow until the job is done.
Result<void> ReadLog(const Options& o, std::ostream& dest) {
  // The position of the next byte to ask for, moved on after each reply.
  int64_t offset = o.offset;
  bool saw_done = false;
  for (;;) {
    HttpRequest request = NewRequest(o, "GET", "/api/v1/log?offset=" + std::to_string(offset));
    int64_t received = 0;
    bool ok = false;
    std::string text;
    ResponseHandlers handlers;
    // The status decides where the body goes: log bytes to dest, an error's text to the message.
    handlers.on_head = [&](const HttpResponse& r) -> Result<void> {
      ok = r.status == 200;
      return {};
    };
    handlers.on_body = [&](std::string_view piece) -> Result<void> {
      if (!ok) {
        if (text.size() < kMaxMessage) text.append(piece.substr(0, kMaxMessage - text.size()));
        return {};
      }
      dest.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      dest.flush();
      received += static_cast<int64_t>(piece.size());
      return {};
    };
    Result<HttpResponse> r = Exchange(o.server, o.ca_file, request, handlers);
    if (!r) return Fail(r.error());
    if (!ok) return Fail(StatusError("reading the log", *r, true, text));
    // Without the offset header there is no log yet, and the body is empty.
    if (auto at = r->Header("X-Zelvik-Log-Offset")) {
      int64_t pos = 0;
      auto [end, ec] = std::from_chars(at->data(), at->data() + at->size(), pos);
      // The whole header must be a number that is not negative, so "12x" and "-3" are both
      // refused.
      if (ec != std::errc() || end != at->data() + at->size() || pos < 0) {
        return Fail("reading the log failed: the server sent the bad offset '" + *at + "'");
      }
      // Counts from where the server says it began, not from what was asked. A reply that starts
      // at 100 and brings 40 bytes makes the next request ask for 140.
      offset = pos + received;
    }
    // Without follow one read is enough. With it the loop ends after the extra read that follows
    // the state "done".
    if (!o.follow || saw_done) return {};
    std::optional<std::string> state = r->Header("X-Zelvik-Job-State");
    if (!state)
      return Fail(
          "reading the log failed: the server did not say whether the job "
          "is done");
    if (*state == "done") {
      // One more read returns whatever was written last.
      saw_done = true;
    } else if (received == 0) {
      // Waits only after an empty reply; while data keeps coming, the next read follows at once.
      std::this_thread::sleep_for(o.poll_interval);
    }
  }
}

// Takes its own copy of the options, since the new token, the follow flag and the offset are all
// set in it.
Result<void> Background(Options o, std::ostream& out, std::ostream& err) {
  if (o.job_token.empty()) {
    Result<std::string> token = Submit(o);
    if (!token) return Fail(token.error());
    o.job_token = *token;
  }
  HttpRequest request = NewRequest(o, "GET", "/api/v1/solve-background");
  std::string text;
  ResponseHandlers handlers;
  handlers.on_body = [&](std::string_view piece) -> Result<void> {
    if (text.size() < kMaxMessage) text.append(piece.substr(0, kMaxMessage - text.size()));
    return {};
  };
  Result<HttpResponse> r = Exchange(o.server, o.ca_file, request, handlers);
  if (!r) return Fail(r.error());
  if (r->status != 204 && r->status != 200) {
    return Fail(StatusError("starting the solve", *r, true, text));
  }
  // The token is the command's only result here, so it goes to out. When waiting, it goes to err
  // and leaves out to the solution.
  if (o.no_wait) {
    out << o.job_token << "\n" << std::flush;
    return {};
  }
  err << "job " << o.job_token << "\n" << std::flush;
  o.follow = true;
  o.offset = 0;
  // Following the log doubles as the wait: ReadLog succeeds only after the state "done", so the
  // solution is fetched from a job that has ended. A failed read ends the command before the
  // fetch.
  if (Result<void> l = ReadLog(o, err); !l) return l;
  return FetchSolution(o, "fetching the solution", true, NewRequest(o, "GET", "/api/v1/solution"),
                       out, err);
}

// The body of a GET that answers 200 or 204 with a short text.
Result<std::string> GetText(const Options& o, const std::string& what, const std::string& target,
                            bool job_route) {
  HttpRequest request = NewRequest(o, "GET", target);
  if (!job_route) request.headers.emplace_back("Accept", "text/plain");
  std::string body;
  ResponseHandlers handlers;
  handlers.on_body = [&](std::string_view piece) -> Result<void> {
    if (body.size() < kMaxMessage) body.append(piece.substr(0, kMaxMessage - body.size()));
    return {};
  };
  Result<HttpResponse> r = Exchange(o.server, o.ca_file, request, handlers);
  if (!r) return Fail(r.error());
  if (r->status != 200 && r->status != 204) return Fail(StatusError(what, *r, job_route, body));
  // Empty after a 204 without a body, which callers must allow for.
  return body;
}

Result<void> SimpleGet(const Options& o, const std::string& what, const std::string& target,
                       bool job_route, std::ostream& out) {
  Result<std::string> body = GetText(o, what, target, job_route);
  if (!body) return Fail(body.error());
  // An empty reply prints nothing, not even a newline; otherwise one is added only if the text
  // does not end with it.
  if (!body->empty()) {
    out << *body;
    if (!body->ends_with('\n')) out << "\n";
    out.flush();
  }
  return {};
}

Result<void> PrintVersions(const Options& o, std::ostream& out) {
  // Printed before the server is asked, so the client's own version shows even when the server
  // cannot be reached.
  out << "orvane-client " ORVANE_CLIENT_VERSION "\n" << std::flush;
  if (!o.server_named) return {};
  Result<std::string> server = GetText(o, "asking the server's version", "/api/v1/version", false);
  if (!server) return Fail(server.error());
  out << "server " << utils::TrimSpace(*server) << "\n" << std::flush;
  return {};
}

// Tells Run whether the plain text default for terminals applies. In the background without
// waiting, only a token is printed, so the answer is no.
bool WritesSolution(const Options& o) {
  // Without a default case, compilers can warn when a new command is not listed here.
  switch (o.command) {
    case Command::kSolve:
    case Command::kStream:
    case Command::kSolution:
      return true;
    case Command::kBackground:
      return !o.no_wait;
    case Command::kHelp:
    case Command::kSubmit:
    case Command::kLog:
    case Command::kBreak:
    case Command::kVersion:
    case Command::kClientVersion:
      return false;
  }
  return false;
}

Result<void> RunCommand(const Options& o, bool show_progress, std::ostream& out,
                        std::ostream& err) {
  switch (o.command) {
    case Command::kHelp:
      out << UsageText();
      return {};
    case Command::kSubmit: {
      Result<std::string> token = Submit(o);
      if (!token) return Fail(token.error());
      out << *token << "\n" << std::flush;
      return {};
    }
    case Command::kSolve:
      // The presence of a job token chooses between uploading a problem and solving one the server
      // already holds, and job_route follows that choice.
      if (o.job_token.empty()) {
        HttpRequest request = NewRequest(o, "POST", "/api/v1/submit+solve");
        AddUpload(o, request);
        return FetchSolution(o, "solve", false, request, out, err);
      }
      return FetchSolution(o, "solve", true, NewRequest(o, "GET", "/api/v1/solve"), out, err);
    case Command::kStream:
      return Stream(o, show_progress, out, err);
    case Command::kBackground:
      return Background(o, out, err);
    case Command::kSolution:
      return FetchSolution(o, "fetching the solution", true,
                           NewRequest(o, "GET", "/api/v1/solution"), out, err);
    case Command::kLog:
      return ReadLog(o, out);
    case Command::kBreak:
      // The reply's text, if there is one, goes to out, and the confirmation below to err only
      // after the server has accepted.
      if (Result<void> r = SimpleGet(o, "break", "/api/v1/break", true, out); !r) return r;
      err << "asked job " << o.job_token << " to stop\n" << std::flush;
      return {};
    case Command::kVersion:
      return SimpleGet(o, "version", "/api/v1/version", false, out);
    case Command::kClientVersion:
      return PrintVersions(o, out);
  }
  return {};
}

}  // namespace

int Run(const std::vector<std::string>& args, const char* env_token, std::ostream& out,
        std::ostream& err, Terminals terminals) {
  Result<Options> o = ParseArgs(args, env_token);
  if (!o) {
    err << "orvane-client: " << o.error().text() << "\n" << std::flush;
    return 1;
  }
  // Checked before any request is made. An empty name means that no problem file was given, so
  // there is nothing to check.
  if (o->problem_file.size() > 0 && !std::filesystem::is_regular_file(o->problem_file)) {
    err << "orvane-client: the problem file '" << o->problem_file << "' does not exist\n"
        << std::flush;
    return 1;
  }
  // A person reading the solution gets the text report; a script keeps the binary default.
  if (terminals.out && o->accept.empty() && o->output.empty() && WritesSolution(*o)) {
    // This reaches further than the Accept header: FetchSolution then takes plain text as a
    // solution, and Stream fetches the solution with a second request instead of from the stream.
    o->accept = "text/plain";
  }
  // A choice made in the options wins; without one, the line is shown when err is a terminal.
  const bool show_progress = o->progress.value_or(terminals.err);
  if (Result<void> r = RunCommand(*o, show_progress, out, err); !r) {
    // Flushed first, so that output already produced comes before the error when both go to the
    // same terminal.
    out.flush();
    err << "orvane-client: " << r.error().text() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace orvane::client
