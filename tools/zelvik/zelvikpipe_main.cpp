// zelvikpipe: the solver process. Speaks framed messages with the server: its standard input
// carries "data", "start" and "stop"; its standard output the greeting, the reply to "data",
// "log", "stats", stream and callback messages, and one final "ok" or "fail".
//
//   zelvikpipe --version
//   zelvikpipe [--limit-size BYTES] [--limit-items N] [--limit-nonzeros N] [--limit-mem BYTES]
//              [--limit-time S] [--limit-cpu-time S] [--connect HOST:PORT]
//
// With --connect the conversation runs over a TCP connection instead (see
// solverproto/vocabulary.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "logging/format.h"
#include "msgio/basicstream.h"
#include "solverproto/connect.h"
#include "solverproto/message.h"
#include "solverproto/vocabulary.h"
#include "utils/mutex.h"
#include "zelvik/check.h"
#include "zelvik/codec.h"
#include "zelvik/codes.h"
#include "zelvik/readers.h"
#include "zelvik/solution.h"
#include "zelvik/solver.h"

namespace orvane::zelvik {
namespace {

namespace sp = solverproto;
using sp::Message;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::string connect;          // HOST:PORT; empty: standard input and output
  std::int64_t limit_size = 0;  // of the problem once decompressed
  std::int64_t limit_items = 0;
  std::int64_t limit_nonzeros = 0;
  SolveLimits limits;
};

// Writes whole messages; the solving, monitoring and reading threads all send.
class Channel {
 public:
  explicit Channel(int fd) : sink_(fd), writer_(sink_) {}

  Result<void> Greet() { return msgio::SendGreeting(sink_); }

  // A failed write means the server is gone; later sends are dropped.
  void Send(std::string_view title, const Headers& headers, std::string_view payload)
      EXCLUDES(mu_) {
    std::string head = sp::FormatMessage(title, headers, "");
    MutexLock lock(&mu_);
    if (failed_) return;
    bool ok = writer_.NewMessage().has_value() && writer_.Write(head).has_value() &&
              writer_.Write(payload).has_value() && writer_.EndMessage().has_value();
    if (!ok) failed_ = true;
  }

 private:
  Mutex mu_;
  msgio::FdSink sink_;
  msgio::BasicMessageStreamWriter writer_ GUARDED_BY(mu_);
  bool failed_ GUARDED_BY(mu_) = false;
};

// What "start" asked for.
struct Wanted {
  bool stats = false;
  bool log = false;
  bool msg = false;
  bool wrn = false;
  bool err = false;
  bool cb_simple = false;
  bool cb_values = false;
  bool warnings = false;
  std::int64_t threads = 0;
};

Wanted ParseStart(const Message& m) {
  Wanted w;
  w.stats = m.HasHeader(sp::kKeyCallback, sp::kCallbackStats);
  w.log = m.HasHeader(sp::kKeyStream, sp::kStreamLog);
  w.msg = m.HasHeader(sp::kKeyStream, sp::kStreamMsg);
  w.wrn = m.HasHeader(sp::kKeyStream, sp::kStreamWrn);
  w.err = m.HasHeader(sp::kKeyStream, sp::kStreamErr);
  w.cb_simple = m.HasHeader(sp::kKeyCallback, sp::kCallbackSimple);
  w.cb_values = m.HasHeader(sp::kKeyCallback, sp::kCallbackValues);
  w.warnings = m.HasHeader(sp::kKeyWarning, sp::kWarningYes);
  std::string t = m.Header(sp::kKeyThreadLimit);
  std::from_chars(t.data(), t.data() + t.size(), w.threads);
  return w;
}

std::string Num(double v) { return logging::Sprintf("%.17g", v); }

class PipeObserver : public SolveObserver {
 public:
  PipeObserver(Channel& ch, const Wanted& w) : ch_(ch), w_(w) {}
  void OnLog(std::string_view text, LogSeverity severity) override {
    if (w_.log) ch_.Send(sp::kTitleLog, {}, text);
    switch (severity) {
      case LogSeverity::kInfo:
        if (w_.msg) ch_.Send(sp::kTitleMsg, {}, text);
        break;
      case LogSeverity::kWarning:
        if (w_.wrn) ch_.Send(sp::kTitleWrn, {}, text);
        if (w_.warnings) ch_.Send(sp::kTitleCbWarn, {}, text);
        break;
      case LogSeverity::kError:
        if (w_.err) ch_.Send(sp::kTitleErr, {}, text);
        break;
    }
  }
  void OnIntegerSolution(double objective, double seconds) override {
    if (w_.cb_simple || w_.cb_values) {
      ch_.Send(sp::kTitleCbIntSol,
               {{sp::kKeyObjective, Num(objective)}, {sp::kKeyTime, Num(seconds)}}, "");
    }
  }

