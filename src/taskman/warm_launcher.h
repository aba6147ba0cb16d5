// A launcher that keeps one solver process started ahead of the next job.
//
// Loading the solver program (its dynamic libraries above all) takes longer than a small
// solve itself. The solver does nothing until it receives a problem, so a process started
// early is as good as one started for the job: when a job asks for the same program with the
// same arguments, it gets the waiting process (or waits for the one being started), and a new
// one is started in the background for the job after it. Anything else (another program or
// other arguments, a child without a standard input such as the solution converter) is started
// directly.
//
// A waiting process is handed out only while it still runs and its program file on disk is
// the one it was started from; otherwise it is dropped and the job gets a fresh process.
// Destroying the launcher kills and reaps the waiting process.
#pragma once

#include <memory>

#include "taskman/solver_process.h"

namespace orvane::taskman {

std::shared_ptr<ProcessLauncher> NewWarmLauncher(std::shared_ptr<ProcessLauncher> inner);

}  // namespace orvane::taskman
