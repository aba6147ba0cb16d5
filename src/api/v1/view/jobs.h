// Job views of the user API: count, list, inspect, stop, delete and download jobs. An
// administrator sees every job; any other user only its own, and a foreign job answers exactly
// like a missing one (404). Each _JSON / _Query pair hands its values to one shared operation.
#pragma once

#include "http/http.h"
#include "taskman/taskman.h"

namespace orvane::api::view {

void JobsCount_JSON(http::Context& c);
void JobsCount_Query(http::Context& c);
void JobsList_JSON(http::Context& c);
void JobsList_Query(http::Context& c);
void JobsInfo_JSON(http::Context& c);
void JobsInfo_Query(http::Context& c);
// Stopping, deleting and downloading act through the given task manager, which must outlive
// the handlers.
http::Handler JobsStop_JSON(taskman::TaskManager& tm);
http::Handler JobsStop_Query(taskman::TaskManager& tm);
http::Handler JobsDelete_JSON(taskman::TaskManager& tm);
http::Handler JobsDelete_Query(taskman::TaskManager& tm);
// Downloads the submitted problem file; 404 unless enabled (API.EnableGetProblem).
http::Handler JobProblem_JSON(const taskman::TaskManager& tm, bool enabled);
http::Handler JobProblem_Query(const taskman::TaskManager& tm, bool enabled);

}  // namespace orvane::api::view
