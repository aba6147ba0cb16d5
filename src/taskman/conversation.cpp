// Running one job: starting its solver process, uploading the problem, and following the
// solver's messages to its final answer, relaying them to a streaming client when there is one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "database/models/job_model.h"
#include "logging/serverlog.h"
#include "process/process.h"
#include "taskman/message_reader.h"
#include "taskman/taskman.h"
#include "utils/files.h"

namespace orvane::taskman {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kResOk[] = "ZVX_RES_OK";
constexpr char kHardTimeoutMessage[] = "Hard solver server timeout was reached";
constexpr size_t kScratchSize = 8192;
// How long a solver whose output ended may take to exit by itself before it counts as alive.
constexpr auto kSettleTime = std::chrono::seconds(1);

// Failures on the server's side of a run (its files, the streaming client, the database), as
// opposed to the solver's; the text says what failed.
const ErrorKind ServerSide{"server side"};
// The solver went away before its final answer: its output ended, or it stopped reading.
const ErrorKind SolverGone{"The solver's output ended before its final answer"};

Error ServerError(const std::string& what, const Error& e) {
  return Error(ServerSide, what + ": " + e.text());
}

Error ErrnoError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

// A failure text may end in a C string's terminator; it is not part of the text.
std::string StripZero(std::string s) {
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string Or(const std::optional<std::string>& v, const char* dflt) { return v ? *v : dflt; }

Result<void> WriteFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<int> CreateOwnerOnly(const std::string& path, int extra_flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return fd;
}

Result<void> RecordResult(std::uint64_t id, std::int64_t runtime_ns, std::string response,
                          std::string termination, std::string message) {
  models::Job job;
  job.ID = id;
  job.RuntimeNS = runtime_ns;
  job.Response = std::move(response);
  job.TerminationCode = std::move(termination);
  job.Message = std::move(message);
  return job.UpdateResult();
}

Result<void> WriterResult(const msgio::IoResult& r) {
  if (r.ok()) return {};
  return Fail(*r.err);
}

// A write to the streaming client; its failure means the client went away.
Result<void> ToClient(const Result<void>& r) {
  if (r) return {};
  return Fail(ServerError("The streaming client went away", r.error()));
}
Result<void> ToClient(const msgio::IoResult& r) { return ToClient(WriterResult(r)); }

// Errors of reading the solver's messages: the output ended, or the solver sent garbage.
Error SolverReadError(const Error& e) {
  if (e.Is(msgio::UnexpectedEnd) || e.Is(msgio::EndOfData)) return MakeError(SolverGone);
  return e;
}

// A write to the solver; its failure means the solver went away.
Result<void> ToSolver(const Result<void>& r) {
  if (r) return {};
  return Fail(Error(SolverGone, "Failed to write to the solver: " + r.error().text()));
}
Result<void> ToSolver(const msgio::IoResult& r) { return ToSolver(WriterResult(r)); }

// Waits up to `patience` for the process to end by itself.
std::optional<process::ExitStatus> AwaitEnd(SolverProcess& p, std::chrono::nanoseconds patience) {
  const auto until = Clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (std::optional<process::ExitStatus> st = p.TryWait()) return st;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

// One run's conversation with its solver. Lives on the worker's thread. Errors of the server's
// side carry the kind ServerSide; any other error is the solver's.
class Conversation {
 public:
  Conversation(TaskManager& tm, TaskItem& item, msgio::BasicMessageIO& io, int log_fd)
      : tm_(tm), item_(item), io_(io), log_fd_(log_fd), client_(item.respstream) {}

  // Steps after the channel exists; the job's outcome is recorded or the error returned.
  Result<void> Run() {
    if (auto u = upload(); !u) return u;
    return converse();
  }

 private:
  Result<void> upload() EXCLUDES(item_.mux) {
    const std::string path = (std::filesystem::path(item_.jobDir) / item_.fileName).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error(ServerSide, ErrnoError("open " + path, errno).text()));
    Result<void> r = sendProblem(fd);
    utils::CloseOrPanic(fd, path);
    return r;
  }

  Result<void> sendProblem(int fd) EXCLUDES(item_.mux) {
    MutexLock lock(&item_.mux);
    if (auto r = ToSolver(io_.NewMessage()); !r) return r;
    if (auto r = ToSolver(io_.Write("data\ncontent-type:" + item_.contentType + "\n\n")); !r) {
      return r;
    }
    char buf[kScratchSize];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error(ServerSide, ErrnoError("read problem", errno).text()));
      }
      if (n == 0) break;
      if (auto r = ToSolver(io_.Write(buf, static_cast<size_t>(n))); !r) return r;
    }
    return ToSolver(io_.EndMessage());
  }

  // The next message of the solver; its end is an error.
  Result<msgio::MsgReader> next() {
    std::optional<msgio::MsgReader> m = io_.MsgChan().Receive();
    if (!m) return Fail(MakeError(SolverGone));
    return *m;
  }

  // The reply to the problem, the "start" message and the conversation proper.
  Result<void> converse() {
    auto loaded = awaitLoad();
    if (!loaded) return Fail(SolverReadError(loaded.error()));
    if (!*loaded) return {};
    {
      MutexLock lock(&item_.mux);
      if (auto r = ToSolver(io_.NewMessage()); !r) return r;
      if (auto r = ToSolver(io_.Write(StartMessage(tm_.solverThreads_, item_.cbflags))); !r) {
        return r;
      }
      if (auto r = ToSolver(io_.EndMessage()); !r) return r;
      item_.solving = true;
      if (item_.stop_requested) {
        if (auto r = ToSolver(io_.NewMessage()); !r) return r;
        if (auto r = ToSolver(io_.Write("stop\n\n")); !r) return r;
        if (auto r = ToSolver(io_.EndMessage()); !r) return r;
      }
    }
    Result<void> r = client_ ? communicateWithCallbacks() : communicate();
    if (!r && !r.error().Is(ServerSide)) return Fail(SolverReadError(r.error()));
    return r;
  }

  // True when the solver loaded the problem; false when it refused it (result recorded).
  Result<bool> awaitLoad() {
    auto m = next();
    if (!m) return Fail(m.error());
    MessageReader mr(*m);
    auto title = mr.ReadLine();
    if (!title) return Fail(title.error());
    if (*title == "ok") {
      if (auto h = mr.ReadHeaders([](const HeaderLine&) {}); !h) return Fail(h.error());
      if (auto d = mr.Discard(); !d) return Fail(d.error());
      return true;
    }
    if (*title != "fail") return Fail(MakeError(UnexpectedMessage));

    std::optional<std::string> res;
    std::optional<Error> werr;
    if (client_) werr = relay(client_->NewMessage());
    relayText("fail\n", werr);
    auto h = mr.ReadHeaders([&](const HeaderLine& line) {
      if (line.setting && line.setting->first == "res") res = line.setting->second;
      relayText(line.line + "\n", werr);
    });
    if (!h) return Fail(h.error());
    relayText("\n", werr);
    auto text = mr.ReadRest();
    if (!text) return Fail(text.error());
    std::string message = StripZero(std::move(*text));
    if (auto rec = record(0, Or(res, kResUnknown), "", message); !rec) return Fail(rec.error());
    relayText(message, werr);
    if (client_ && !werr) werr = relay(client_->EndMessage());
    if (werr) return Fail(ServerError("The streaming client went away", *werr));
    item_.final_relayed = client_ != nullptr;
    return false;
  }

  // Writes to the streaming client, if any, unless an earlier write failed.
  void relayText(std::string_view s, std::optional<Error>& werr) {
    if (!client_ || werr) return;
    if (auto w = client_->Write(s); !w.ok()) werr = *w.err;
  }
  static std::optional<Error> relay(const Result<void>& r) {
    if (r) return std::nullopt;
    return r.error();
  }

  Result<void> record(std::int64_t runtime, std::string response, std::string termination,
                      std::string message) {
    auto rec = RecordResult(item_.id, runtime, std::move(response), std::move(termination),
                            std::move(message));
    if (!rec) return Fail(ServerError("Failed to record the result", rec.error()));
    return {};
  }

  void parseStats(const HeaderLine& line) {
    if (!line.setting) return;
    const auto& [key, value] = *line.setting;
    const char* b = value.data();
    const char* e = b + value.size();
    if (key == "memusekb") {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec == std::errc() && p == e && b != e) item_.last_memusekb = v;
    } else if (key == "cpuloadpct") {
      std::int32_t v = 0;
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec == std::errc() && p == e && b != e) item_.last_cpusepct = v;
    }
  }

  Result<void> readStats(MessageReader& mr) {
    if (auto h = mr.ReadHeaders([this](const HeaderLine& l) { parseStats(l); }); !h) return h;
    return mr.Discard();
  }

  Result<void> toLog(const char* p, size_t n) {
    if (auto w = WriteFd(log_fd_, p, n); !w) {
      return Fail(ServerError("Failed to write the solver log", w.error()));
    }
    return {};
  }

  std::int64_t since(Clock::time_point start) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }

  // Stores the rest of the final "ok" as the solution; with a client, relays it first. A
  // solution that cannot be stored still reaches the client whole; the job then fails.
  Result<void> storeSolution(MessageReader& mr) {
    const std::string path = (std::filesystem::path(item_.jobDir) / "solution.b.zst").string();
    auto fd = CreateOwnerOnly(path, O_TRUNC);
    std::optional<Error> stored;
    if (!fd) stored = fd.error();
    auto copied = mr.CopyRest([&](const char* p, size_t n) -> Result<void> {
      if (client_) {
        if (auto w = ToClient(client_->Write(p, n)); !w) return w;
      }
      if (!stored) {
        if (auto w = WriteFd(*fd, p, n); !w) stored = w.error();
      }
      if (stored && !client_) return Fail(ServerError("Failed to store the solution", *stored));
      return {};
    });
    if (fd) utils::CloseOrPanic(*fd, path);
    if (copied && stored) copied = Fail(ServerError("Failed to store the solution", *stored));
    if (!copied) {
      // A cut-off solution must not look like one.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      logging::Debugf("Error storing the solution: %s", copied.error());
    }
    return copied;
  }

  Result<void> communicate() {
    const Clock::time_point start = Clock::now();
    while (true) {
      auto m = next();
      if (!m) return Fail(m.error());
      MessageReader mr(*m);
      auto title = mr.ReadLine();
      if (!title) return Fail(title.error());

      if (*title == "ok") {
        std::int64_t runtime = since(start);
        std::optional<std::string> res, trm;
        auto h = mr.ReadHeaders([&](const HeaderLine& l) { keepResult(l, res, trm); });
        if (!h) return h;
        if (auto s = storeSolution(mr); !s) return s;
        return record(runtime, Or(res, kResOk), Or(trm, kResOk), "");
      }
      if (*title == "log") {
        if (auto h = mr.ReadHeaders([](const HeaderLine&) {}); !h) return h;
        auto c = mr.CopyRest([this](const char* p, size_t n) { return toLog(p, n); });
        if (!c) return c;
        continue;
      }
      if (*title == "fail") {
        std::int64_t runtime = since(start);
        std::optional<std::string> res, trm;
        auto h = mr.ReadHeaders([&](const HeaderLine& l) { keepResult(l, res, trm); });
        if (!h) return h;
        auto text = mr.ReadRest();
        if (!text) return Fail(text.error());
        return record(runtime, Or(res, kResUnknown), "", StripZero(std::move(*text)));
      }
      if (*title == "stats") {
        if (auto s = readStats(mr); !s) return s;
        continue;
      }
      if (auto d = mr.Discard(); !d) return d;
      logging::Warningf("Unhandled PIPE message: %s", *title);
    }
  }

  static bool Relayed(std::string_view title) {
    for (std::string_view t :
         {"msg", "wrn", "err", "cbmap", "cb-code", "cb-info", "cb-warn", "cb-intsol"}) {
      if (t == title) return true;
    }
    return false;
  }

  static void keepResult(const HeaderLine& l, std::optional<std::string>& res,
                         std::optional<std::string>& trm) {
    if (!l.setting) return;
    if (l.setting->first == "res") res = l.setting->second;
    if (l.setting->first == "trm") trm = l.setting->second;
  }

  Result<void> communicateWithCallbacks() {
    msgio::BasicMessageStreamWriter& w = *client_;
    const Clock::time_point start = Clock::now();
    while (true) {
      auto m = next();
      if (!m) return Fail(m.error());
      MessageReader mr(*m);
      auto title = mr.ReadLine();
      if (!title) return Fail(title.error());

      if (*title == "ok" || *title == "fail") {
        std::int64_t runtime = since(start);
        if (auto r = ToClient(w.NewMessage()); !r) return r;
        std::optional<Error> werr;
        relayText(*title + "\n", werr);
        std::optional<std::string> res, trm;
        auto h = mr.ReadHeaders([&](const HeaderLine& l) {
          keepResult(l, res, trm);
          relayText(l.line + "\n", werr);
        });
        if (!h) return h;
        relayText("\n", werr);
        if (werr) return Fail(ServerError("The streaming client went away", *werr));
        Result<void> rec;
        if (*title == "ok") {
          if (auto s = storeSolution(mr); !s) return s;
          rec = record(runtime, Or(res, kResOk), Or(trm, kResOk), "");
        } else {
          auto text = mr.ReadRest();
          if (!text) return Fail(text.error());
          std::string message = StripZero(std::move(*text));
          if (auto r = ToClient(w.Write(message)); !r) return r;
          rec = record(0, Or(res, kResUnknown), "", std::move(message));
        }
        if (auto e = ToClient(w.EndMessage()); !e) return e;
        item_.final_relayed = true;
        return rec;
      }
      if (*title == "log") {
        if (auto h = mr.ReadHeaders([](const HeaderLine&) {}); !h) return h;
        if (item_.cbflags & CBFlag_LOG_STREAM) {
          if (auto r = ToClient(w.NewMessage()); !r) return r;
          if (auto r = ToClient(w.Write("log\n\n")); !r) return r;
          auto c = mr.CopyRest([&](const char* p, size_t n) -> Result<void> {
            if (auto r = ToClient(w.Write(p, n)); !r) return r;
            return toLog(p, n);
          });
          if (!c) return c;
          if (auto r = ToClient(w.EndMessage()); !r) return r;
        } else {
          auto c = mr.CopyRest([this](const char* p, size_t n) { return toLog(p, n); });
          if (!c) return c;
        }
        continue;
      }
      if (Relayed(*title)) {
        if (auto r = ToClient(w.NewMessage()); !r) return r;
        if (auto r = ToClient(w.Write(*title + "\n")); !r) return r;
        auto c = mr.CopyRest(
            [&](const char* p, size_t n) -> Result<void> { return ToClient(w.Write(p, n)); });
        if (!c) return c;
        if (auto r = ToClient(w.EndMessage()); !r) return r;
        continue;
      }
      if (*title == "stats") {
        if (auto s = readStats(mr); !s) return s;
        continue;
      }
      if (auto d = mr.Discard(); !d) {
        logging::Debugf("Error flushing unhandled message: %s", d.error());
        return d;
      }
      logging::Warningf("Unhandled PIPE message: %s", *title);
    }
  }

  TaskManager& tm_;
  TaskItem& item_;
  msgio::BasicMessageIO& io_;
  int log_fd_;
  msgio::BasicMessageStreamWriter* client_;
};

