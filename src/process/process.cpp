#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "utils/deadline.h"

extern char** environ;

namespace orvane::process {

const ErrorKind Cancelled{"Cancelled"};
const ErrorKind TimedOut{"TimedOut"};

namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

using utils::UniqueFd;

// Both ends close-on-exec, so that a child started at the same time by another thread never
// holds them; both at 3 or above, so that setting up the child's 0, 1 and 2 cannot overwrite
// one of them when the parent runs with a standard stream closed.
Result<void> MakePipe(UniqueFd& rd, UniqueFd& wr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("Failed to create pipe: " + ErrnoText(errno));
  rd.reset(fds[0]);
  wr.reset(fds[1]);
  for (UniqueFd* end : {&rd, &wr}) {
    if (end->get() >= 3) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail("Failed to create pipe: " + ErrnoText(errno));
    end->reset(moved);
  }
  return {};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Writes without letting SIGPIPE end the process, whether or not the process ignores it: the
// signal is blocked in this thread for the write, and one that the write raised is taken back.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t n) {
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending_before;
  sigpending(&pending_before);
  ssize_t r = ::write(fd, data, n);
  int err = errno;
  if (r < 0 && err == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return r;
}

}  // namespace

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

std::string ExitStatus::String() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

// ---- Timer ----

Timer::Timer(std::chrono::nanoseconds after, std::function<void()> fn)
    : thread_([this, after, fn = std::move(fn)](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(mu);
        // Nothing notifies cv but a stop request, so this returns at the time or on Cancel.
        cv.wait_until(lock, stop, utils::SaturatingAdd(std::chrono::steady_clock::now(), after),
                      [] { return false; });
        if (stop.stop_requested()) return;
        fired_.store(true);
        fn();
      }) {}

Timer::~Timer() = default;  // the jthread asks its thread to stop and joins it

void Timer::Cancel() { thread_.request_stop(); }

// ---- Process ----

Process::Process(pid_t pid) : pid_(pid) {}

Result<std::unique_ptr<Process>> Process::Start(Options opts) {
  if (opts.cancel.stop_requested()) {
    return Fail(Cancelled, "Process cancelled before start: " + opts.program);
  }
  if (opts.stdin_mode == Stdio::kToStdout || opts.stdout_mode == Stdio::kToStdout) {
    return Fail("Only standard error can be sent to standard output");
  }

  SpawnSetup setup;
  // Parent and child ends of each pipe, by stream number.
  UniqueFd parent_end[3], child_end[3];
  const Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kPipe: {
        // The child reads its standard input and writes the others.
        UniqueFd& rd = stream == 0 ? child_end[stream] : parent_end[stream];
        UniqueFd& wr = stream == 0 ? parent_end[stream] : child_end[stream];
        if (auto made = MakePipe(rd, wr); !made) return Fail(made.error());
        // dup2 clears close-on-exec on the copy only.
        posix_spawn_file_actions_adddup2(&setup.actions, child_end[stream].get(), stream);
        break;
      }
      case Stdio::kToStdout:
        posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
        break;
    }
  }
  // Whatever the parent left without close-on-exec (a listening socket, another child's pipe)
  // stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Signals the server ignores or blocks for itself must not carry over into the child.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(opts.args.size() + 2);
  argv.push_back(opts.program.data());
  for (std::string& a : opts.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!opts.env.empty()) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = std::any_of(opts.env.begin(), opts.env.end(), [&](const std::string& o) {
        return name_of(o) == name_of(entry);
      });
      if (!replaced) env_entries.emplace_back(entry);
    }
    env_entries.insert(env_entries.end(), opts.env.begin(), opts.env.end());
    for (std::string& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  pid_t pid = 0;
  int rc = opts.search_path ? posix_spawnp(&pid, opts.program.c_str(), &setup.actions, &setup.attr,
                                           argv.data(), child_env)
                            : posix_spawn(&pid, opts.program.c_str(), &setup.actions, &setup.attr,
                                          argv.data(), child_env);
  if (rc != 0) return Fail("Failed to start " + opts.program + ": " + ErrnoText(rc));

  std::unique_ptr<Process> p(new Process(pid));
  p->stdin_fd_ = std::move(parent_end[0]);
  p->stdout_fd_ = std::move(parent_end[1]);
  p->stderr_fd_ = std::move(parent_end[2]);
  Process* raw = p.get();
  if (opts.timeout.count() > 0) {
    // The timer's thread may be refused (a process or thread limit); the child must not run
    // without its limit then, and p ends it on the way out.
    try {
      p->timer_ = std::make_unique<Timer>(opts.timeout, [raw] { raw->KillFor(Why::kTimedOut); });
    } catch (const std::system_error& e) {
      return Fail("Failed to start " + opts.program +
                  ": no thread for its time limit: " + e.what());
    }
  }
  if (opts.cancel.stop_possible()) {
    // Runs at once, in this thread, if the cancellation fired since the check above.
    p->on_cancel_.emplace(opts.cancel,
                          std::function<void()>([raw] { raw->KillFor(Why::kCancelled); }));
  }
  return p;
}

