// Running one job: starting its solver process, uploading the problem, and following the
// solver's messages to its final answer, relaying them to a streaming client when there is one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "database/models/job_model.h"
#include "logging/serverlog.h"
#include "process/process.h"
#include "solverproto/codes.h"
#include "solverproto/message.h"
#include "solverproto/vocabulary.h"
#include "taskman/taskman.h"
#include "utils/deadline.h"
#include "utils/fd.h"

namespace orvane::taskman {
namespace {

namespace sp = solverproto;
using Clock = std::chrono::steady_clock;
using sp::HeaderLine;
using sp::MessageReader;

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

using utils::ErrnoError;

// A failure text may end in a C string's terminator; it is not part of the text.
std::string StripZero(std::string s) {
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string Or(const std::optional<std::string>& v, const char* dflt) { return v ? *v : dflt; }

Result<int> CreateOwnerOnly(const std::string& path, int extra_flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return fd;
}

Result<void> RecordResult(database::Connection& db, std::uint64_t id, std::int64_t runtime_ns,
                          std::string response, std::string termination, std::string message) {
  models::Job job;
  job.ID = id;
  job.RuntimeNS = runtime_ns;
  job.Response = std::move(response);
  job.TerminationCode = std::move(termination);
  job.Message = std::move(message);
  return job.UpdateResult(db);
}

// A write to the streaming client; its failure means the client went away.
Result<void> ToClient(const Result<void>& r) {
  if (r) return {};
  return Fail(ServerError("The streaming client went away", r.error()));
}

// Errors of reading the solver's messages: the output ended, or the solver sent garbage.
Error SolverReadError(const Error& e) {
  if (e.Is(msgio::UnexpectedEnd)) return MakeError(SolverGone);
  return e;
}

// A write to the solver; its failure means the solver went away.
Result<void> ToSolver(const Result<void>& r) {
  if (r) return {};
  return Fail(Error(SolverGone, "Failed to write to the solver: " + r.error().text()));
}

// Messages that reach a streaming client as the solver sent them.
bool Relayed(std::string_view title) {
  for (std::string_view t :
       {sp::kTitleMsg, sp::kTitleWrn, sp::kTitleErr, sp::kTitleCbMap, sp::kTitleCbCode,
        sp::kTitleCbInfo, sp::kTitleCbWarn, sp::kTitleCbIntSol}) {
    if (t == title) return true;
  }
  return false;
}

// How a run with a streaming client differs from one without: one conversation loop follows
// these rules, each a difference that clients and records rely on.
struct StreamRules {
  // The final answer ("ok" with the solution, or "fail" with its text, also a refused problem)
  // goes to the client as the solver sent it, header lines included, besides being recorded.
  bool relay_final = false;
  // The solver log goes to the client as "log" messages as well as to the log file: only when
  // the client asked for it (CBFlag_LOG_STREAM).
  bool relay_log = false;
  // Stream and callback messages (see Relayed) go to the client whole; without a client
  // nobody asked for them, and they are dropped as unhandled.
  bool relay_callbacks = false;
  // A final "fail" is recorded with no run time, as a refused problem is; a run without a
  // client records the time since "start". Both stay as they were recorded so far, so that
  // stored jobs and new ones read alike.
  bool fail_without_runtime = false;

  static StreamRules For(const msgio::BasicMessageStreamWriter* client, CallbackFlags flags) {
    const bool streaming = client != nullptr;
    return {streaming, streaming && (flags & CBFlag_LOG_STREAM) != 0, streaming, streaming};
  }
};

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

// Reads the solver's greeting and builds the channel to it.
Result<std::unique_ptr<msgio::BasicMessageIO>> OpenChannel(SolverProcess& p) {
  auto io = msgio::NewBasicMessageIO(p.StdoutFd(), p.StdinFd());
  if (io) return io;
  std::string why = "The solver did not send its greeting";
  if (!io.error().Is(msgio::EndOfData)) why += ": " + io.error().text();
  return Fail(SolverGone, why);
}

}  // namespace

// One run's conversation with its solver. Lives on the worker's thread. Errors of the server's
// side carry the kind ServerSide; any other error is the solver's.
class Conversation {
 public:
  // Owns log_fd, the solver log at log_path.
  Conversation(TaskManager& tm, TaskItem& item, msgio::BasicMessageIO& io, int log_fd,
               std::string log_path)
      : tm_(tm),
        item_(item),
        io_(io),
        log_fd_(log_fd),
        log_path_(std::move(log_path)),
        client_(item.respstream_),
        rules_(StreamRules::For(item.respstream_, item.cbflags_)) {}

  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation() {
    if (auto c = closeLog(); !c) logging::Warningf("Job %d: %v", item_.id_, c.error());
  }

