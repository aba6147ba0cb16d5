// Job views of the user API: count, list, inspect, stop, delete and download jobs. An
// administrator sees every job; any other user only its own, and a foreign job answers exactly
// like a missing one (404). Each _JSON / _Query pair hands its values to one shared operation.
#pragma once

#include "http/http.h"

namespace orvane::api::view {

void JobsCount_JSON(http::Context& c);
void JobsCount_Query(http::Context& c);
void JobsList_JSON(http::Context& c);
void JobsList_Query(http::Context& c);
void JobsInfo_JSON(http::Context& c);
void JobsInfo_Query(http::Context& c);
void JobsStop_JSON(http::Context& c);
void JobsStop_Query(http::Context& c);
void JobsDelete_JSON(http::Context& c);
void JobsDelete_Query(http::Context& c);
// Downloads the submitted problem file; 404 unless API.EnableGetProblem is on.
void JobProblem_JSON(http::Context& c);
void JobProblem_Query(http::Context& c);

}  // namespace orvane::api::view
