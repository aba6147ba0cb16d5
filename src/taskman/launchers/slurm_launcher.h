// Runs solver processes as Slurm job steps, started through srun.
//
// The conversation does not go through srun's relay of the standard streams: that relay is a
// TCP connection whose small writes wait for delayed acknowledgements (~44 ms a frame each
// way, measured). Instead each step gets a listening socket of its own on
// Slurm.CallbackHost, and the solver is started with "--connect HOST:PORT" and a one-time
// ticket in its environment (never on the command line, which ps and squeue show). The first
// connection that presents the ticket becomes the step's standard input and output; any other
// is closed. Children without a standard input (the solution converter) run locally.
//
// Starting a step returns at once; AwaitStart waits for the allocation and the connection,
// bounded by Slurm.StartTimeout, and Kill ends that wait. Kill asks srun to end the step
// (SIGTERM, which srun passes on) and, when srun does not end within a few seconds (it can
// hang once the controller has gone), kills srun and cancels the step by its job name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/configuration.h"
#include "taskman/solver_process.h"

namespace orvane::taskman {

// What the launcher needs to shape a step.
struct SlurmStepSettings {
  configuration::SlurmSettings slurm;
  // The job's thread limit (Tasks.SolverThreadLimit; 0: none).
  std::int64_t thread_limit = 0;
  // The job's hard time limit (Tasks.SolveTimeout; 0: none) and the grace after it.
  std::chrono::nanoseconds solve_timeout{0};
  std::chrono::nanoseconds hard_timeout_grace{0};
};

SlurmStepSettings SlurmStepSettingsFrom(const configuration::Configuration& config);

// srun's arguments (without the program itself) for a step named `job_name` that runs
// `program` with `args`: the step's shape first, then --partition, --mem and ExtraArgs.
std::vector<std::string> SrunArgs(const SlurmStepSettings& s, const std::string& job_name,
                                  const std::string& program, const std::vector<std::string>& args);

// True when the presented ticket is the expected one; compares in constant time.
bool TicketMatches(std::string_view expected, std::string_view presented);

// srun's standard error made fit for a job's failure message: printable characters only, lines
// joined with "; ", at most `limit` bytes from its end.
std::string StderrExcerpt(std::string_view err, std::size_t limit = 400);

// A launcher that starts children with a standard input as job steps and others locally.
std::shared_ptr<ProcessLauncher> NewSlurmLauncher(SlurmStepSettings settings,
                                                  std::shared_ptr<ProcessLauncher> local);

// "<program> --version" run as a step: the version the cluster runs, nothing when the step
// failed (the reason is logged).
std::optional<std::string> ProbeVersionThroughSlurm(const SlurmStepSettings& s,
                                                    const std::string& program);

}  // namespace orvane::taskman