Process::~Process() {
  // First make sure no cancellation or timer can reach this object any more; both wait for a
  // kill that is under way in another thread.
  on_cancel_.reset();
  timer_.reset();
  bool reaped;
  {
    MutexLock lock(&mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    Kill();
    Wait();
  }
  ClosePipes();
}

void Process::CloseStdin() { stdin_fd_.reset(); }

void Process::ClosePipes() {
  stdin_fd_.reset();
  stdout_fd_.reset();
  stderr_fd_.reset();
}

void Process::Kill() { KillFor(Why::kAsked); }

void Process::Terminate() {
  MutexLock lock(&mu_);
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
}

void Process::KillFor(Why why) {
  MutexLock lock(&mu_);
  // Until it is reaped the child's pid (and so its group's id) cannot be reused.
  if (reaped_) return;
  siginfo_t info{};
  bool ended = ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  if (!ended) {
    if (why == Why::kCancelled) cancelled_ = true;
    if (why == Why::kTimedOut) timed_out_ = true;
  }
  // Also when the leader has ended: helpers it left in its group go too.
  if (::kill(-pid_, SIGKILL) != 0 && !ended) ::kill(pid_, SIGKILL);
}

ExitStatus Process::ReapLocked() {
  if (reaped_) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus st;
  if (r == pid_ && WIFSIGNALED(raw)) {
    st.signal = WTERMSIG(raw);
  } else if (r == pid_ && WIFEXITED(raw)) {
    st.code = WEXITSTATUS(raw);
  } else {
    // Reaped by someone else: its status is lost.
    st.code = -1;
  }
  st.cancelled = cancelled_;
  st.timed_out = timed_out_;
  status_ = st;
  reaped_ = true;
  return status_;
}

ExitStatus Process::Wait() {
  {
    MutexLock lock(&mu_);
    if (reaped_) return status_;
  }
  // Wait without reaping, so that a concurrent Kill never signals a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  MutexLock lock(&mu_);
  return ReapLocked();
}

std::optional<ExitStatus> Process::TryWait() {
  MutexLock lock(&mu_);
  if (reaped_) return status_;
  siginfo_t info{};
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
    return std::nullopt;
  }
  return ReapLocked();
}

// ---- Run ----

Result<Output> Run(Options opts, std::string_view input) {
  std::string program = opts.program;
  auto started = Process::Start(std::move(opts));
  if (!started) return Fail(started.error());
  Process& p = **started;

  Output out;
  size_t written = 0;
  if (p.stdin_fd() >= 0) {
    if (input.empty()) {
      p.CloseStdin();
    } else {
      ::fcntl(p.stdin_fd(), F_SETFL, ::fcntl(p.stdin_fd(), F_GETFL) | O_NONBLOCK);
    }
  }
  bool out_open = p.stdout_fd() >= 0;
  bool err_open = p.stderr_fd() >= 0;
  std::optional<Error> io_error;
  char buf[8192];
  while (!io_error && (out_open || err_open || p.stdin_fd() >= 0)) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_open) {
      out_idx = static_cast<int>(n);
      fds[n++] = {p.stdout_fd(), POLLIN, 0};
    }
    if (err_open) {
      err_idx = static_cast<int>(n);
      fds[n++] = {p.stderr_fd(), POLLIN, 0};
    }
    if (p.stdin_fd() >= 0) {
      in_idx = static_cast<int>(n);
      fds[n++] = {p.stdin_fd(), POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      io_error = Error("Failed to wait for " + program + ": " + ErrnoText(errno));
      break;
    }
    auto drain = [&](int idx, int fd, bool& open, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        open = false;
      } else if (errno != EINTR && errno != EAGAIN) {
        io_error = Error("Failed to read from " + program + ": " + ErrnoText(errno));
      }
    };
    drain(out_idx, p.stdout_fd(), out_open, out.out);
    drain(err_idx, p.stderr_fd(), err_open, out.err);
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t put = WriteNoSigpipe(p.stdin_fd(), input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A child that stops reading early just does not get the rest.
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
        p.CloseStdin();
      }
    }
  }
  if (io_error) {
    p.Kill();
    p.Wait();
    return Fail(*io_error);
  }
  out.status = p.Wait();
  if (out.status.timed_out) return Fail(TimedOut, "Process timed out: " + program);
  if (out.status.cancelled) return Fail(Cancelled, "Process cancelled: " + program);
  return out;
}

}  // namespace orvane::process
