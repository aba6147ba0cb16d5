// A problem as the solver receives it: a "data" message whose content-type header names the
// format and the compression, and whose payload is the (gzip or zstd compressed) problem.
#include <new>

#include "fuzz/problem_support.h"
#include "solverproto/message.h"
#include "solverproto/vocabulary.h"
#include "zelvik/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  Result<solverproto::Message> m = solverproto::ParseMessage(Text(data, size));
  if (!m) return 0;
  Result<zelvik::ContentType> type =
      zelvik::ParseContentType(m->Header(solverproto::kKeyContentType));
  if (!type) return 0;
  try {
    Result<zelvik::Problem> p = zelvik::ReadProblem(m->payload, *type);
    if (p) CheckProblem(*p);
  } catch (const std::bad_alloc&) {
    // The solver answers this too ("does not fit in memory"): a bomb is not a crash.
  }
  return 0;
}
