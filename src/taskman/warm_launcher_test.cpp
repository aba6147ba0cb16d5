#include "taskman/warm_launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"

namespace orvane::taskman {
namespace {

namespace fs = std::filesystem;

// Starts real processes, numbering them 1, 2, ... in the order they were started, and keeps
// track of which ones still exist.
class CountingLauncher : public ProcessLauncher {
 public:
  class Child : public SolverProcess {
   public:
    Child(CountingLauncher& owner, int serial, std::unique_ptr<SolverProcess> p)
        : owner_(owner), serial_(serial), p_(std::move(p)) {}
    ~Child() override { owner_.Gone(serial_); }
    int StdinFd() const override { return p_->StdinFd(); }
    int StdoutFd() const override { return p_->StdoutFd(); }
    void CloseStdin() override { p_->CloseStdin(); }
    void Kill() override { p_->Kill(); }
    process::ExitStatus Wait() override { return p_->Wait(); }
    std::optional<process::ExitStatus> TryWait() override { return p_->TryWait(); }
    int serial() const { return serial_; }

   private:
    CountingLauncher& owner_;
    int serial_;
    std::unique_ptr<SolverProcess> p_;
  };

  Result<std::unique_ptr<SolverProcess>> Start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool with_stdin) override {
    auto p = real_->Start(program, args, with_stdin);
    if (!p) return Fail(p.error());
    std::lock_guard l(mu_);
    int serial = ++started_;
    auto child = std::make_unique<Child>(*this, serial, std::move(*p));
    live_[serial] = child.get();
    cv_.notify_all();
    return std::unique_ptr<SolverProcess>(std::move(child));
  }

  // Waits until `n` processes have been started in all (bounded, so that a fault fails the
  // test instead of hanging it).
  bool AwaitStarted(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard l(mu_);
    return started_;
  }
  // Waits until the process numbered `serial` no longer exists (bounded as above).
  bool AwaitGone(int serial) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return live_.count(serial) == 0; });
  }
  bool Exists(int serial) {
    std::lock_guard l(mu_);
    return live_.count(serial) > 0;
  }
  // The process numbered `serial`, while it exists.
  SolverProcess* Get(int serial) {
    std::lock_guard l(mu_);
    auto it = live_.find(serial);
    return it == live_.end() ? nullptr : it->second;
  }

 private:
  void Gone(int serial) {
    std::lock_guard l(mu_);
    live_.erase(serial);
    cv_.notify_all();
  }

  std::shared_ptr<ProcessLauncher> real_ = DefaultLauncher();
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  std::map<int, SolverProcess*> live_;
};

int SerialOf(const std::unique_ptr<SolverProcess>& p) {
  return dynamic_cast<const CountingLauncher::Child&>(*p).serial();
}

class WarmLauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process::IgnoreSigpipe(); }

  void SetUp() override {
    char tmpl[] = "/tmp/orvane-warm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    program_ = (dir_ / "solver").string();
    WriteProgram(program_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in solver: waits for its input to end, as the real one waits for a problem. It
  // keeps its standard output open, as the real one does: a closed one means it has ended.
  static void WriteProgram(const std::string& path) {
    std::string tmp = path + ".new";
    {
      std::ofstream f(tmp);
      f << "#!/bin/sh\nexec cat\n";
    }
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, path);  // a new file, as an installation would put it
  }

  // A fresh launcher keeping `ready` processes, counting from 1 again.
  void Keep(std::size_t ready) {
    warm_.reset();
    counting_ = std::make_shared<CountingLauncher>();
    warm_ = NewWarmLauncher(counting_, ready);
  }

  Result<std::unique_ptr<SolverProcess>> Start(const std::vector<std::string>& args = {}) {
    return warm_->Start(program_, args, true);
  }

  // Waits until `n` processes wait in the pool (bounded, so that a fault fails the test
  // instead of hanging it).
  bool AwaitReady(std::size_t n) {
    for (int i = 0; i < 60000; ++i) {
      if (ReadyCount(*warm_) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  fs::path dir_;
  std::string program_;
  std::shared_ptr<CountingLauncher> counting_ = std::make_shared<CountingLauncher>();
  std::shared_ptr<ProcessLauncher> warm_ = NewWarmLauncher(counting_, 1);
};

TEST_F(WarmLauncherTest, NextJobGetsTheProcessStartedAhead) {
  auto first = Start();
  ASSERT_TRUE(first);
  EXPECT_EQ(SerialOf(*first), 1);  // nothing was waiting: started on the spot
  ASSERT_TRUE(AwaitReady(1));

  auto second = Start();
  ASSERT_TRUE(second);
  EXPECT_EQ(SerialOf(*second), 2);
  ASSERT_TRUE(counting_->AwaitStarted(3));  // and the one after is on its way
  EXPECT_TRUE(counting_->Exists(3));
}

// As many jobs as the pool holds, all at once: each gets a waiting process of its own.
TEST_F(WarmLauncherTest, ConcurrentJobsEachGetAWaitingProcess) {
  constexpr int kWorkers = 6;
  Keep(kWorkers);
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(AwaitReady(kWorkers));  // serials 2 .. kWorkers + 1

  std::vector<std::optional<Result<std::unique_ptr<SolverProcess>>>> got(kWorkers);
  {
    std::vector<std::jthread> jobs;
    for (int i = 0; i < kWorkers; ++i) {
      jobs.emplace_back([this, &got, i] { got[i] = Start(); });
    }
  }
  std::set<int> serials;
  for (const auto& p : got) {
    ASSERT_TRUE(p && *p);
    serials.insert(SerialOf(**p));
  }
  EXPECT_EQ(serials.size(), static_cast<size_t>(kWorkers));
  EXPECT_EQ(*serials.begin(), 2);
  EXPECT_EQ(*serials.rbegin(), kWorkers + 1);
  EXPECT_TRUE(AwaitReady(kWorkers));  // refilled while the jobs run
}

TEST_F(WarmLauncherTest, PoolNeverHoldsMoreThanAsked) {
  Keep(2);
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(AwaitReady(2));
  auto second = Start();
  ASSERT_TRUE(second);
  EXPECT_EQ(SerialOf(*second), 2);
  ASSERT_TRUE(AwaitReady(2));
  warm_.reset();  // joins the background thread: whatever it started is counted
  EXPECT_EQ(counting_->Started(), 4);
}

TEST_F(WarmLauncherTest, NothingWaitsWhenNoneAreAsked) {
  Keep(0);
  auto first = Start();
  auto second = Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(SerialOf(*first), 1);
  EXPECT_EQ(SerialOf(*second), 2);
  warm_.reset();
  EXPECT_EQ(counting_->Started(), 2);
}

TEST_F(WarmLauncherTest, ProcessWithoutInputIsNeverStartedAhead) {
  auto converter = warm_->Start(program_, {"x"}, false);
  ASSERT_TRUE(converter);
  auto solver = Start({"x"});
  ASSERT_TRUE(solver);
  // Had the first start left a process waiting, the solver would be that one.
  EXPECT_EQ(SerialOf(*solver), 2);
}

// A waiting process that is no longer right for the job is dropped and replaced; the job gets
// the next suitable one, or a fresh one.
TEST_F(WarmLauncherTest, UnsuitableWaitingProcessIsDropped) {
  struct Case {
    const char* name;
    // Does something to the pool (processes 2 and 3, handed out in that order) or its program.
    std::function<void(CountingLauncher&, const std::string& program)> spoil;
    std::vector<std::string> job_args;
    std::set<int> dropped;
    int job_gets;  // 0: a process started for the job
  };
  const auto kill = [](int serial) {
    return [serial](CountingLauncher& launched, const std::string&) {
      SolverProcess* p = launched.Get(serial);
      ASSERT_NE(p, nullptr);
      p->Kill();
      p->Wait();
    };
  };
  const Case cases[] = {
      {"other arguments",
       [](CountingLauncher&, const std::string&) {},
       {"--limit-time", "5"},
       {2, 3},
       0},
      {"first waiting one has ended", kill(2), {}, {2}, 3},
      {"both have ended",
       [&kill](CountingLauncher& launched, const std::string& program) {
         kill(2)(launched, program);
         kill(3)(launched, program);
       },
       {},
       {2, 3},
       0},
      {"program replaced",
       [](CountingLauncher&, const std::string& program) { WriteProgram(program); },
       {},
       {2, 3},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keep(2);
    auto first = Start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(AwaitReady(2));
    c.spoil(*counting_, program_);

    auto job = Start(c.job_args);
    ASSERT_TRUE(job);
    if (c.job_gets != 0) {
      EXPECT_EQ(SerialOf(*job), c.job_gets);
    } else {
      EXPECT_GT(SerialOf(*job), 3);
    }
    for (int serial : c.dropped) EXPECT_TRUE(counting_->AwaitGone(serial)) << serial;
    EXPECT_TRUE(AwaitReady(2));  // replaced, for the command the job used

    auto next = Start(c.job_args);
    ASSERT_TRUE(next);
    EXPECT_EQ(c.dropped.count(SerialOf(*next)), 0u);
  }
}

TEST_F(WarmLauncherTest, DestroyingTheLauncherEndsEveryWaitingProcess) {
  warm_.reset();
  const auto fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto fds_before = fds();
  Keep(3);
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(AwaitReady(3));
  warm_.reset();
  for (int serial : {2, 3, 4}) EXPECT_FALSE(counting_->Exists(serial)) << serial;
  EXPECT_TRUE(counting_->Exists(1));  // a job's own process is the job's to end
  first->reset();
  EXPECT_EQ(fds(), fds_before);
  // No child is left, running or unreaped.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(WarmLauncherTest, ProgramThatCannotStartIsNotStartedAhead) {
  const std::string missing = (dir_ / "missing").string();
  EXPECT_FALSE(warm_->Start(missing, {}, true));
  EXPECT_FALSE(warm_->Start(missing, {}, true));
  auto ok = Start();
  ASSERT_TRUE(ok);
  EXPECT_EQ(SerialOf(*ok), 1);
}

}  // namespace
}  // namespace orvane::taskman
