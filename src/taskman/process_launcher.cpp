/*
 * Runs programs as local child processes. ChildLauncher::Start translates its arguments into
 * process::Options, and the ChildProcess it returns owns the process::Process and forwards the
 * descriptor, kill and wait calls to it. StartPending, AwaitStart and EndNote keep the defaults of
 * SolverProcess, so such a child counts as ready once Start succeeds.
 */
#include "process/process.h"
#include "taskman/solver_process.h"

namespace orvane::taskman {
namespace {

class ChildProcess : public SolverProcess {
 public:
  explicit ChildProcess(std::unique_ptr<process::Process> p) : p_(std::move(p)) {}
  int StdinFd() const override { return p_->stdin_fd(); }
  int StdoutFd() const override { return p_->stdout_fd(); }
  void CloseStdin() override { p_->CloseStdin(); }
  void Kill() override { p_->Kill(); }
  process::ExitStatus Wait() override { return p_->Wait(); }
  std::optional<process::ExitStatus> TryWait() override { return p_->TryWait(); }

 private:
  std::unique_ptr<process::Process> p_;
};

class ChildLauncher : public ProcessLauncher {
 public:
  Result<std::unique_ptr<SolverProcess>> Start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool with_stdin) override {
    process::Options o;
    o.program = program;
    o.args = args;
    o.stdin_mode = with_stdin ? process::Stdio::kPipe : process::Stdio::kNull;
    // Output is piped with or without stdin: a converter gets no input but its result is read from
    // StdoutFd.
    o.stdout_mode = process::Stdio::kPipe;
    auto p = process::Process::Start(std::move(o));
    if (!p) return Fail(p.error());
    return std::unique_ptr<SolverProcess>(std::make_unique<ChildProcess>(std::move(*p)));
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> DefaultLauncher() { return std::make_shared<ChildLauncher>(); }

}  // namespace orvane::taskman
