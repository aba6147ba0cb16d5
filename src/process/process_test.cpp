/*
 * Exercises process starting, killing and reaping with real children, then the timers. Small
 * builders make Options for a shell script or for the helper program PROCESS_TEST_CHILD, and the
 * tests pass these to Run for a whole command or to Process::Start when they need to act while the
 * child lives. What the kernel thinks is read back from /proc: which children exist, whether a pid
 * is gone, how many descriptors are open. The fixture ignores SIGPIPE for the suite and checks
 * after each test that no child, not even a zombie, remains. Timer tests use promises to wait for
 * calls instead of guessing how long they take.
 */
#include "process/process.h"
#include "process/timer_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::process {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The streams keep their defaults: input and output are pipes, so Run can feed and collect them,
// while standard error stays that of the test.
Options Sh(std::string script) {
  Options o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// PROCESS_TEST_CHILD has to be defined by the build as a string. search_path stays false, so it is
// used as a path and not looked up in PATH. The mode is the helper's single argument.
Options Child(std::string mode) {
  Options o;
  o.program = PROCESS_TEST_CHILD;
  o.args = {std::move(mode)};
  return o;
}

// Every child process of this test process, zombies included, whichever thread started it.
std::set<pid_t> ChildPids() {
  // The kernel lists children under the thread that created them, so the lists of all threads are
  // merged. This is what lets a test see a child started inside std::async.
  std::set<pid_t> pids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return pids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this open; the stream then fails and adds nothing.
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
    pid_t pid;
    while (f >> pid) pids.insert(pid);
  }
  closedir(dir);
  return pids;
}

// Meant for comparing two counts taken around a piece of work: a leaked pipe end shows up as a
// difference.
int OpenFdCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n - 1;  // the listing's own descriptor
}

// The process is gone: neither our child any more nor running anywhere. A killed process whose
// new parent has not reaped it yet counts as gone.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state letter follows the command name, which is in parentheses and may itself hold spaces
  // or ')'. Searching from the right finds the real end: in "42 (a) b) Z 1" the last ')' is at
  // index 8, and index 10 holds the 'Z'.
  size_t close_paren = line.rfind(')');
  // If the process vanished between the open and the read, the line is empty and the answer is
  // false; a caller that polls gets true on its next try, when the open fails.
  return close_paren != std::string::npos && line.size() > close_paren + 2 &&
         line[close_paren + 2] == 'Z';
}

// Waits for an event that must come. The limit only turns a fault into a failure instead of a
// hang; it is far beyond any normal wait.
template <class Pred>
bool Eventually(Pred pred) {
  auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ProcessTest : public ::testing::Test {
 protected:
  // The setting is process-wide. Tests that write straight to stdin_fd() depend on it, since they
  // do not go through Run's own SIGPIPE handling.
  static void SetUpTestSuite() { IgnoreSigpipe(); }
  // Runs after the locals of the test body are destroyed, so a Process that a test still held has
  // already killed and reaped its child.
  void TearDown() override { EXPECT_TRUE(ChildPids().empty()) << "a child was left behind"; }
};

// In the scripts $$ is the shell's own pid, so the signal ends the very child that is waited for.
// In those rows code stays 0, which is why Success() must look at the signal as well.
TEST_F(ProcessTest, ExitStatusOfHowTheChildEnded) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", 0, SIGTERM, "killed by signal 15"},
      {"kill -KILL $$", 0, SIGKILL, "killed by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = process::Run(Sh(c.script));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->status.code, c.code);
    EXPECT_EQ(out->status.signal, c.signal);
    EXPECT_EQ(out->status.Success(), c.code == 0 && c.signal == 0);
    EXPECT_EQ(out->status.String(), c.text);
    EXPECT_FALSE(out->status.cancelled);
    EXPECT_FALSE(out->status.timed_out);
  }
}

