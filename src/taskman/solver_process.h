// The child processes that the task manager runs (the solver process and the solution
// converter), behind a small interface so that tests can put a process of their own making in
// their place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/process.h"
#include "utils/result.h"

namespace orvane::taskman {

// A started child with pipes to its standard input and output. The descriptors belong to the
// object; callers read and write them but never close them.
class SolverProcess {
 public:
  virtual ~SolverProcess() = default;

  // The write end of the child's standard input; -1 when the child has none or it was closed.
  virtual int StdinFd() const = 0;
  // The read end of the child's standard output.
  virtual int StdoutFd() const = 0;
  // Closes the write end of the child's standard input.
  virtual void CloseStdin() = 0;
  // Ends the child at once (SIGKILL). Safe from any thread, any number of times, also after the
  // child has ended or been reaped.
  virtual void Kill() = 0;
  // Waits until the child has exited and reaps it; later calls give the same status at once.
  // The pipes stay open until destruction.
  virtual process::ExitStatus Wait() = 0;
  // The status if the child has ended (reaping it), nothing while it runs.
  virtual std::optional<process::ExitStatus> TryWait() = 0;

  // A child that runs elsewhere (a cluster's job step) is not ready when started: it first
  // waits for its resources and then connects. StartPending says so; AwaitStart waits until
  // the child can be talked to, or fails with the reason (Kill() ends the wait). Local children
  // are ready at once.
  virtual bool StartPending() const { return false; }
  virtual Result<void> AwaitStart() { return {}; }
  // What ran the child said about how it ended (a cluster's error lines), for the job's
  // failure message; empty when there is nothing to add. Call once the child has ended.
  virtual std::string EndNote() { return {}; }
};

// Starts child processes.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` with `args` (not including the program itself). With `with_stdin` false
  // the child reads from /dev/null and StdinFd() is -1.
  virtual Result<std::unique_ptr<SolverProcess>> Start(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       bool with_stdin) = 0;
};

// Starts real child processes (standard error goes where the server's goes).
std::shared_ptr<ProcessLauncher> DefaultLauncher();

}  // namespace orvane::taskman
