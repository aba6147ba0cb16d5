// The solver API: submission, solving, breaking, solutions and logs.
#pragma once

#include "database/models/job_model.h"
#include "http/http.h"
#include "taskman/taskman.h"

namespace orvane::api::action {

// The handlers act through the given task manager, which must outlive them. Those after Submit
// and SubmitAndSolve serve the job that middleware::JobAuth put in the request context.
http::Handler Submit(taskman::TaskManager& tm);
http::Handler SubmitAndSolve(taskman::TaskManager& tm);
http::Handler Solve(taskman::TaskManager& tm);
http::Handler SolveBackground(taskman::TaskManager& tm);
http::Handler Break(taskman::TaskManager& tm);
http::Handler Solution(taskman::TaskManager& tm);
http::Handler SolutionHead(taskman::TaskManager& tm);
http::Handler Log(taskman::TaskManager& tm);

// The streaming solve of an already submitted job.
void SolveMultiplex(http::Context& c, const models::Job& job, taskman::TaskManager& tm);
// The solution reply of a job (also the end of a waiting solve).
void solution(http::Context& c, const models::Job& job, taskman::TaskManager& tm, bool headOnly);

}  // namespace orvane::api::action
