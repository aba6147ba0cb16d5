// Small value texts from outside: UUIDs (job and session identifiers in paths, cookies and JSON),
// and the size and duration texts of the configuration and the command line.
#include <chrono>
#include <optional>
#include <string>

#include "argparser/units.h"
#include "database/types.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  std::string_view text = Text(data, size);

  if (Result<database::UUID> id = database::UUID::Parse(text)) {
    std::string s = id->String();
    Check(s.size() == 36, "the text form has 36 characters");
    Result<database::UUID> again = database::UUID::Parse(s);
    Check(again && *again == *id, "a UUID reads back from its text form");
    database::UUID from_json;
    Check(from_json.UnmarshalJSON(id->MarshalJSON()) && from_json == *id,
          "a UUID reads back from its JSON form");
  }
  database::UUID scanned;
  (void)scanned.Scan(std::string(text));
  (void)scanned.UnmarshalJSON(text);

  auto [bytes, size_ok] = argparser::ParseSizeEx(text);
  Check(!size_ok || bytes >= 0, "a size is never negative");

  auto [ns, duration_ok] = argparser::ParseDurationEx(text);
  Check(!duration_ok || ns >= 0, "a duration text is never negative");
  // The written form reads back for whole seconds; shorter parts are written for people
  // ("1.5µs").
  if (duration_ok && ns % 1'000'000'000 == 0) {
    std::string written = argparser::FormatDuration(std::chrono::nanoseconds(ns));
    auto [back, back_ok] = argparser::ParseDurationEx(written);
    Check(back_ok && back == ns, "a duration reads back from its written form");
  }
  return 0;
}
