// Configuration override words ("SECT.KEY=VALUE" on the command line), one per input line,
// read into the configuration record, then written back.
#include <span>

#include "fuzz/config_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  if (ManyWildcards(Text(data, size))) return 0;
  std::map<std::string, std::string> overrides;
  for (const std::string& word : Split(Text(data, size), '\n')) {
    configuration::ConfEntry entry;
    if (!entry.Parse(std::span<const std::string>(&word, 1))) continue;
    overrides[entry.key] = entry.value;
  }
  auto c = LoadConfig("", std::move(overrides));
  if (c) CheckWrittenConfigLoads(*c);
  return 0;
}
