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
constexpr char kResUnknown[] = "ZVX_RES_ERR_UNKNOWN";
constexpr char kResHardTimeout[] = "ZVX_RES_ERR_SERVER_HARD_TIMEOUT";
constexpr char kHardTimeoutMessage[] = "Hard solver server timeout was reached";
constexpr size_t kScratchSize = 8192;

Error UnexpectedEnd() { return Error("Unexpected end of stream"); }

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

}  // namespace

// One run's conversation with its solver. Lives on the worker's thread.
class Conversation {
 public:
  Conversation(TaskManager& tm, TaskItem& item, msgio::BasicMessageIO& io, int log_fd)
      : tm_(tm), item_(item), io_(io), log_fd_(log_fd) {
    if (item.respstream != nullptr) client_.emplace(*item.respstream);
  }

  // Steps after the channel exists; the job's outcome is recorded or the error returned.
  Result<void> Run() {
    if (auto u = upload(); !u) return u;
    auto r = converse();
    if (!r && item_.ctx->Cancelled() && !item_.abandoned) {
      auto rec =
          RecordResult(item_.id, tm_.jobTimeout_.count(), kResHardTimeout, "", kHardTimeoutMessage);
      if (!rec) logging::Debugf("Update result -> %s", rec.error());
      return Fail(MakeError(JobTimeoutError));
    }
    return r;
  }

 private:
  Result<void> upload() EXCLUDES(item_.mux) {
    const std::string path = (std::filesystem::path(item_.jobDir) / item_.fileName).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open " + path, errno));
    Result<void> r = sendProblem(fd);
    utils::CloseOrPanic(fd, path);
    return r;
  }