JobFailure TaskManager::failureOf(TaskItem& item, const Error& e) {
  switch (item.abort_cause.load()) {
    case AbortCause::kServerStopped:
      return {kResServerStopped,
              "Server stopped: the solver did not stop within the grace period and was killed"};
    case AbortCause::kDeleted:
      return {kResUnknown, "The job was deleted"};
    case AbortCause::kNone:
      break;
  }
  if (item.ctx->Cancelled()) return {kResHardTimeout, kHardTimeoutMessage, jobTimeout_.count()};
  if (e.Is(ServerSide)) return {kResServerIo, e.text()};

  SolverProcess* p;
  {
    MutexLock lock(&item.mux);
    p = item.p.get();
  }
  if (p == nullptr) return {kResSolverProcess, e.text()};
  // A solver that crashed or exited has closed its output on the way: give it a moment to be
  // reaped, so that the message can say how it ended. One that is still there is ended later.
  const bool ended = e.Is(SolverGone);
  std::optional<process::ExitStatus> end =
      AwaitEnd(*p, ended ? std::chrono::nanoseconds(kSettleTime) : std::chrono::nanoseconds(0));
  if (!end) return {kResSolverProcess, e.text() + "; the server ended the solver process"};
  std::string message = "The solver process " + ExitText(*end) + " before its final answer";
  if (!ended) message += " (" + e.text() + ")";
  return {kResSolverProcess, message};
}

