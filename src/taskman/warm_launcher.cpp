#include "taskman/warm_launcher.h"

#include <poll.h>
#include <sys/stat.h>

#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/serverlog.h"
#include "utils/mutex.h"

namespace orvane::taskman {
namespace {

// What a process is started as.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// Tells whether a program file is still the one a process was started from.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  long long mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> Identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{
      st.st_dev, st.st_ino,
      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// A child that has ended has closed its standard output: the read end reports a hang-up.
bool StillRuns(const SolverProcess& p) {
  pollfd f{p.StdoutFd(), POLLIN, 0};
  if (::poll(&f, 1, 0) < 0) return false;
  return (f.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// A process waiting for a job, and the program file it was started from (nothing when the file
// could not be examined: such a process is never handed out).
struct Ready {
  std::unique_ptr<SolverProcess> process;
  std::optional<FileIdentity> file;
};

class WarmLauncher : public ProcessLauncher {
 public:
  WarmLauncher(std::shared_ptr<ProcessLauncher> inner, std::size_t ready)
      : inner_(std::move(inner)), target_(ready) {
    starter_ = std::thread([this] { keepReady(); });
  }

  ~WarmLauncher() override {
    {
      MutexLock l(&mu_);
      stopping_ = true;
    }
    cv_.SignalAll();
    starter_.join();
    // The waiting and dropped processes are killed and reaped by their own destructors.
  }

  std::size_t ReadyCount() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return ready_.size();
  }

  Result<std::unique_ptr<SolverProcess>> Start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool with_stdin) override {
    if (!with_stdin) return inner_->Start(program, args, with_stdin);
    Command cmd{program, args};
    const std::optional<FileIdentity> current = Identify(program);
    std::vector<std::unique_ptr<SolverProcess>> unsuitable;
    // Each round takes the oldest waiting process; one that is no longer right for the job is
    // set aside and the next one tried (the pool holds at most `target_`).
    while (true) {
      Ready taken;
      {
        MutexLock l(&mu_);
        if (wanted_ != cmd || ready_.empty()) break;
        taken = std::move(ready_.front());
        ready_.pop_front();
      }
      if (taken.file && taken.file == current && StillRuns(*taken.process)) {
        retire(std::move(unsuitable), /*wanted=*/nullptr);
        return std::move(taken.process);
      }
      unsuitable.push_back(std::move(taken.process));
    }
    // The job's own process first; then, if the program runs at all, the pool is filled for
    // it (the background thread does not compete with this start).
    auto started = inner_->Start(program, args, with_stdin);
    retire(std::move(unsuitable), started ? &cmd : nullptr);
    return started;
  }

 private:
  // Hands processes no job will get to the background thread, and with `wanted` makes the pool
  // serve that command; then wakes the thread, as a place in the pool may be free.
  void retire(std::vector<std::unique_ptr<SolverProcess>> unsuitable, const Command* wanted)
      EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      for (auto& p : unsuitable) dropped_.push_back(std::move(p));
      if (wanted) {
        if (wanted_ != *wanted) {
          for (Ready& r : ready_) dropped_.push_back(std::move(r.process));
          ready_.clear();
          wanted_ = *wanted;
        }
        paused_ = false;
      }
    }
    cv_.SignalAll();
  }

  bool wantsWork() const REQUIRES(mu_) {
    return stopping_ || !dropped_.empty() || (wanted_ && !paused_ && ready_.size() < target_);
  }

  // Background thread, the only one that starts processes for the pool: ends the dropped
  // processes and fills the pool, one process at a time (starting one takes a spawn; loading
  // the program goes on in the child meanwhile).
  void keepReady() EXCLUDES(mu_) {
    while (true) {
      std::vector<std::unique_ptr<SolverProcess>> dropped;
      std::optional<Command> cmd;
      {
        MutexLock l(&mu_);
        while (!wantsWork()) cv_.Wait();
        if (stopping_) return;
        dropped.swap(dropped_);
        if (wanted_ && !paused_ && ready_.size() < target_) cmd = *wanted_;
      }
      dropped.clear();  // killed and reaped here, off the jobs' path
      if (!cmd) continue;
      std::optional<FileIdentity> file = Identify(cmd->program);
      auto started = inner_->Start(cmd->program, cmd->args, true);
      std::unique_ptr<SolverProcess> unused;
      {
        MutexLock l(&mu_);
        if (!started) {
          // Trying again at once would most likely fail again; the next job starts its own
          // process and reports the failure, and its request resumes the filling.
          logging::Debugf("Could not start a solver process ahead of the next job: %v",
                          started.error());
          paused_ = true;
        } else if (!stopping_ && wanted_ == cmd && ready_.size() < target_) {
          ready_.push_back(Ready{std::move(*started), file});
        } else {
          unused = std::move(*started);  // meanwhile a job asked for another command
        }
      }
      // A process nobody wants is killed and reaped here, outside the lock.
    }
  }

  const std::shared_ptr<ProcessLauncher> inner_;
  const std::size_t target_;
  Mutex mu_;
  CondVar cv_{&mu_};
  bool stopping_ GUARDED_BY(mu_) = false;
  // The command the pool is kept for: the one the jobs asked for last.
  std::optional<Command> wanted_ GUARDED_BY(mu_);
  // After a failed start, nothing is started until a job asks again.
  bool paused_ GUARDED_BY(mu_) = false;
  std::deque<Ready> ready_ GUARDED_BY(mu_);  // oldest first
  // Processes no job will get, for the background thread to end.
  std::vector<std::unique_ptr<SolverProcess>> dropped_ GUARDED_BY(mu_);
  std::thread starter_;
};

}  // namespace

std::shared_ptr<ProcessLauncher> NewWarmLauncher(std::shared_ptr<ProcessLauncher> inner,
                                                 std::size_t ready) {
  if (ready == 0) return inner;
  return std::make_shared<WarmLauncher>(std::move(inner), ready);
}

std::size_t ReadyCount(ProcessLauncher& launcher) {
  auto* warm = dynamic_cast<WarmLauncher*>(&launcher);
  return warm ? warm->ReadyCount() : 0;
}

}  // namespace orvane::taskman