  Result<void> sendProblem(int fd) EXCLUDES(item_.mux) {
    MutexLock lock(&item_.mux);
    if (auto r = io_.NewMessage(); !r) return r;
    if (auto r = WriterResult(io_.Write("data\ncontent-type:" + item_.contentType + "\n\n")); !r) {
      return r;
    }
    char buf[kScratchSize];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read problem", errno));
      }
      if (n == 0) break;
      if (auto r = WriterResult(io_.Write(buf, static_cast<size_t>(n))); !r) return r;
    }
    return io_.EndMessage();
  }

  // The reply to the problem, the "start" message and the conversation proper.
  Result<void> converse() {
    auto loaded = awaitLoad();
    if (!loaded) return Fail(loaded.error());
    if (!*loaded) return {};
    {
      MutexLock lock(&item_.mux);
      if (auto r = io_.NewMessage(); !r) return r;
      if (auto r = WriterResult(io_.Write(StartMessage(tm_.solverThreads_, item_.cbflags))); !r) {
        return r;
      }
      if (auto r = io_.EndMessage(); !r) return r;
    }
    Result<void> r = client_ ? communicateWithCallbacks() : communicate();
    if (!r) {
      models::UpdateJobState(item_.id, models::JobStateRunning, models::JobStateFailed);
      if (client_) logging::Debugf("Communicate With Callbacks -> %s", r.error());
    }
    return r;
  }

  // True when the solver loaded the problem; false when it refused it (result recorded).
  Result<bool> awaitLoad() {
    std::optional<msgio::MsgReader> m = io_.MsgChan().Receive();
    if (!m) return Fail(UnexpectedEnd());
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
    auto rec = RecordResult(item_.id, 0, Or(res, kResUnknown), "", message);
    if (!rec) logging::Debugf("Update result -> %s", rec.error());
    relayText(message, werr);
    if (client_ && !werr) werr = relay(client_->EndMessage());
    if (werr) return Fail(*werr);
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

  Result<void> toLog(const char* p, size_t n) { return WriteFd(log_fd_, p, n); }

  std::int64_t since(Clock::time_point start) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }

  // Stores the rest of the final "ok" as the solution; with a client, relays it first.
  Result<void> storeSolution(MessageReader& mr) {
    const std::string path = (std::filesystem::path(item_.jobDir) / "solution.b.zst").string();
    auto fd = CreateOwnerOnly(path, O_TRUNC);
    if (!fd) {
      logging::Debugf("Error opening solution file: %s", fd.error());
      return Fail(fd.error());
    }
    auto copied = mr.CopyRest([&](const char* p, size_t n) -> Result<void> {
      if (client_) {
        if (auto w = WriterResult(client_->Write(p, n)); !w) return w;
      }
      return WriteFd(*fd, p, n);
    });
    utils::CloseOrPanic(*fd, path);
    if (!copied) {
      logging::Debugf("Error copying solution file: %s", copied.error());
      return copied;
    }
    return {};
  }

  Result<void> communicate() {
    const Clock::time_point start = Clock::now();
    while (true) {
      std::optional<msgio::MsgReader> m = io_.MsgChan().Receive();
      if (!m) return Fail(UnexpectedEnd());
      MessageReader mr(*m);
      auto title = mr.ReadLine();
      if (!title) return Fail(title.error());

      if (*title == "ok") {
        std::int64_t runtime = since(start);
        std::optional<std::string> res, trm;
        auto h = mr.ReadHeaders([&](const HeaderLine& l) { keepResult(l, res, trm); });
        if (!h) return h;
        if (auto s = storeSolution(mr); !s) return s;
        logging::Debugf("Update solution");
        auto rec = RecordResult(item_.id, runtime, Or(res, kResOk), Or(trm, kResOk), "");
        if (!rec) logging::Debugf("Update result -> %s", rec.error());
        return rec;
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
        auto rec =
            RecordResult(item_.id, runtime, Or(res, kResUnknown), "", StripZero(std::move(*text)));
        if (!rec) logging::Debugf("Update result -> %s", rec.error());
        return rec;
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
      std::optional<msgio::MsgReader> m = io_.MsgChan().Receive();
      if (!m) return Fail(UnexpectedEnd());
      MessageReader mr(*m);
      auto title = mr.ReadLine();
      if (!title) return Fail(title.error());

      if (*title == "ok") {
        std::int64_t runtime = since(start);
        if (auto r = w.NewMessage(); !r) return r;
        std::optional<Error> werr;
        relayText("ok\n", werr);
        std::optional<std::string> res, trm;
        auto h = mr.ReadHeaders([&](const HeaderLine& l) {
          keepResult(l, res, trm);
          relayText(l.line + "\n", werr);
        });
        if (!h) return h;
        relayText("\n", werr);
        if (werr) return Fail(*werr);
        if (auto s = storeSolution(mr); !s) return s;
        if (auto e = w.EndMessage(); !e) return e;
        auto rec = RecordResult(item_.id, runtime, Or(res, kResOk), Or(trm, kResOk), "");
        if (!rec) logging::Debugf("Update result -> %s", rec.error());
        return rec;
      }
      if (*title == "log") {
        if (auto h = mr.ReadHeaders([](const HeaderLine&) {}); !h) return h;
        if (item_.cbflags & CBFlag_LOG_STREAM) {
          if (auto r = w.NewMessage(); !r) return r;
          if (auto r = WriterResult(w.Write("log\n\n")); !r) return r;
          auto c = mr.CopyRest([&](const char* p, size_t n) -> Result<void> {
            if (auto r = WriterResult(w.Write(p, n)); !r) return r;
            return toLog(p, n);
          });
          if (!c) return c;
          if (auto r = w.EndMessage(); !r) return r;
        } else {
          auto c = mr.CopyRest([this](const char* p, size_t n) { return toLog(p, n); });
          if (!c) return c;
        }
        continue;
      }
      if (Relayed(*title)) {
        if (auto r = w.NewMessage(); !r) return r;
        if (auto r = WriterResult(w.Write(*title + "\n")); !r) return r;
        auto c = mr.CopyRest(
            [&](const char* p, size_t n) -> Result<void> { return WriterResult(w.Write(p, n)); });
        if (!c) return c;
        if (auto r = w.EndMessage(); !r) return r;
        continue;
      }
      if (*title == "stats") {
        if (auto s = readStats(mr); !s) return s;
        continue;
      }
      if (*title == "fail") {
        if (auto r = w.NewMessage(); !r) return r;
        std::optional<Error> werr;
        relayText("fail\n", werr);
        std::optional<std::string> res, trm;
        auto h = mr.ReadHeaders([&](const HeaderLine& l) {
          keepResult(l, res, trm);
          relayText(l.line + "\n", werr);
        });
        if (!h) return h;
        if (werr) return Fail(*werr);
        auto text = mr.ReadRest();
        if (!text) return {};
        std::string message = StripZero(std::move(*text));
        if (auto rec = RecordResult(item_.id, 0, res.value_or(""), "", message); !rec) {
          logging::Debugf("Update result -> %s", rec.error());
          return {};
        }
        if (auto r = WriterResult(w.Write(message)); !r) return r;
        return w.EndMessage();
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
  std::optional<msgio::BasicMessageStreamWriter> client_;
};

// Entered holding item.mux; releases it once the solver's channel is ready or the start failed.
void TaskManager::failStart(TaskItem& item, const Error& e) {
  models::UpdateJobState(item.id, models::JobStateRunning, models::JobStateFailed);
  item.mux.Unlock();
  logging::Debugf("Job %d did not start: %v", item.id, e);
}

void TaskManager::runTask(TaskItem& item) {
  if (!models::UpdateJobState(item.id, models::JobStateStarted, models::JobStateRunning)) {
    item.mux.Unlock();
    logging::Debugf("Job %d: %v", item.id, MakeError(StatusUpdateFailure));
    return;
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
    logging::Errorf("Failed to retrieve selected ZELVIK (%s)", item.useZelvikVer);
    return failStart(item, Error("Failed to retrieve selected ZELVIK"));
  }
  const std::string program = (std::filesystem::path(*dir) / "zelvikpipe").string();
  logging::Debugf("RUN: %s %v", program, ListText(zelvikpipeArgs_));
  auto started = launcher_->Start(program, zelvikpipeArgs_, true);
  if (!started) {
    logging::Errorf("Failed to start zelvikpipe");
    return failStart(item, started.error());
  }
  item.p = std::move(*started);
  SolverProcess* p = item.p.get();
  item.ctx->Arm([p] { p->Kill(); });

  auto io = msgio::NewBasicMessageIO(p->StdoutFd(), p->StdinFd());
  if (!io) {
    logging::Errorf("Failed communicate with zelvikpipe: %s", io.error());
    p->CloseStdin();
    p->Kill();
    return failStart(item, io.error());
  }
  item.sio = std::move(*io);
  msgio::BasicMessageIO& channel = *item.sio;
  item.mux.Unlock();

  const std::string log_path = (std::filesystem::path(item.jobDir) / "solver.log").string();
  auto log_fd = CreateOwnerOnly(log_path, O_APPEND);
  if (!log_fd) {
    logging::Debugf("Job %d: %v", item.id, log_fd.error());
    return;
  }
  Conversation conversation(*this, item, channel, *log_fd);
  auto r = conversation.Run();
  utils::CloseOrPanic(*log_fd, log_path);
  if (!r) logging::Debugf("Job %d: %v", item.id, r.error());
}

}  // namespace orvane::taskman