std::optional<JobFailure> TaskManager::runTask(TaskItem& item) {
  Result<bool> running =
      models::MoveJobState(item.id, models::JobStateStarted, models::JobStateRunning);
  if (!running) {
    // The database failed, not a race: the job must not stay started for ever.
    item.mux.Unlock();
    failJob(item.id, models::JobStateStarted,
            {kResServerIo, "Failed to record the job's run: " + running.error().text()});
    return std::nullopt;
  }
  if (!*running) {
    item.mux.Unlock();
    logging::Debugf("Job %d: %v", item.id, MakeError(StatusUpdateFailure));
    return std::nullopt;
  }
  // The hard time limit fires the job's cancellation, which kills the solver process.
  std::optional<process::Timer> deadline;
  if (jobTimeout_.count() > 0) {
    std::shared_ptr<CancelSignal> ctx = item.ctx;
    item.cancel_func = [ctx] { ctx->Cancel(); };
    deadline.emplace(jobTimeout_, [ctx] { ctx->Cancel(); });
  }

  std::optional<std::string> dir = solverDir(item.useZelvikVer);
  if (!dir) {
    item.mux.Unlock();
    return JobFailure{kResSolverProcess,
                      "Solver version " + item.useZelvikVer + " is not installed on the server"};
  }
  const std::string program = (std::filesystem::path(*dir) / "zelvikpipe").string();
  logging::Debugf("RUN: %s %v", program, ListText(zelvikpipeArgs_));
  auto started = launcher_->Start(program, zelvikpipeArgs_, true);
  if (!started) {
    item.mux.Unlock();
    return JobFailure{kResSolverProcess, "Failed to start the solver: " + started.error().text()};
  }
  item.p = std::move(*started);
  SolverProcess* p = item.p.get();
  item.ctx->Arm([p] { p->Kill(); });

  auto io = msgio::NewBasicMessageIO(p->StdoutFd(), p->StdinFd());
  if (!io) {
    item.mux.Unlock();
    std::string why = "The solver did not send its greeting";
    if (!io.error().Is(msgio::EndOfData)) why += ": " + io.error().text();
    return failureOf(item, Error(SolverGone, why));
  }
  item.sio = std::move(*io);
  msgio::BasicMessageIO& channel = *item.sio;
  item.mux.Unlock();

  const std::string log_path = (std::filesystem::path(item.jobDir) / "solver.log").string();
  auto log_fd = CreateOwnerOnly(log_path, O_APPEND);
  if (!log_fd)
    return failureOf(item, ServerError("Failed to create the solver log", log_fd.error()));
  Conversation conversation(*this, item, channel, *log_fd);
  auto r = conversation.Run();
  utils::CloseOrPanic(*log_fd, log_path);
  if (r) return std::nullopt;
  logging::Debugf("Job %d: %v", item.id, r.error());
  return failureOf(item, r.error());
}

}  // namespace orvane::taskman