  // Steps after the channel exists; the job's outcome is recorded or the error returned.
  Result<void> Run() {
    if (auto u = upload(); !u) return u;
    return converse();
  }

 private:
  Result<void> upload() EXCLUDES(item_.mux_) {
    const std::string path = (std::filesystem::path(item_.jobDir_) / item_.fileName_).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error(ServerSide, ErrnoError("open " + path, errno).text()));
    Result<void> r = sendProblem(fd);
    Result<void> c = tm_.files_->Close(fd, path);
    if (r && !c) return Fail(Error(ServerSide, c.error().text()));
    return r;
  }

  Result<void> sendProblem(int fd) EXCLUDES(item_.mux_) {
    MutexLock lock(&item_.mux_);
    if (auto r = ToSolver(io_.NewMessage()); !r) return r;
    const std::string head =
        sp::FormatMessage(sp::kTitleData, {{sp::kKeyContentType, item_.contentType_}}, "");
    if (auto r = ToSolver(io_.Write(head)); !r) return r;
    char buf[kScratchSize];
    while (true) {
      Result<size_t> n = utils::ReadSome(fd, buf, sizeof buf, "read problem");
      if (!n) return Fail(Error(ServerSide, n.error().text()));
      if (*n == 0) break;
      if (auto r = ToSolver(io_.Write(buf, *n)); !r) return r;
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
      MutexLock lock(&item_.mux_);
      if (auto r = ToSolver(io_.NewMessage()); !r) return r;
      if (auto r = ToSolver(io_.Write(StartMessage(tm_.solverThreads_, item_.cbflags_))); !r) {
        return r;
      }
      if (auto r = ToSolver(io_.EndMessage()); !r) return r;
      item_.solving_ = true;
      if (item_.stop_requested_ || item_.time_up_) {
        if (auto r = ToSolver(tm_.sendStop(item_)); !r) return r;
      }
    }
    Result<void> r = communicate();
    if (!r && !r.error().Is(ServerSide)) return Fail(SolverReadError(r.error()));
    return r;
  }

  // True when the solver loaded the problem; false when it refused it (result recorded).
  Result<bool> awaitLoad() {
    auto m = next();
    if (!m) return Fail(m.error());
    MessageReader mr(*m);
    auto title = mr.ReadTitle();
    if (!title) return Fail(title.error());
    if (*title == sp::kTitleOk) {
      if (auto h = mr.ReadHeaders([](const HeaderLine&) {}); !h) return Fail(h.error());
      if (auto d = mr.Discard(); !d) return Fail(d.error());
      return true;
    }
    if (*title != sp::kTitleFail) return Fail(MakeError(UnexpectedMessage));
    if (auto c = closeLog(); !c) return Fail(c.error());

    std::optional<std::string> res;
    std::optional<Error> werr;
    if (rules_.relay_final) werr = relay(client_->NewMessage());
    relayText(*title + "\n", werr);
    auto h = mr.ReadHeaders([&](const HeaderLine& line) {
      if (line.setting && line.setting->first == sp::kKeyRes) res = line.setting->second;
      relayText(line.line + "\n", werr);
    });
    if (!h) return Fail(h.error());
    relayText("\n", werr);
    auto text = mr.ReadRest();
    if (!text) return Fail(text.error());
    std::string message = StripZero(std::move(*text));
    if (auto rec = record(0, Or(res, kResUnknown), "", message); !rec) return Fail(rec.error());
    relayText(message, werr);
    if (rules_.relay_final && !werr) werr = relay(client_->EndMessage());
    if (werr) return Fail(ServerError("The streaming client went away", *werr));
    item_.final_relayed_ = rules_.relay_final;
    return false;
  }

