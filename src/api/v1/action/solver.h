// The solver API: submission, solving, breaking, solutions and logs.
#pragma once

#include "database/models/job_model.h"
#include "http/http.h"
#include "taskman/taskman.h"

namespace orvane::api::action {

// The handlers act through the given task manager and read job results from db; both must
// outlive them. Those after Submit and SubmitAndSolve serve the job that middleware::JobAuth
// put in the request context.
http::Handler Submit(taskman::TaskManager& tm);
http::Handler SubmitAndSolve(database::Connection& db, taskman::TaskManager& tm);
http::Handler Solve(database::Connection& db, taskman::TaskManager& tm);
http::Handler SolveBackground(taskman::TaskManager& tm);
http::Handler Break(taskman::TaskManager& tm);
http::Handler Solution(database::Connection& db, taskman::TaskManager& tm);
http::Handler SolutionHead(database::Connection& db, taskman::TaskManager& tm);
http::Handler Log(taskman::TaskManager& tm);

// The streaming solve of an already submitted job.
void SolveMultiplex(http::Context& c, const models::Job& job, taskman::TaskManager& tm);
// The solution reply of a job (also the end of a waiting solve).
void solution(http::Context& c, database::Connection& db, const models::Job& job,
              taskman::TaskManager& tm, bool headOnly);

}  // namespace orvane::api::action