 private:
  Channel& ch_;
  const Wanted w_;
};

// Runs one solve on its own thread, with a monitor thread that checks the limits and sends
// the periodic "stats" and "cb-info" messages.
class Run {
 public:
  Run(Channel& ch, Problem problem, const Options& opts, const Wanted& w, SolveControl& control)
      : ch_(ch), problem_(std::move(problem)), opts_(opts), wanted_(w), control_(control) {
    opts_.limits.threads = static_cast<int>(w.threads);
    control_.ResetProgress(problem_.sense);
    started_ = WallSeconds();
    solver_ = std::jthread([this] { SolveAndAnswer(); });
    monitor_ = std::jthread([this](std::stop_token st) { Monitor(st); });
  }
  ~Run() {
    solver_.join();
    monitor_.request_stop();
    cv_.notify_all();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

 private:
  void SolveAndAnswer() {
    bool cb = wanted_.cb_simple || wanted_.cb_values;
    if (wanted_.cb_values) {
      const std::string info_keys = std::string(sp::kKeyTime) + "," + sp::kKeyNodes + "," +
                                    sp::kKeyIterations + "," + sp::kKeyPrimalBound + "," +
                                    sp::kKeyDualBound;
      const std::string intsol_keys = std::string(sp::kKeyObjective) + "," + sp::kKeyTime;
      ch_.Send(sp::kTitleCbMap, {{sp::kTitleCbInfo, info_keys}, {sp::kTitleCbIntSol, intsol_keys}},
               "");
    }
    if (cb) ch_.Send(sp::kTitleCbCode, {{sp::kKeyCode, sp::kCodeSolveBegin}}, "");
    PipeObserver observer(ch_, wanted_);
    Solution s = Solve(problem_, opts_.limits, control_, observer);
    if (cb) ch_.Send(sp::kTitleCbCode, {{sp::kKeyCode, sp::kCodeSolveEnd}}, "");
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (s.response == kResOk) {
      Headers headers{{sp::kKeyRes, s.response}, {sp::kKeyTrm, s.termination}};
      if (std::optional<SolutionCheck> check = CheckSolution(problem_, s)) {
        if (check->objective_mismatch) {
          observer.OnLog(logging::Sprintf("Warning: the objective recomputed from the solution, "
                                          "%.17g, differs from the solver's, %.17g\n",
                                          check->objective, s.objective),
                         LogSeverity::kWarning);
        }
        headers.emplace_back(sp::kKeyCheck, FormatCheckLine(*check));
      }
      ch_.Send(sp::kTitleOk, headers, EncodeStored(s));
    } else {
      ch_.Send(sp::kTitleFail, {{sp::kKeyRes, s.response}},
               "The solver failed; see the solver log");
    }
  }

  void Monitor(std::stop_token st) {
    double last_report = started_;
    double last_cpu = CpuSeconds();
    std::unique_lock lock(mu_);
    while (!done_ && !st.stop_requested()) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
      if (done_) break;
      CheckLimits(opts_.limits, started_, control_);
      double now = WallSeconds();
      if (now - last_report < 1.0) continue;
      double cpu = CpuSeconds();
      long long pct = std::llround(100.0 * (cpu - last_cpu) / (now - last_report));
      last_report = now;
      last_cpu = cpu;
      if (wanted_.stats) {
        ch_.Send(sp::kTitleStats,
                 {{sp::kKeyMemUseKb, std::to_string(ResidentBytes() / 1024)},
                  {sp::kKeyCpuLoadPct, std::to_string(pct)}},
                 "");
      }
      if (wanted_.cb_values) {
        ch_.Send(sp::kTitleCbInfo,
                 {{sp::kKeyTime, Num(now - started_)},
                  {sp::kKeyNodes, std::to_string(control_.nodes.load())},
                  {sp::kKeyIterations, std::to_string(control_.iterations.load())},
                  {sp::kKeyPrimalBound, Num(control_.incumbent.load())},
                  {sp::kKeyDualBound, Num(control_.bound.load())}},
                 "");
      }
    }
  }