  // Writes part of the final answer to the streaming client, unless an earlier write failed.
  void relayText(std::string_view s, std::optional<Error>& werr) {
    if (!rules_.relay_final || werr) return;
    if (auto w = client_->Write(s); !w) werr = w.error();
  }
  static std::optional<Error> relay(const Result<void>& r) {
    if (r) return std::nullopt;
    return r.error();
  }

  Result<void> record(std::int64_t runtime, std::string response, std::string termination,
                      std::string message) {
    auto rec = RecordResult(tm_.db_, item_.id_, runtime, std::move(response),
                            std::move(termination), std::move(message));
    if (!rec) return Fail(ServerError("Failed to record the result", rec.error()));
    return {};
  }

  void parseStats(const HeaderLine& line) {
    if (!line.setting) return;
    const auto& [key, value] = *line.setting;
    const char* b = value.data();
    const char* e = b + value.size();
    if (key == sp::kKeyMemUseKb) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec == std::errc() && p == e && b != e) item_.last_memusekb_ = v;
    } else if (key == sp::kKeyCpuLoadPct) {
      std::int32_t v = 0;
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec == std::errc() && p == e && b != e) item_.last_cpusepct_ = v;
    }
  }

  Result<void> readStats(MessageReader& mr) {
    if (auto h = mr.ReadHeaders([this](const HeaderLine& l) { parseStats(l); }); !h) return h;
    return mr.Discard();
  }

  // The solver log is complete once the final answer comes: it is closed before the outcome is
  // recorded or relayed, so that a log the disk did not take fails the job instead.
  Result<void> closeLog() {
    if (log_fd_ < 0) return {};
    if (auto c = tm_.files_->Close(std::exchange(log_fd_, -1), log_path_); !c) {
      return Fail(ServerError("Failed to store the solver log", c.error()));
    }
    return {};
  }

  Result<void> toLog(const char* p, size_t n) {
    if (auto w = utils::WriteAll(log_fd_, {p, n}); !w) {
      return Fail(ServerError("Failed to write the solver log", w.error()));
    }
    return {};
  }

  std::int64_t since(Clock::time_point start) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }

  // Stores the rest of the final "ok" as the solution; relays it first when the final answer
  // is relayed. A solution that cannot be stored still reaches the client whole; the job then
  // fails.
  Result<void> storeSolution(MessageReader& mr) {
    const std::string path = (std::filesystem::path(item_.jobDir_) / "solution.b.zst").string();
    auto fd = CreateOwnerOnly(path, O_TRUNC);
    std::optional<Error> stored;
    if (!fd) stored = fd.error();
    auto copied = mr.CopyRest([&](const char* p, size_t n) -> Result<void> {
      if (rules_.relay_final) {
        if (auto w = ToClient(client_->Write(p, n)); !w) return w;
      }
      if (!stored) {
        if (auto w = utils::WriteAll(*fd, {p, n}); !w) stored = w.error();
      }
      if (stored && !rules_.relay_final) {
        return Fail(ServerError("Failed to store the solution", *stored));
      }
      return {};
    });
    if (fd) {
      // The close may be the first to say that the solution did not reach the disk.
      if (auto c = tm_.files_->Close(*fd, path); !c && !stored) stored = c.error();
    }
    if (copied && stored) copied = Fail(ServerError("Failed to store the solution", *stored));
    if (!copied) {
      // A cut-off solution must not look like one.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      logging::Debugf("Error storing the solution: %s", copied.error());
    }
    return copied;
  }

  // Keeps the solver's check of the solution beside it, for resform and the response headers,
  // or removes an earlier run's. Written whole under another name first, so that no cut-off
  // check is ever read; without it the solution is delivered unchecked, as one stored by an
  // earlier release is.
  void keepCheck(const std::optional<std::string>& line) {
    const std::filesystem::path dir(item_.jobDir_);
    const std::filesystem::path path = dir / kSolutionCheckFile;
    std::error_code ec;
    if (!line) {
      std::filesystem::remove(path, ec);
      return;
    }
    const std::string tmp = (dir / "solution.check.tmp").string();
    const std::string text = *line + "\n";
    auto fd = CreateOwnerOnly(tmp, O_TRUNC);
    Result<void> w = fd ? utils::WriteAll(*fd, text) : Result<void>(Fail(fd.error()));
    if (fd) {
      if (auto c = tm_.files_->Close(*fd, tmp); !c && w) w = Fail(c.error());
    }
    if (w) std::filesystem::rename(tmp, path, ec);
    if (!w || ec) {
      logging::Warningf("Job %d: the solution's check is not kept: %s", item_.id_,
                        w ? ec.message() : w.error().text());
      std::filesystem::remove(tmp, ec);
      std::filesystem::remove(path, ec);
    }
  }

  // The solver's messages after "start", up to its final answer.
  Result<void> communicate() {
    const Clock::time_point start = Clock::now();
    while (true) {
      auto m = next();
      if (!m) return Fail(m.error());
      MessageReader mr(*m);
      auto title = mr.ReadTitle();
      if (!title) return Fail(title.error());
      if (*title == sp::kTitleOk || *title == sp::kTitleFail) {
        return finish(*title == sp::kTitleOk, mr, since(start));
      }
      Result<void> r;
      if (*title == sp::kTitleLog) {
        r = takeLog(mr);
      } else if (*title == sp::kTitleStats) {
        r = readStats(mr);
      } else if (rules_.relay_callbacks && Relayed(*title)) {
        r = relayWhole(*title, mr);
      } else {
        r = skip(*title, mr);
      }
      if (!r) return r;
    }
  }

  // The final answer: recorded, and relayed as the rules say.
  Result<void> finish(bool ok, MessageReader& mr, std::int64_t runtime) {
    if (auto c = closeLog(); !c) return c;
    if (rules_.relay_final) {
      if (auto r = ToClient(client_->NewMessage()); !r) return r;
    }
    std::optional<Error> werr;
    relayText(std::string(ok ? sp::kTitleOk : sp::kTitleFail) + "\n", werr);
    std::optional<std::string> res, trm, check;
    auto h = mr.ReadHeaders([&](const HeaderLine& l) {
      keepResult(l, res, trm);
      if (l.setting && l.setting->first == sp::kKeyCheck) check = l.setting->second;
      relayText(l.line + "\n", werr);
    });
    if (!h) return h;
    relayText("\n", werr);
    if (werr) return Fail(ServerError("The streaming client went away", *werr));
    Result<void> rec;
    if (ok) {
      if (auto s = storeSolution(mr); !s) return s;
      keepCheck(check);
      rec = record(runtime, Or(res, sp::kResOk), Or(trm, sp::kResOk), "");
    } else {
      auto text = mr.ReadRest();
      if (!text) return Fail(text.error());
      std::string message = StripZero(std::move(*text));
      if (rules_.relay_final) {
        if (auto r = ToClient(client_->Write(message)); !r) return r;
      }
      rec = record(rules_.fail_without_runtime ? 0 : runtime, Or(res, kResUnknown), "",
                   std::move(message));
    }
    if (rules_.relay_final) {
      if (auto e = ToClient(client_->EndMessage()); !e) return e;
      item_.final_relayed_ = true;
    }
    return rec;
  }

  // A "log" message: its text goes to the log file, and to the client when it asked.
  Result<void> takeLog(MessageReader& mr) {
    if (auto h = mr.ReadHeaders([](const HeaderLine&) {}); !h) return h;
    if (!rules_.relay_log) {
      return mr.CopyRest([this](const char* p, size_t n) { return toLog(p, n); });
    }
    msgio::BasicMessageStreamWriter& w = *client_;
    if (auto r = ToClient(w.NewMessage()); !r) return r;
    if (auto r = ToClient(w.Write(sp::FormatMessage(sp::kTitleLog, {}, ""))); !r) return r;
    auto c = mr.CopyRest([&](const char* p, size_t n) -> Result<void> {
      if (auto r = ToClient(w.Write(p, n)); !r) return r;
      return toLog(p, n);
    });
    if (!c) return c;
    return ToClient(w.EndMessage());
  }

  // Relays a message to the client as the solver sent it.
  Result<void> relayWhole(const std::string& title, MessageReader& mr) {
    msgio::BasicMessageStreamWriter& w = *client_;
    if (auto r = ToClient(w.NewMessage()); !r) return r;
    if (auto r = ToClient(w.Write(title + "\n")); !r) return r;
    auto c = mr.CopyRest(
        [&](const char* p, size_t n) -> Result<void> { return ToClient(w.Write(p, n)); });
    if (!c) return c;
    return ToClient(w.EndMessage());
  }

  Result<void> skip(const std::string& title, MessageReader& mr) {
    if (auto d = mr.Discard(); !d) {
      logging::Debugf("Error flushing unhandled message: %s", d.error());
      return d;
    }
    logging::Warningf("Unhandled PIPE message: %s", title);
    return {};
  }

  static void keepResult(const HeaderLine& l, std::optional<std::string>& res,
                         std::optional<std::string>& trm) {
    if (!l.setting) return;
    if (l.setting->first == sp::kKeyRes) res = l.setting->second;
    if (l.setting->first == sp::kKeyTrm) trm = l.setting->second;
  }

  TaskManager& tm_;
  TaskItem& item_;
  msgio::BasicMessageIO& io_;
  int log_fd_;  // -1 once closed
  const std::string log_path_;
  msgio::BasicMessageStreamWriter* client_;  // the streaming client, if any
  const StreamRules rules_;
};

