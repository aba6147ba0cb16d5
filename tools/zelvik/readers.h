// Problem readers: MPS (free or fixed), CPLEX LP and our JSON problem format. All are our own
// and bounded (reader_support.h): whatever the data, they return a Problem or an error fit for
// the client, and they write nothing anywhere.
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

// An objective constant means the same in every format: it is added to c'x. MPS gives it as
// the negated right-hand side of the objective row (the objective is c'x - rhs).
Result<Problem> ReadMps(std::string_view data);
Result<Problem> ReadLp(std::string_view data);
Result<Problem> ReadJsonProblem(std::string_view data);

}  // namespace orvane::zelvik
