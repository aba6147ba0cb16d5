// The solver API: submission, solving, breaking, solutions and logs.
#pragma once

#include "database/models/job_model.h"
#include "http/http.h"
#include "taskman/taskman.h"

namespace orvane::api::action {

void Submit(http::Context& c);
void SubmitAndSolve(http::Context& c);
void Solve(http::Context& c);
void SolveBackground(http::Context& c);
void Break(http::Context& c);
void Solution(http::Context& c);
void SolutionHead(http::Context& c);
void Log(http::Context& c);

// The streaming solve of an already submitted job.
void SolveMultiplex(http::Context& c, const models::Job& job, taskman::TaskManager& tm);
// The solution reply of a job (also the end of a waiting solve).
void solution(http::Context& c, const models::Job& job, taskman::TaskManager& tm, bool headOnly);

}  // namespace orvane::api::action
