// Child processes: started with an argument list and pipes to their standard streams, killed at
// once when a cancellation fires, and always reaped.
//
//   process::IgnoreSigpipe();                    // once, at start-up
//
//   std::stop_source cancel;                     // request_stop() from any thread kills it
//   process::Options o;
//   o.program = dir + "/zelvikpipe";
//   o.args = {"--limit-time", "60"};
//   o.cancel = cancel.get_token();
//   o.timeout = std::chrono::seconds(30);        // optional: kill after this long
//   auto p = process::Process::Start(std::move(o));
//   if (!p) ...;                                 // p.error(): could not start
//   write((*p)->stdin_fd(), ...); read((*p)->stdout_fd(), ...);
//   process::ExitStatus st = (*p)->Wait();       // reaps; Kill() first to end it early
//
//   auto out = process::Run({.program = "zelvik", .args = {"--version"}, .search_path = true,
//                            .stderr_mode = process::Stdio::kToStdout});
//   if (out && out->status.Success()) use(out->out);
//
// The child starts with default signal dispositions, an empty signal mask, and no descriptor of
// the parent besides the standard streams given to it, whatever the close-on-exec flags of the
// parent's other descriptors say. It leads a process group of its own; killing it kills that
// group, so helpers the child started go with it.
//
// A Process must not be destroyed while another thread still reads or writes its pipes. Its
// destructor kills a child that still runs, reaps it and closes the pipes: no zombie remains.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/fd.h"
#include "utils/mutex.h"
#include "utils/result.h"

namespace orvane::process {

// Run ended a child because its cancellation fired ("Process cancelled").
extern const ErrorKind Cancelled;
// Run ended a child because its timeout passed ("Process timed out").
extern const ErrorKind TimedOut;

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE instead of ending the
// whole process. Call once at start-up, before any thread starts. Children do not inherit it.
void IgnoreSigpipe();

// What one of the child's standard streams is connected to.
enum class Stdio {
  kInherit,   // the parent's own stream
  kNull,      // /dev/null
  kPipe,      // a pipe whose other end the Process holds
  kToStdout,  // standard error only: wherever standard output goes
};

struct Options {
  // The program; without a '/' and with search_path it is looked up in PATH.
  std::string program;
  // The arguments after the program name (argv[0] is the program as given).
  std::vector<std::string> args;
  bool search_path = false;
  Stdio stdin_mode = Stdio::kPipe;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kInherit;
  // When stop is requested the child is killed at once. A token that has already been stopped
  // makes Start fail with Cancelled; nothing is started.
  std::stop_token cancel;
  // When positive, the child is killed this long after it started.
  std::chrono::nanoseconds timeout{0};
  // "NAME=value" entries added to (or replacing those of) the parent's environment: a value
  // meant for the child alone stays off its command line, which every local user can read.
  std::vector<std::string> env;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit code, when it exited
  int signal = 0;  // the signal that ended it; 0 when it exited
  // It was killed because its cancellation fired or its timeout passed (not when it had
  // already ended by itself).
  bool cancelled = false;
  bool timed_out = false;

  bool Exited() const { return signal == 0; }
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "killed by signal 9".
  std::string String() const;
};

class Timer;

class Process {
 public:
  // Starts the child. Fails when the program cannot be run (not found, not executable), a pipe
  // cannot be made, the thread of its time limit cannot be started, or the cancellation has
  // already fired.
  static Result<std::unique_ptr<Process>> Start(Options opts);

  // Kills the child if it still runs, reaps it and closes the pipes.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the pipes; -1 for a stream that is not a pipe or was closed. The Process owns
  // them; callers read and write but never close them.
  int stdin_fd() const { return stdin_fd_.get(); }
  int stdout_fd() const { return stdout_fd_.get(); }
  int stderr_fd() const { return stderr_fd_.get(); }

  // Closes our end of the child's standard input, so that it reads the end of its input.
  void CloseStdin();
  // Closes all our pipe ends. Only once no other thread uses them.
  void ClosePipes();

  // Sends SIGKILL to the child's process group, at once. Does nothing once the child was reaped;
  // safe from any thread.
  void Kill() EXCLUDES(mu_);
  // Asks the child to end (SIGTERM), for children that end their own helpers on the way. Does
  // nothing once the child was reaped; safe from any thread.
  void Terminate() EXCLUDES(mu_);
  // Waits until the child has ended and reaps it. Later calls return the same status at once.
  // Safe from several threads.
  ExitStatus Wait() EXCLUDES(mu_);
  // The status if the child has ended (and then reaps it), nothing while it runs.
  std::optional<ExitStatus> TryWait() EXCLUDES(mu_);

 private:
  explicit Process(pid_t pid);
  enum class Why { kAsked, kCancelled, kTimedOut };
  void KillFor(Why why) EXCLUDES(mu_);
  // Reaps the child; the caller knows it has ended.
  ExitStatus ReapLocked() REQUIRES(mu_);

  const pid_t pid_;
  utils::UniqueFd stdin_fd_;
  utils::UniqueFd stdout_fd_;
  utils::UniqueFd stderr_fd_;

  Mutex mu_;
  // Once reaped the pid may belong to another process: nothing is sent to it any more.
  bool reaped_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool timed_out_ GUARDED_BY(mu_) = false;
  ExitStatus status_ GUARDED_BY(mu_);

  // Declared last: destroyed first, so that no kill fires while the rest goes away.
  std::unique_ptr<Timer> timer_;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

// Calls a function once, on a thread of its own, when a time has passed, unless the Timer is
// destroyed or cancelled first. Destroying it waits for a call that is under way.
class Timer {
 public:
  Timer(std::chrono::nanoseconds after, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Makes sure the function is not called from now on, unless it already runs.
  void Cancel();
  // The function was called (or is being called).
  bool Fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

// What Run collected.
struct Output {
  ExitStatus status;
  std::string out;  // standard output (with standard error when it goes there)
  std::string err;  // standard error, when it is a pipe
};

// Runs a command to its end: writes `input` to its standard input when that is a pipe (then
// closes it), and collects standard output and standard error when they are pipes. A failure to
// start is an error, so is a child that its cancellation (Cancelled) or timeout (TimedOut)
// ended; any other way of ending is in the status, for the caller to judge.
Result<Output> Run(Options opts, std::string_view input = {});

}  // namespace orvane::process