// With kToStdout both streams share one pipe, so the text arrives in the order the shell wrote it
// and err stays empty. With kNull there is no pipe to collect from.
TEST_F(ProcessTest, StandardErrorModes) {
  struct Case {
    Stdio mode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {Stdio::kPipe, "out\n", "err\n"},
      {Stdio::kToStdout, "out\nerr\n", ""},
      {Stdio::kNull, "out\n", ""},
  };
  for (const Case& c : cases) {
    Options o = Sh("echo out; echo err >&2");
    o.stderr_mode = c.mode;
    auto out = process::Run(std::move(o));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->out, c.out);
    EXPECT_EQ(out->err, c.err);
  }
}

TEST_F(ProcessTest, RunFeedsInputWhileCollectingOutput) {
  // Far more than a pipe holds in both directions: writing all before reading would deadlock.
  std::string input;
  // Builds just over 4 MiB (4u << 20 is 4194304 bytes) of counted lines. As the lines differ, a
  // chunk that is lost, repeated or out of order makes the final comparison fail.
  for (int i = 0; input.size() < (4u << 20); ++i) input += std::to_string(i) + "\n";
  Options o;
  o.program = "cat";
  o.search_path = true;
  auto out = process::Run(std::move(o), input);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->status.Success());
  EXPECT_EQ(out->out, input);
}

TEST_F(ProcessTest, ChildThatIgnoresItsInputDoesNotBreakRun) {
  // The shell exits without reading 1 MiB, more than a pipe normally holds, so a write meets a
  // closed pipe. Run then closes its end and still reports the exit status. The temporary string
  // outlives the call, so the view that Run takes of it stays valid.
  auto out = process::Run(Sh("exit 0"), std::string(1 << 20, 'x'));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->status.Success());
}

TEST_F(ProcessTest, NullStdinReadsNothing) {
  Options o = Sh("wc -c");
  o.stdin_mode = Stdio::kNull;
  auto out = process::Run(std::move(o));
  ASSERT_TRUE(out) << out.error().text();
  // Compared as a number because some versions of wc pad the count with spaces, which stoi skips.
  EXPECT_EQ(std::stoi(out->out), 0) << out->out;
}

TEST_F(ProcessTest, ProgramThatCannotStart) {
  struct Case {
    std::string program;
    bool search_path;
  };
  const Case cases[] = {
      {"/nonexistent/zelvikpipe", false},
      {"no-such-program-anywhere", true},
      {"/etc/hostname", false},  // not executable
      {"sh", false},             // a bare name is not looked up unless asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Options o;
    o.program = c.program;
    o.search_path = c.search_path;
    auto p = Process::Start(std::move(o));
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().text(), HasSubstr("Failed to start " + c.program));
  }
  // The counterpart of the last row above: the same bare name starts once search_path is set, so
  // that row failed for want of the lookup and not for want of the program.
  Options found;
  found.program = "sh";
  found.args = {"-c", "exit 0"};
  found.search_path = true;
  auto out = process::Run(std::move(found));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->status.Success());
}

