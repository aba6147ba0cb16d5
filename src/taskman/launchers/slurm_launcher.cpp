#include "taskman/launchers/slurm_launcher.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "database/crypto.h"
#include "logging/serverlog.h"
#include "process/process.h"
#include "solverproto/vocabulary.h"
#include "taskman/signals.h"
#include "utils/deadline.h"
#include "utils/fd.h"
#include "utils/mutex.h"

namespace orvane::taskman {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long srun gets to end a step it was asked to end before it is killed and the step
// cancelled through the controller; srun itself ends a healthy step in well under a second.
constexpr auto kKillPatience = 5s;
// How long scancel may take (it too waits for the controller).
constexpr auto kScancelTimeout = 10s;
// How long the version probe at start-up may wait for its resources.
constexpr auto kProbePatience = 5s;
// How long a connection may take to present its ticket.
constexpr auto kTicketPatience = 2s;
// After srun has ended, how long the solver's last bytes get to arrive before the connection
// is closed: a step on a lost node never closes its end.
constexpr auto kLingerAfterSrun = 1s;
// srun's standard error kept for failure messages (its end).
constexpr std::size_t kStderrKept = 8192;

std::string ErrnoText(int e) { return std::strerror(e); }

// `bytes` random bytes as lower-case hexadecimal text.
Result<std::string> RandomHex(std::size_t bytes) {
  auto raw = database::RandomBytes(bytes);
  if (!raw) return Fail(raw.error());
  return database::HexLower(*raw);
}

int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

void Signal(int event_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
}

std::string DurationText(std::chrono::nanoseconds d) {
  return logging::Sprintf("%.3gs", std::chrono::duration<double>(d).count());
}

struct Listener {
  utils::UniqueFd fd;
  std::string address;  // HOST:PORT as the solver is to connect
};

// A socket listening on an ephemeral port of `host`, for one step's connection.
Result<Listener> Listen(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found); rc != 0) {
    return Fail("Slurm.CallbackHost \"" + host + "\": " + ::gai_strerror(rc));
  }
  std::string why = "no address";
  Listener l;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    utils::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0 || ::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 ||
        ::listen(fd.get(), 8) != 0) {
      why = ErrnoText(errno);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      why = ErrnoText(errno);
      continue;
    }
    // The numeric address: the solver needs no name lookup (it is linked statically, where
    // lookups depend on the libraries of the machine it runs on).
    const bool v6 = bound.ss_family == AF_INET6;
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(bound.ss_family,
                    v6 ? static_cast<const void*>(&in6->sin6_addr) : &in4->sin_addr, text,
                    sizeof text) == nullptr) {
      why = ErrnoText(errno);
      continue;
    }
    const int port = ntohs(v6 ? in6->sin6_port : in4->sin_port);
    l.address =
        (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + std::to_string(port);
    l.fd = std::move(fd);
    break;
  }
  ::freeaddrinfo(found);
  if (l.fd.get() < 0) return Fail("Cannot listen on Slurm.CallbackHost \"" + host + "\": " + why);
  return l;
}

// One solver step: srun, the listening socket until the solver connects, then the connection.
class SlurmStep : public SolverProcess {
 public:
  SlurmStep(std::unique_ptr<process::Process> srun, Listener listener, std::string ticket,
            std::string job_name, const SlurmStepSettings& settings)
      : srun_(std::move(srun)),
        listener_(std::move(listener.fd)),
        ticket_(std::move(ticket)),
        job_name_(std::move(job_name)),
        scancel_(settings.slurm.Scancel),
        start_deadline_(utils::SaturatingAdd(Clock::now(), settings.slurm.StartTimeout)),
        start_timeout_(settings.slurm.StartTimeout),
        stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        srun_ended_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Starts reading srun's standard error; without that thread (a process or thread limit) the
  // step cannot run: its srun would block on a full pipe.
  Result<void> Begin() {
    try {
      drain_ = std::jthread([this] { DrainStderr(); });
    } catch (const std::system_error& e) {
      return Fail("Failed to start the solver step: no thread to read srun's errors: " +
                  std::string(e.what()));
    }
    return {};
  }

