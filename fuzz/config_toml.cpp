// Configuration files: TOML text read into the configuration record, then written back.
#include "fuzz/config_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::fuzz;
  std::string toml(Text(data, size));
  if (toml.empty() || ManyWildcards(toml)) return 0;
  auto c = LoadConfig(toml, {});
  if (c) {
    CheckWrittenConfigLoads(*c);
  } else {
    Check(!c.error().text().empty(), "a refusal says why");
  }
  return 0;
}