  Channel& ch_;
  Problem problem_;
  Options opts_;
  Wanted wanted_;
  SolveControl& control_;
  double started_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::jthread solver_;
  std::jthread monitor_;
};

// Loads the problem of a "data" message; the error names the response code in its kind text.
struct LoadError {
  const char* res;
  std::string text;
};

std::variant<Problem, LoadError> LoadUnguarded(const Message& m, const Options& opts) {
  auto type = ParseContentType(m.Header(sp::kKeyContentType));
  if (!type) return LoadError{kResErrFormat, type.error().text()};
  const size_t max_size = opts.limit_size > 0 ? static_cast<size_t>(opts.limit_size) : SIZE_MAX;
  auto problem = ReadProblem(m.payload, *type, max_size);
  if (!problem) {
    if (problem.error().Is(ErrTooLarge)) {
      return LoadError{kResErrLimitSize,
                       logging::Sprintf("The problem is larger than %d bytes once decompressed",
                                        opts.limit_size)};
    }
    if (problem.error().Is(ErrDamaged)) return LoadError{kResErrDecompress, problem.error().text()};
    return LoadError{kResErrRead, problem.error().text()};
  }
  auto items = static_cast<std::int64_t>(problem->columns.size() + problem->rows.size());
  if (opts.limit_items > 0 && items > opts.limit_items) {
    return LoadError{kResErrLimitItems, logging::Sprintf("The problem has %d items (variables "
                                                         "and constraints), the limit is %d",
                                                         items, opts.limit_items)};
  }
  auto nonzeros = static_cast<std::int64_t>(problem->entries.size());
  if (opts.limit_nonzeros > 0 && nonzeros > opts.limit_nonzeros) {
    return LoadError{kResErrLimitNonzeros,
                     logging::Sprintf("The problem has %d non-zeros, the limit is %d", nonzeros,
                                      opts.limit_nonzeros)};
  }
  return std::move(*problem);
}

std::variant<Problem, LoadError> Load(const Message& m, const Options& opts) {
  // Compressed data can expand beyond memory: the client's input, answered like any other.
  try {
    return LoadUnguarded(m, opts);
  } catch (const std::bad_alloc&) {
    return LoadError{kResErrRead, "The problem does not fit in memory"};
  }
}

int Serve(const Options& opts, int proto_fd) {
  Channel ch(proto_fd);
  if (!ch.Greet()) return 1;
  msgio::SyncMessageReader in(0);
  SolveControl control;
  std::optional<Problem> problem;
  std::optional<Run> run;
  while (true) {
    auto next = in.Next();
    if (!next || !*next) break;
    auto read = sp::ReadMessage(in, sp::Cutoff::kEndsHeader);
    if (!read) break;
    const Message& m = *read;
    if (m.title == sp::kTitleData) {
      if (run) {
        ch.Send(sp::kTitleFail, {{sp::kKeyRes, kResErrProtocol}}, "A solve is already running");
        continue;
      }
      auto loaded = Load(m, opts);
      if (auto* e = std::get_if<LoadError>(&loaded)) {
        ch.Send(sp::kTitleFail, {{sp::kKeyRes, e->res}}, e->text);
      } else {
        problem = std::move(std::get<Problem>(loaded));
        ch.Send(sp::kTitleOk, {}, "");
      }
    } else if (m.title == sp::kTitleStart) {
      if (run || !problem) {
        ch.Send(sp::kTitleFail, {{sp::kKeyRes, kResErrProtocol}},
                run ? "A solve is already running" : "No problem was loaded");
        continue;
      }
      run.emplace(ch, std::move(*problem), opts, ParseStart(m), control);
      problem.reset();
    } else if (m.title == sp::kTitleStop) {
      control.RequestStop(m.HasHeader(sp::kKeyReason, sp::kReasonTime) ? StopReason::kTime
                                                                       : StopReason::kUser);
    }
  }
  // The server closed the pipe: nobody waits for an answer any more.
  control.RequestStop(StopReason::kUser);
  return 0;
}

bool ParseInt(const char* text, std::int64_t& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && p == end && out >= 0;
}

}  // namespace
}  // namespace orvane::zelvik