  ~SlurmStep() override {
    std::unique_ptr<process::Timer> escalation;
    {
      MutexLock lock(&mu_);
      escalation = std::move(escalation_);
    }
    escalation.reset();  // waits for a kill under way
    Signal(stop_fd_.get());
    srun_->Kill();
    if (drain_.joinable()) drain_.join();
  }

  int StdinFd() const override {
    MutexLock lock(&mu_);
    return stdin_closed_ ? -1 : conn_.get();
  }
  int StdoutFd() const override {
    MutexLock lock(&mu_);
    return conn_.get();
  }
  void CloseStdin() override {
    MutexLock lock(&mu_);
    if (conn_.get() >= 0 && !stdin_closed_) ::shutdown(conn_.get(), SHUT_WR);
    stdin_closed_ = true;
  }

  void Kill() override {
    MutexLock lock(&mu_);
    if (killed_) return;
    killed_ = true;
    Signal(stop_fd_.get());
    // Ends blocked reads and writes of the conversation at once; the descriptor stays open.
    if (conn_.get() >= 0) ::shutdown(conn_.get(), SHUT_RDWR);
    // srun passes SIGTERM on to the step; a SIGKILL would leave the step running.
    srun_->Terminate();
    // Kill may run on any thread, the job's timer thread among them: a refused thread for the
    // escalation (a process or thread limit) must not end the server. srun is killed at once
    // then, and the step lasts at most to its --time limit.
    try {
      escalation_ = std::make_unique<process::Timer>(kKillPatience, [this] { ForceEnd(); });
    } catch (const std::system_error& e) {
      logging::Warningf("Solver step %s: no thread to wait for srun's end (%s); killing srun now",
                        job_name_, e.what());
      srun_->Kill();
    }
  }

  process::ExitStatus Wait() override { return srun_->Wait(); }
  std::optional<process::ExitStatus> TryWait() override { return srun_->TryWait(); }

  bool StartPending() const override {
    MutexLock lock(&mu_);
    return conn_.get() < 0;
  }

  Result<void> AwaitStart() override {
    while (true) {
      pollfd fds[3] = {{listener_.get(), POLLIN, 0},
                       {stop_fd_.get(), POLLIN, 0},
                       {srun_ended_fd_.get(), POLLIN, 0}};
      const int rc = ::poll(fds, 3, MillisUntil(start_deadline_));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail("Waiting for the solver step failed: " + ErrnoText(errno));
      if (fds[1].revents != 0) return Fail("The solver step was stopped before it started");
      if (fds[2].revents != 0) {
        const process::ExitStatus st = srun_->Wait();
        std::string why = "The cluster did not run the solver step (srun " + st.String() + ")";
        if (std::string note = EndNote(); !note.empty()) why += ": " + note;
        return Fail(why);
      }
      if (rc == 0 && Clock::now() >= start_deadline_) {
        Kill();
        return Fail("The solver step did not start within " + DurationText(start_timeout_) +
                    " (Slurm.StartTimeout)");
      }
      if (fds[0].revents != 0 && AcceptSolver()) {
        listener_.reset();
        return {};
      }
    }
  }

  std::string EndNote() override {
    drained_.WaitFor(kLingerAfterSrun);
    MutexLock lock(&mu_);
    return StderrExcerpt(stderr_tail_);
  }