TEST_F(ProcessTest, PipesCarryDataBothWays) {
  Options o;
  o.program = "cat";
  o.search_path = true;
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(write((*p)->stdin_fd(), "ping", 4), 4);
  char buf[4];
  size_t got = 0;
  // A pipe may deliver the four bytes in pieces. The assertion inside leaves the test on end of
  // file or error, so the loop cannot spin.
  while (got < sizeof buf) {
    ssize_t n = read((*p)->stdout_fd(), buf + got, sizeof buf - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
  (*p)->CloseStdin();
  EXPECT_EQ((*p)->stdin_fd(), -1);
  // cat ends only after it reads the end of its input, so without the CloseStdin before it this
  // wait would never return.
  ExitStatus st = (*p)->Wait();
  EXPECT_TRUE(st.Success()) << st.String();
  // Wait does not close the pipes, so output can still be read after the reaping. Here nothing is
  // left, and with the last writer gone the read returns 0 instead of blocking.
  EXPECT_EQ(read((*p)->stdout_fd(), buf, sizeof buf), 0);
}

TEST_F(ProcessTest, WriteToEndedChildIsAnError) {
  auto p = Process::Start(Sh("exit 0"));
  ASSERT_TRUE(p) << p.error().text();
  (*p)->Wait();
  // Cleared so that a value left by an earlier call cannot pass for the EPIPE expected below. The
  // child's exit closed the last read end, as Start does not keep the parent's copy.
  errno = 0;
  EXPECT_EQ(write((*p)->stdin_fd(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(ProcessTest, TimeoutKillsTheChild) {
  Options o;
  o.program = "/bin/sleep";
  o.args = {"1000"};
  o.timeout = 50ms;
  // Passes a copy, so that the same options can start a second child below. Run turns a timeout
  // into an error; Start followed by Wait reports it in the status instead.
  auto out = process::Run(o);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(TimedOut)) << out.error().text();

  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().text();
  ExitStatus st = (*p)->Wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_TRUE(st.timed_out);
  EXPECT_FALSE(st.cancelled);
}

TEST_F(ProcessTest, TimeoutLeavesAFastChildAlone) {
  Options o = Sh("echo done");
  // The test does not last an hour: destroying the Process stops the timer's thread, which wakes
  // at once.
  o.timeout = 1h;
  auto out = process::Run(std::move(o));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->status.Success());
  EXPECT_EQ(out->out, "done\n");
}

TEST_F(ProcessTest, CancelFromAnotherThreadKillsTheChild) {
  std::stop_source cancel;
  Options o;
  o.program = "/bin/sleep";
  o.args = {"1000"};
  o.cancel = cancel.get_token();
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p) << p.error().text();
  // request_stop runs the kill on the canceller's thread. Wait blocks without holding the
  // Process's mutex, so the kill can take it while this thread waits.
  std::thread canceller([&] { cancel.request_stop(); });
  ExitStatus st = (*p)->Wait();
  canceller.join();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_TRUE(st.cancelled);
  EXPECT_FALSE(st.timed_out);
}

TEST_F(ProcessTest, CancelDuringRunIsReported) {
  std::stop_source cancel;
  Options o;
  o.program = "/bin/sleep";
  o.args = {"1000"};
  o.cancel = cancel.get_token();
  auto running = std::async(std::launch::async, [&] { return process::Run(o); });
  // Wait until the child exists, so that the cancellation ends it rather than preventing it.
  ASSERT_TRUE(Eventually([] { return !ChildPids().empty(); }));
  // The child may be visible before Start has registered its stop callback. A cancellation in that
  // gap still counts, because a std::stop_callback built on a stopped token runs at once.
  cancel.request_stop();
  auto out = running.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(Cancelled)) << out.error().text();
}

TEST_F(ProcessTest, AlreadyCancelledStartsNothing) {
  std::stop_source cancel;
  cancel.request_stop();
  Options o = Sh("exit 0");
  o.cancel = cancel.get_token();
  auto p = Process::Start(std::move(o));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(Cancelled));
  EXPECT_TRUE(ChildPids().empty());
}

TEST_F(ProcessTest, CancelAfterTheChildEndedIsNotACancellation) {
  std::stop_source cancel;
  Options o = Sh("exit 4");
  o.cancel = cancel.get_token();
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p) << p.error().text();
  // Ended but not reaped yet: the cancellation still finds the zombie.
  ASSERT_TRUE(Eventually([&] { return Gone((*p)->pid()); }));
  // The callback runs inside this call, so the kill attempt is over before Wait. It finds that the
  // child has already ended and leaves cancelled unset, which keeps the exit code 4 as the result.
  cancel.request_stop();
  ExitStatus st = (*p)->Wait();
  EXPECT_EQ(st.code, 4);
  EXPECT_FALSE(st.cancelled);
}

TEST_F(ProcessTest, KillAfterReapIsHarmless) {
  auto p = Process::Start(Sh("exit 0"));
  ASSERT_TRUE(p) << p.error().text();
  // This first Wait reaps the child and stores its status. Kill then sends nothing, and the later
  // Wait and TryWait answer from the stored status.
  ExitStatus first = (*p)->Wait();
  (*p)->Kill();
  ExitStatus again = (*p)->Wait();
  EXPECT_TRUE(first.Success());
  EXPECT_TRUE(again.Success());
  EXPECT_TRUE((*p)->TryWait().has_value());
}

