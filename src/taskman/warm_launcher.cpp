#include "taskman/warm_launcher.h"

#include <poll.h>
#include <sys/stat.h>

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

class WarmLauncher : public ProcessLauncher {
 public:
  explicit WarmLauncher(std::shared_ptr<ProcessLauncher> inner) : inner_(std::move(inner)) {
    thread_ = std::thread([this] { keepSpare(); });
  }

  ~WarmLauncher() override {
    {
      MutexLock l(&mu_);
      stopping_ = true;
    }
    cv_.SignalAll();
    thread_.join();
    // The waiting process, if any, is killed and reaped by its own destructor.
  }

  Result<std::unique_ptr<SolverProcess>> Start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool with_stdin) override {
    if (!with_stdin) return inner_->Start(program, args, with_stdin);
    Command cmd{program, args};
    std::unique_ptr<SolverProcess> taken;
    std::unique_ptr<SolverProcess> dropped;
    std::optional<FileIdentity> started_from;
    {
      MutexLock l(&mu_);
      // A process for this command that is being started right now is nearer to ready than
      // one started from scratch: wait for it instead of starting a second.
      while (!spare_ && starting_ == cmd) cv_.Wait();
      if (spare_ && spare_cmd_ == cmd) {
        taken = std::move(spare_);
        started_from = spare_file_;
      } else {
        dropped = std::move(spare_);
      }
    }
    if (taken && (!StillRuns(*taken) || !started_from || Identify(program) != started_from)) {
      dropped = std::move(taken);
    }
    dropped.reset();
    if (taken) {
      startAhead(std::move(cmd));  // alongside this job
      return taken;
    }
    // The job's own process first; then, if the program runs at all, the next one.
    auto started = inner_->Start(program, args, with_stdin);
    if (started) startAhead(std::move(cmd));
    return started;
  }

 private:
  // Asks the background thread for a process to wait for the next job.
  void startAhead(Command cmd) EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      request_ = std::move(cmd);
    }
    cv_.SignalAll();
  }

  // Background thread: starts a process whenever one is asked for and none is waiting for the
  // same command. Only this thread puts a process in `spare_`.
  void keepSpare() EXCLUDES(mu_) {
    while (true) {
      Command cmd;
      std::unique_ptr<SolverProcess> stale;
      {
        MutexLock l(&mu_);
        while (!stopping_ && !request_) cv_.Wait();
        if (stopping_) return;
        cmd = std::move(*request_);
        request_.reset();
        if (spare_ && spare_cmd_ == cmd) continue;  // already waiting
        stale = std::move(spare_);                  // another command is wanted now
        starting_ = cmd;
      }
      stale.reset();  // killed and reaped outside the lock
      std::optional<FileIdentity> file = Identify(cmd.program);
      auto started = inner_->Start(cmd.program, cmd.args, true);
      std::unique_ptr<SolverProcess> unused;
      {
        MutexLock l(&mu_);
        starting_.reset();
        if (!started) {
          // The next job starts its own process and reports the failure.
          logging::Debugf("Could not start a solver process ahead of the next job: %v",
                          started.error());
        } else if (stopping_ || (request_ && *request_ != cmd)) {
          // Meanwhile a job has asked for another command: that one is wanted now.
          unused = std::move(*started);
        } else {
          request_.reset();  // asked for again meanwhile: this one serves
          spare_ = std::move(*started);
          spare_cmd_ = std::move(cmd);
          spare_file_ = file;
        }
      }
      cv_.SignalAll();  // a job may be waiting for this start
      // A process nobody wants is killed and reaped here, outside the lock.
    }
  }

  std::shared_ptr<ProcessLauncher> inner_;
  Mutex mu_;
  CondVar cv_{&mu_};
  bool stopping_ GUARDED_BY(mu_) = false;
  std::optional<Command> request_ GUARDED_BY(mu_);   // a process to start for the next job
  std::optional<Command> starting_ GUARDED_BY(mu_);  // being started by the background thread
  std::unique_ptr<SolverProcess> spare_ GUARDED_BY(mu_);
  Command spare_cmd_ GUARDED_BY(mu_);
  std::optional<FileIdentity> spare_file_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace

std::shared_ptr<ProcessLauncher> NewWarmLauncher(std::shared_ptr<ProcessLauncher> inner) {
  return std::make_shared<WarmLauncher>(std::move(inner));
}

}  // namespace orvane::taskman