 private:
  // Takes one connection; true when it presented the ticket and is now the step's channel.
  bool AcceptSolver() {
    utils::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return false;
    std::string presented(solverproto::kTicketSize, '\0');
    std::size_t got = 0;
    const auto until = Clock::now() + kTicketPatience;
    while (got < presented.size()) {
      pollfd fds[2] = {{conn.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      const int rc = ::poll(fds, 2, MillisUntil(until));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0 || fds[1].revents != 0) return false;
      const ssize_t n = ::read(conn.get(), presented.data() + got, presented.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    if (!TicketMatches(ticket_, presented)) {
      logging::Warningf("Solver step %s: a connection without its ticket was refused", job_name_);
      return false;
    }
    int one = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    MutexLock lock(&mu_);
    conn_ = std::move(conn);
    if (killed_) ::shutdown(conn_.get(), SHUT_RDWR);
    return true;
  }

  // Keeps the end of srun's standard error; once srun has ended, wakes AwaitStart and closes a
  // connection the step left open.
  void DrainStderr() {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(srun_->stderr_fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      MutexLock lock(&mu_);
      stderr_tail_.append(buf, static_cast<std::size_t>(n));
      if (stderr_tail_.size() > kStderrKept) {
        stderr_tail_.erase(0, stderr_tail_.size() - kStderrKept);
      }
    }
    drained_.Signal();
    srun_->Wait();
    Signal(srun_ended_fd_.get());
    pollfd stop{stop_fd_.get(), POLLIN, 0};
    ::poll(&stop, 1, static_cast<int>(std::chrono::milliseconds(kLingerAfterSrun).count()));
    MutexLock lock(&mu_);
    if (conn_.get() >= 0) ::shutdown(conn_.get(), SHUT_RDWR);
  }

  // srun did not end the step when asked: kill srun and cancel the step through the controller.
  void ForceEnd() {
    if (srun_->TryWait()) return;
    logging::Warningf("Solver step %s: srun did not end; killing it and cancelling the step",
                      job_name_);
    srun_->Kill();
    process::Options o;
    o.program = scancel_;
    o.search_path = true;
    o.args = {"--name=" + job_name_};
    o.stdin_mode = process::Stdio::kNull;
    o.stdout_mode = process::Stdio::kNull;
    o.stderr_mode = process::Stdio::kPipe;
    o.timeout = kScancelTimeout;
    auto r = process::Run(std::move(o));
    if (!r || !r->status.Success()) {
      logging::Warningf("Solver step %s: scancel failed: %s", job_name_,
                        r ? StderrExcerpt(r->err) : r.error().text());
    }
  }

  const std::unique_ptr<process::Process> srun_;
  utils::UniqueFd listener_;  // AwaitStart's thread alone
  const std::string ticket_;
  const std::string job_name_;
  const std::string scancel_;
  const Clock::time_point start_deadline_;
  const std::chrono::nanoseconds start_timeout_;
  const utils::UniqueFd stop_fd_;        // readable once Kill was called
  const utils::UniqueFd srun_ended_fd_;  // readable once srun has ended
  DoneSignal drained_;                   // srun's standard error has ended

  mutable Mutex mu_;
  utils::UniqueFd conn_ GUARDED_BY(mu_);
  bool stdin_closed_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;
  std::string stderr_tail_ GUARDED_BY(mu_);
  std::unique_ptr<process::Timer> escalation_ GUARDED_BY(mu_);

  std::jthread drain_;
};

class SlurmLauncher : public ProcessLauncher {
 public:
  SlurmLauncher(SlurmStepSettings settings, std::shared_ptr<ProcessLauncher> local)
      : settings_(std::move(settings)), local_(std::move(local)) {}

  Result<std::unique_ptr<SolverProcess>> Start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool with_stdin) override {
    // Helpers without a conversation (the solution converter) read and write the job's files.
    if (!with_stdin) return local_->Start(program, args, with_stdin);
    auto ticket = RandomHex(solverproto::kTicketSize / 2);
    if (!ticket) return Fail(ticket.error());
    auto name = RandomHex(8);
    if (!name) return Fail(name.error());
    auto listener = Listen(settings_.slurm.CallbackHost);
    if (!listener) return Fail(listener.error());
    std::vector<std::string> step_args = args;
    step_args.push_back(solverproto::kOptConnect);
    step_args.push_back(listener->address);
    const std::string job_name = "orvane-solve-" + *name;

    process::Options o;
    o.program = settings_.slurm.Srun;
    o.search_path = true;
    o.args = SrunArgs(settings_, job_name, program, step_args);
    o.stdin_mode = process::Stdio::kNull;
    o.stdout_mode = process::Stdio::kNull;
    o.stderr_mode = process::Stdio::kPipe;
    o.env = {std::string(solverproto::kEnvTicket) + "=" + *ticket};
    auto srun = process::Process::Start(std::move(o));
    if (!srun) return Fail(srun.error());
    auto step = std::make_unique<SlurmStep>(std::move(*srun), std::move(*listener),
                                            std::move(*ticket), job_name, settings_);
    if (auto b = step->Begin(); !b) return Fail(b.error());
    return std::unique_ptr<SolverProcess>(std::move(step));
  }

 private:
  const SlurmStepSettings settings_;
  const std::shared_ptr<ProcessLauncher> local_;
};

}  // namespace

SlurmStepSettings SlurmStepSettingsFrom(const configuration::Configuration& config) {
  SlurmStepSettings s;
  s.slurm = config.Slurm;
  s.thread_limit = config.Tasks.SolverThreadLimit;
  s.solve_timeout = config.Tasks.SolveTimeout;
  s.hard_timeout_grace = config.Tasks.HardTimeoutGrace;
  return s;
}

std::vector<std::string> SrunArgs(const SlurmStepSettings& s, const std::string& job_name,
                                  const std::string& program,
                                  const std::vector<std::string>& args) {
  const std::int64_t cpus =
      s.slurm.CpusPerSolve > 0 ? s.slurm.CpusPerSolve : std::max<std::int64_t>(1, s.thread_limit);
  std::vector<std::string> out = {"--ntasks=1", "--nodes=1",
                                  "--cpus-per-task=" + std::to_string(cpus),
                                  "--job-name=" + job_name};
  if (s.solve_timeout.count() > 0) {
    // Slurm counts whole minutes; the step must outlive the server's own hard limit.
    auto minutes = std::chrono::ceil<std::chrono::minutes>(utils::SaturatingSum(
        s.solve_timeout, std::max(s.hard_timeout_grace, std::chrono::nanoseconds(0))));
    out.push_back("--time=" + std::to_string(std::max<std::int64_t>(1, minutes.count())));
  }
  if (!s.slurm.Partition.empty()) out.push_back("--partition=" + s.slurm.Partition);
  if (!s.slurm.MemoryPerSolve.empty()) out.push_back("--mem=" + s.slurm.MemoryPerSolve);
  out.insert(out.end(), s.slurm.ExtraArgs.begin(), s.slurm.ExtraArgs.end());
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool TicketMatches(std::string_view expected, std::string_view presented) {
  return !expected.empty() && database::ConstantTimeEqual(expected, presented);
}

std::string StderrExcerpt(std::string_view err, std::size_t limit) {
  std::string out;
  bool line_open = false;
  for (char c : err) {
    if (c == '\n' || c == '\r') {
      line_open = false;
      continue;
    }
    if (!line_open && !out.empty()) out += "; ";
    line_open = true;
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  if (out.size() > limit) out = "..." + out.substr(out.size() - limit);
  return out;
}

std::shared_ptr<ProcessLauncher> NewSlurmLauncher(SlurmStepSettings settings,
                                                  std::shared_ptr<ProcessLauncher> local) {
  return std::make_shared<SlurmLauncher>(std::move(settings), std::move(local));
}

std::optional<std::string> ProbeVersionThroughSlurm(const SlurmStepSettings& s,
                                                    const std::string& program) {
  process::Options o;
  o.program = s.slurm.Srun;
  o.search_path = true;
  // Start-up waits for the answer: a cluster without a free CPU for a few seconds leaves the
  // local versions standing rather than hold the server back (srun gives up the allocation
  // itself). Without an answer by far later, srun hangs on a controller that has gone.
  const auto patience = std::clamp<std::chrono::seconds>(
      std::chrono::ceil<std::chrono::seconds>(s.slurm.StartTimeout), 1s, kProbePatience);
  std::vector<std::string> args = {"--immediate=" + std::to_string(patience.count())};
  for (std::string& a : SrunArgs(s, "orvane-version", program, {solverproto::kOptVersion})) {
    args.push_back(std::move(a));
  }
  o.args = std::move(args);
  o.stdin_mode = process::Stdio::kNull;
  o.stdout_mode = process::Stdio::kPipe;
  o.stderr_mode = process::Stdio::kPipe;
  o.timeout = patience + kScancelTimeout + kKillPatience;
  auto r = process::Run(std::move(o));
  if (!r) {
    logging::Warningf("Probing %s through srun failed: %s", program, r.error().text());
    return std::nullopt;
  }
  if (!r->status.Success()) {
    logging::Warningf("Probing %s through srun failed (%s): %s", program, r->status.String(),
                      StderrExcerpt(r->err));
    return std::nullopt;
  }
  return r->out;
}

}  // namespace orvane::taskman