TEST_F(ProcessTest, EnvironmentEntriesAddToAndReplaceTheParents) {
  ::setenv("ORVANE_PROCESS_TEST_KEPT", "parent", 1);
  ::setenv("ORVANE_PROCESS_TEST_REPLACED", "parent", 1);
  Options o = Sh(
      "echo \"$ORVANE_PROCESS_TEST_KEPT $ORVANE_PROCESS_TEST_REPLACED $ORVANE_PROCESS_TEST_NEW\"");
  // The name ends at the first '=', so the second entry sets ORVANE_PROCESS_TEST_NEW to "a=b". The
  // first takes the place of the value set in the parent, and the KEPT variable passes through
  // untouched.
  o.env = {"ORVANE_PROCESS_TEST_REPLACED=child", "ORVANE_PROCESS_TEST_NEW=a=b"};
  auto out = process::Run(std::move(o));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, "parent child a=b\n");
}

TEST_F(ProcessTest, TerminateAsksTheChildToEnd) {
  // A shell runs a trap only after its foreground command has finished, so the sleep is kept very
  // short. SIGTERM goes to the shell alone, not to its group.
  auto p = Process::Start(Sh("trap 'exit 7' TERM; while :; do sleep 0.01; done"));
  ASSERT_TRUE(p) << p.error().text();
  ExitStatus st;
  ASSERT_TRUE(Eventually([&] {
    (*p)->Terminate();
    std::optional<ExitStatus> ended = (*p)->TryWait();
    if (ended) st = *ended;
    return ended.has_value();
  }));
  // Before the shell has set its trap, the signal itself ends it.
  EXPECT_TRUE(st.Exited() ? st.code == 7 : st.signal == SIGTERM) << st.String();
  (*p)->Terminate();  // after the reaping: nothing to send to
}

TEST_F(ProcessTest, TryWaitSeesARunningChild) {
  Options o;
  o.program = "cat";
  o.search_path = true;
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p) << p.error().text();
  // cat is blocked on a pipe that is still open, so it cannot have ended yet and the empty answer
  // does not depend on timing.
  EXPECT_FALSE((*p)->TryWait().has_value());
  (*p)->CloseStdin();
  std::optional<ExitStatus> st;
  ASSERT_TRUE(Eventually([&] { return (st = (*p)->TryWait()).has_value(); }));
  EXPECT_TRUE(st->Success());
}

