// Problem readers: MPS (free or fixed), CPLEX LP and our JSON problem format.
#pragma once

#include <string_view>

#include "utils/result.h"
#include "zelvik/codec.h"
#include "zelvik/problem.h"

namespace orvane::zelvik {

// Reads uncompressed problem data. Errors carry a message fit for the client.
Result<Problem> ReadProblem(std::string_view data, ProblemFormat format);

// Decompresses as the content type says, then reads.
Result<Problem> ReadProblem(std::string_view data, const ContentType& type);

Result<Problem> ReadJsonProblem(std::string_view data);

}  // namespace orvane::zelvik