// Sanitizer builds reserve terabytes of address space up front: no address-space limit there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELVIK_RESERVES_ADDRESS_SPACE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELVIK_RESERVES_ADDRESS_SPACE 1
#endif

// Limits the operating system holds the process to from its start, whatever the solver's own
// checks (which stop a solve gracefully) miss: no core files; CPU time a minute beyond the
// solve's own CPU limit; and an address space twice the memory limit (at least 1 GiB above
// it: threads and allocators reserve more than they use), or three quarters of the machine's
// memory without one. Best effort: a limit that cannot be set leaves the solver's own checks.
static void ApplyProcessLimits(const orvane::zelvik::Options& opts) {
  auto set = [](int resource, rlim_t value) {
    struct rlimit r {};
    r.rlim_cur = r.rlim_max = value;
    (void)setrlimit(resource, &r);
  };
  set(RLIMIT_CORE, 0);
  if (opts.limits.cpu_seconds > 0) {
    set(RLIMIT_CPU, static_cast<rlim_t>(opts.limits.cpu_seconds) + 60);
  }
#ifndef ZELVIK_RESERVES_ADDRESS_SPACE
  constexpr rlim_t kGiB = rlim_t{1} << 30;
  rlim_t address_space = 0;
  if (opts.limits.memory_bytes > 0) {
    const auto memory = static_cast<rlim_t>(opts.limits.memory_bytes);
    address_space = std::max(2 * memory, memory + kGiB);
  } else {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) {
      address_space = static_cast<rlim_t>(pages) / 4 * 3 * static_cast<rlim_t>(page_size);
    }
  }
  if (address_space > 0) set(RLIMIT_AS, address_space);
#endif
}

int main(int argc, char** argv) {
  using namespace orvane::zelvik;
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == sp::kOptVersion) {
      // Exactly the version: the server reads the whole output as the version text.
      std::fputs(ZELVIK_VERSION_TEXT, stdout);
      return 0;
    }
    if (arg == sp::kOptConnect && i + 1 < argc) {
      opts.connect = argv[++i];
      continue;
    }
    std::int64_t value = 0;
    if (i + 1 >= argc || !ParseInt(argv[i + 1], value)) {
      std::fprintf(stderr, "zelvikpipe: bad or missing value for %s\n", argv[i]);
      return 2;
    }
    ++i;
    if (arg == sp::kOptLimitSize) {
      opts.limit_size = value;
    } else if (arg == sp::kOptLimitItems) {
      opts.limit_items = value;
    } else if (arg == sp::kOptLimitNonzeros) {
      opts.limit_nonzeros = value;
    } else if (arg == sp::kOptLimitMem) {
      opts.limits.memory_bytes = value;
    } else if (arg == sp::kOptLimitTime) {
      opts.limits.wall_seconds = static_cast<double>(value);
    } else if (arg == sp::kOptLimitCpuTime) {
      opts.limits.cpu_seconds = static_cast<double>(value);
    } else {
      std::fprintf(stderr, "zelvikpipe: unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  if (!opts.connect.empty()) {
    if (auto c = sp::ConnectBack(opts.connect); !c) {
      std::fprintf(stderr, "zelvikpipe: %s\n", c.error().text().c_str());
      return 1;
    }
  }
  // The solver libraries print to standard output in places. Move the protocol to a private
  // descriptor and send descriptor 1 to /dev/null, so no stray print can corrupt a frame.
  int proto = fcntl(1, F_DUPFD_CLOEXEC, 3);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (proto < 0 || null_fd < 0 || dup2(null_fd, 1) < 0) {
    std::fprintf(stderr, "zelvikpipe: cannot set up the output: %s\n", std::strerror(errno));
    return 1;
  }
  close(null_fd);
  // A server that has gone away shows as failed writes, not as a fatal signal.
  signal(SIGPIPE, SIG_IGN);
  ApplyProcessLimits(opts);
  return Serve(opts, proto);
}
