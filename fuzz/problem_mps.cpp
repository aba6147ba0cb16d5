// The solver's MPS (free and fixed form) reader on uncompressed data.
#include "fuzz/problem_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::fuzz::ReadAndCheck(orvane::fuzz::Text(data, size), orvane::zelvik::ProblemFormat::kMps);
  return 0;
}
