// Problem readers: MPS (free or fixed), CPLEX LP and our JSON problem format. All are our own
// and bounded (reader_support.h): whatever the data, they return a Problem or an error fit for
// the client, and they write nothing anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/result.h"
#include "zelvik/codec.h"
#include "zelvik/problem.h"

namespace orvane::zelvik {

// Reads the problem as its text comes out of the source: memory grows with the problem built,
// not with the text, and the reading stops at the first fault. The source's own errors
// (ErrTooLarge, ErrDamaged) come back as they are; the others carry a message fit for the
// client.
Result<Problem> ReadProblem(TextSource& text, ProblemFormat format);

// Reads uncompressed problem data.
Result<Problem> ReadProblem(std::string_view data, ProblemFormat format);

// Decompresses as the content type says while reading; max_size bounds the decompressed text.
Result<Problem> ReadProblem(std::string_view data, const ContentType& type,
                            size_t max_size = SIZE_MAX);

// An objective constant means the same in every format: it is added to c'x. MPS gives it as
// the negated right-hand side of the objective row (the objective is c'x - rhs). ReadMps may
// rewind the source to read a second way.
Result<Problem> ReadMps(TextSource& text);
Result<Problem> ReadLp(TextSource& text);
Result<Problem> ReadJsonProblem(TextSource& text);

}  // namespace orvane::zelvik