TEST_F(ProcessTest, KillReachesTheWholeProcessGroup) {
  // A shell running a script has no job control, so the background sleep stays in the shell's
  // group, where the group kill reaches it. The wait keeps the shell alive until then.
  auto p = Process::Start(Sh("sleep 1000 & echo $!; wait"));
  ASSERT_TRUE(p) << p.error().text();
  std::string line;
  // Read byte by byte up to the newline: the helper also holds the write end, so waiting for end
  // of file would take as long as its sleep.
  char c;
  while (read((*p)->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t helper = std::stoi(line);
  (*p)->Kill();
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
  // The helper was the shell's child, not ours, so waitpid cannot tell its fate and /proc is
  // polled instead.
  EXPECT_TRUE(Eventually([&] { return Gone(helper); })) << "helper " << helper << " survived";
}

TEST_F(ProcessTest, ChildLeadsItsOwnProcessGroup) {
  auto out = process::Run(Child("group"));
  ASSERT_TRUE(out) << out.error().text();
  std::istringstream in(out->out);
  pid_t pid = 0, group = 0;
  in >> pid >> group;
  // With empty output both numbers would stay 0 and the equality below would hold for nothing.
  EXPECT_NE(pid, 0);
  EXPECT_EQ(pid, group);
  EXPECT_NE(group, getpgrp());
}

TEST_F(ProcessTest, ChildInheritsNoOtherDescriptor) {
  // Descriptors opened the careless way: without close-on-exec.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  int stray_pipe[2];
  ASSERT_EQ(pipe(stray_pipe), 0);
  struct Case {
    Stdio in, out, err;
    std::string want;
  };
  // Each row must give exactly the three standard descriptors, however they are connected. The
  // stray ones, and the pipe ends that were copied onto 0, 1 and 2, must not show up.
  const Case cases[] = {
      {Stdio::kPipe, Stdio::kPipe, Stdio::kPipe, "0 1 2\n"},
      {Stdio::kNull, Stdio::kPipe, Stdio::kNull, "0 1 2\n"},
      {Stdio::kPipe, Stdio::kPipe, Stdio::kToStdout, "0 1 2\n"},
  };
  for (const Case& c : cases) {
    Options o = Child("fds");
    o.stdin_mode = c.in;
    o.stdout_mode = c.out;
    o.stderr_mode = c.err;
    auto out = process::Run(std::move(o));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->out, c.want);
  }
  close(stray);
  close(stray_pipe[0]);
  close(stray_pipe[1]);
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalState) {
  // The server ignores SIGPIPE (suite set-up) and a thread may block signals; neither may
  // reach the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // A new process takes over the mask of the thread that spawns it, and Run spawns in the calling
  // thread, so blocking here is enough to put the reset to the test.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  struct sigaction old_hup {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old_hup);

  auto out = process::Run(Child("signals"));

  // Restored before the first assertion on the result, because a failing ASSERT returns at once
  // and would leave the changed signal state to the tests that follow.
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << out.error().text();
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out->out.c_str(), "blocked:%llx ignored:%llx", &blocked, &ignored), 2)
      << out->out;
  // The C library keeps the real-time signals below SIGRTMIN for itself, ignored in children.
  unsigned long long reserved = 0;
  // Signal n is bit n - 1. With SIGRTMIN at 34 the loop covers 32 and 33, which gives bits 31 and
  // 32, or 0x180000000.
  for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= 1ull << (sig - 1);
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & ~reserved, 0u) << std::hex << ignored;
}

TEST_F(ProcessTest, DestroyingARunningProcessKillsAndReapsIt) {
  // Kept outside the block because the Process, and its pid() with it, is gone by the time of the
  // check.
  pid_t pid;
  {
    Options o;
    o.program = "/bin/sleep";
    o.args = {"1000"};
    auto p = Process::Start(std::move(o));
    ASSERT_TRUE(p) << p.error().text();
    pid = (*p)->pid();
  }
  errno = 0;
  // ECHILD shows that the child was reaped: for one still running this call would return 0, and
  // for a zombie its pid.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, CancelRacingDestructionIsSafe) {
  // The cancellation may fire on another thread while the owner destroys the Process: the kill
  // must either happen before the destruction or not at all, never on freed memory.
  for (int i = 0; i < 20; ++i) {
    std::stop_source cancel;
    Options o;
    o.program = "/bin/sleep";
    o.args = {"1000"};
    o.cancel = cancel.get_token();
    auto p = Process::Start(std::move(o));
    ASSERT_TRUE(p) << p.error().text();
    std::thread canceller([&] { cancel.request_stop(); });
    // Destroys the Process while the canceller may be inside its callback. The destructor removes
    // the callback first, which waits for a call running on another thread. Repeating the race
    // gives different interleavings a chance.
    p->reset();
    canceller.join();
  }
}

