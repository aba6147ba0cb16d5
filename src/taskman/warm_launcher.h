// A launcher that keeps solver processes started ahead of the jobs that will need them.
//
// Loading the solver program (its dynamic libraries above all) takes longer than a small
// solve itself. The solver does nothing until it receives a problem, so a process started
// early is as good as one started for the job. The launcher keeps up to `ready` processes
// waiting for the command (program and arguments) the jobs last asked for; a job asking for
// that command takes the oldest, and one background thread starts its replacement while the
// job runs. With the pool empty, the job starts its own process at once rather than wait for
// one being started. Anything else (another program or other arguments, a child without a
// standard input such as the solution converter) is started directly; a job asking for another
// command makes the pool serve that command from then on.
//
// A waiting process is handed out only while it still runs and its program file on disk is
// the one it was started from; otherwise it is dropped (ended and reaped by the background
// thread) and replaced. Destroying the launcher kills and reaps every waiting process.
#pragma once

#include <cstddef>
#include <memory>

#include "taskman/solver_process.h"

namespace orvane::taskman {

// With `ready` 0 there is nothing to keep: `inner` itself is returned and every process is
// started when a job asks for it.
std::shared_ptr<ProcessLauncher> NewWarmLauncher(std::shared_ptr<ProcessLauncher> inner,
                                                 std::size_t ready);

// How many processes wait in a launcher made by NewWarmLauncher (0 for any other launcher); for
// tests, which cannot tell otherwise when the pool is full.
std::size_t ReadyCount(ProcessLauncher& launcher);

}  // namespace orvane::taskman