JobFailure TaskManager::failureOf(TaskItem& item, const Error& e) {
  switch (item.abort_cause_.load()) {
    case AbortCause::kServerStopped:
      return {kResServerStopped,
              "Server stopped: the solver did not stop within the grace period and was killed"};
    case AbortCause::kDeleted:
      return {kResUnknown, "The job was deleted"};
    case AbortCause::kNone:
      break;
  }
  if (item.cancel_.stop_requested() || item.time_up_) {
    return {kResHardTimeout, kHardTimeoutMessage, jobTimeout_.count()};
  }
  if (e.Is(ServerSide)) return {kResServerIo, e.text()};

  SolverProcess* p;
  {
    MutexLock lock(&item.mux_);
    p = item.p_.get();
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
  if (std::string note = p->EndNote(); !note.empty()) message += ": " + note;
  return {kResSolverProcess, message};
}

std::optional<JobFailure> TaskManager::runTask(TaskItem& item) {
  // The hard time limit asks the solver to stop; the job's cancellation, which kills the solver
  // process, follows after the grace period.
  process::TimerService::Handle deadline, deadline_kill;
  // Kills the solver once the run is cancelled; gone before the run ends, its destructor
  // waiting for a kill under way, so that the process can be reaped safely afterwards.
  std::optional<std::stop_callback<std::function<void()>>> kill_on_cancel;
  msgio::BasicMessageIO* channel = nullptr;
  SolverProcess* p = nullptr;
  bool start_pending = false;
  {
    TaskItem::StartLock lock(item);
    Result<bool> running =
        models::MoveJobState(db_, item.id_, models::JobStateStarted, models::JobStateRunning);
    if (!running) {
      // The database failed, not a race: the job must not stay started for ever.
      lock.Release();
      failJob(item.id_, models::JobStateStarted,
              {kResServerIo, "Failed to record the job's run: " + running.error().text()});
      return std::nullopt;
    }
    if (!*running) {
      logging::Debugf("Job %d: %v", item.id_, MakeError(StatusUpdateFailure));
      return std::nullopt;
    }
    // A stop that came while the worker took the job off the queue: the solver never starts.
    if (item.stop_requested_) {
      lock.Release();
      return endStoppedBeforeStart(item, models::JobStateRunning);
    }
    if (jobTimeout_.count() > 0) {
      item.deadline_armed_ = true;
      deadline = timers_.Schedule(jobTimeout_, [this, &item] { timeUp(item); });
      deadline_kill = timers_.Schedule(utils::SaturatingSum(jobTimeout_, hardGrace_),
                                       [&item] { item.cancel_.request_stop(); });
    }

    Result<std::string> dir = solverDir(item.useZelvikVer_);
    if (!dir) return JobFailure{kResSolverProcess, dir.error().text()};
    const std::string program = (std::filesystem::path(*dir) / "zelvikpipe").string();
    logging::Debugf("RUN: %s %v", program, ListText(zelvikpipeArgs_));
    auto started = launcher_->Start(program, zelvikpipeArgs_, true);
    if (!started) {
      return JobFailure{kResSolverProcess, "Failed to start the solver: " + started.error().text()};
    }
    item.p_ = std::move(*started);
    p = item.p_.get();
    // Runs at once when the run was cancelled before the solver started.
    kill_on_cancel.emplace(item.cancel_.get_token(), [p] { p->Kill(); });

    // A cluster step waits for its resources for as long as the cluster takes: a stop, delete
    // or hard timeout meanwhile must reach it, so that wait runs without the lock (below).
    start_pending = p->StartPending();
    item.awaiting_start_ = start_pending;
    if (!start_pending) {
      auto io = OpenChannel(*p);
      if (!io) {
        lock.Release();
        return failureOf(item, io.error());
      }
      item.sio_ = std::move(*io);
      channel = item.sio_.get();
    }
  }
  if (start_pending) {
    Result<void> ready = p->AwaitStart();
    TaskItem::StartLock lock(item);
    item.awaiting_start_ = false;
    // A stop while the step waited killed it (also one that connected just then): its solver
    // never got the problem, so the job ends as a queued one that was stopped.
    const bool cancelled = item.cancel_.stop_requested() || item.time_up_;
    const bool stopped = item.stop_requested_ && !cancelled;
    if (!ready || stopped) {
      lock.Release();
      if (stopped) return endStoppedBeforeStart(item, models::JobStateRunning);
      if (cancelled) return failureOf(item, ready.error());
      return JobFailure{kResSolverProcess, "Failed to start the solver: " + ready.error().text()};
    }
    auto io = OpenChannel(*p);
    if (!io) {
      lock.Release();
      return failureOf(item, io.error());
    }
    item.sio_ = std::move(*io);
    channel = item.sio_.get();
  }

  const std::string log_path = (std::filesystem::path(item.jobDir_) / "solver.log").string();
  auto log_fd = CreateOwnerOnly(log_path, O_APPEND);
  if (!log_fd)
    return failureOf(item, ServerError("Failed to create the solver log", log_fd.error()));
  Result<void> r = Conversation(*this, item, *channel, *log_fd, log_path).Run();
  if (r) return std::nullopt;
  logging::Debugf("Job %d: %v", item.id_, r.error());
  return failureOf(item, r.error());
}

}  // namespace orvane::taskman