TEST_F(ProcessTest, ManyConcurrentSpawnsFromSeveralThreads) {
  const int fds_before = OpenFdCount();
  constexpr int kThreads = 8;
  constexpr int kRunsPerThread = 25;
  // One list per thread, so the threads need no lock; they are read after the inner block has
  // joined them all.
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int i = 0; i < kRunsPerThread; ++i) {
          // The text is unique to its run, so output that ended up with another thread's child
          // fails the comparison.
          std::string text = "thread " + std::to_string(t) + " run " + std::to_string(i) + "\n";
          Options o;
          o.program = "cat";
          o.search_path = true;
          // Every third child is killed by its timeout instead of ending by itself.
          if (i % 3 == 2) {
            o.program = "/bin/sleep";
            o.args = {"1000"};
            o.search_path = false;
            o.timeout = 1ms;
          }
          // For i from 0 to 24 the timeout case falls on 2, 5 and so on up to 23: 8 of each
          // thread's 25 runs. A cat whose input pipe was also held by another child would not see
          // its end in time, so a leak between spawns can stall this call.
          auto out = process::Run(std::move(o), text);
          bool ok = i % 3 == 2 ? !out && out.error().Is(TimedOut)
                               : out && out->status.Success() && out->out == text;
          if (!ok) failures[t].push_back(text);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_THAT(failures[t], ::testing::IsEmpty());
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(TimerTest, FiresOnceUnlessCancelled) {
  std::promise<void> called;
  Timer fires(1ms, [&] { called.set_value(); });
  called.get_future().wait();
  // Certain at this point, because the flag is set before the function is called.
  EXPECT_TRUE(fires.Fired());

  // A plain bool is enough: it is read after both timers are destroyed, and destroying a Timer
  // joins its thread.
  bool late_call = false;
  {
    Timer cancelled(1h, [&] { late_call = true; });
    cancelled.Cancel();
    EXPECT_FALSE(cancelled.Fired());
  }
  {
    Timer destroyed(1h, [&] { late_call = true; });
  }
  EXPECT_FALSE(late_call);
}

TEST(TimerServiceTest, CallsInTimeOrderUnlessCancelled) {
  TimerService timers;
  Mutex mu;
  std::vector<int> calls;
  std::promise<void> last;
  auto note = [&](int n) {
    return [&, n] {
      MutexLock lock(&mu);
      calls.push_back(n);
    };
  };
  // Scheduled out of time order on purpose, so that the order of the calls comes from the delays.
  // The handles are kept in variables because letting go of one is expected to cancel its call, as
  // with dropped below.
  TimerService::Handle late = timers.Schedule(30ms, note(3));
  TimerService::Handle early = timers.Schedule(1ms, note(1));
  TimerService::Handle cancelled = timers.Schedule(10ms, note(2));
  TimerService::Handle dropped = timers.Schedule(10ms, note(4));
  // The latest call ends the wait, so by then 1 and 3 should have been noted, and 2 or 4 as well
  // had they not been cancelled.
  TimerService::Handle end = timers.Schedule(60ms, [&] { last.set_value(); });
  cancelled.Cancel();
  dropped = TimerService::Handle();
  last.get_future().wait();
  MutexLock lock(&mu);
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

// A call the largest duration away never comes, and the calls before it still do: its time is
// the clock's last instant rather than one that overflowed into the past.
TEST(TimerServiceTest, TheLargestDelayNeverComes) {
  TimerService timers;
  std::atomic<bool> never{false};
  std::promise<void> soon;
  TimerService::Handle far =
      timers.Schedule(std::chrono::nanoseconds::max(), [&] { never = true; });
  TimerService::Handle near = timers.Schedule(1ms, [&] { soon.set_value(); });
  soon.get_future().wait();
  EXPECT_FALSE(never);
}

// Once Cancel returns, the function has returned too; a function may cancel its own call.
TEST(TimerServiceTest, CancelWaitsForACallUnderWay) {
  TimerService timers;
  std::promise<void> entered;
  std::atomic<bool> returned{false};
  TimerService::Handle h = timers.Schedule(0ms, [&] {
    entered.set_value();
    // Keeps the call under way while Cancel is made. The flag is set after the sleep, so it can be
    // true right after Cancel only if Cancel waited.
    std::this_thread::sleep_for(50ms);
    returned = true;
  });
  entered.get_future().wait();
  h.Cancel();
  EXPECT_TRUE(returned);

  std::promise<void> self_done;
  TimerService::Handle self;
  Mutex mu;
  {
    // With no delay the function may start before Schedule's result is stored in self. It takes
    // the same mutex first, so it cannot use self until the assignment is complete.
    MutexLock lock(&mu);
    self = timers.Schedule(0ms, [&] {
      MutexLock l(&mu);
      // Waiting for the call to finish would here mean waiting for itself: the promise would never
      // be set and the test would hang.
      self.Cancel();
      self_done.set_value();
    });
  }
  self_done.get_future().wait();
}

}  // namespace
}  // namespace orvane::process
