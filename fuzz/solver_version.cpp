// The solver version a client asks for (X-Zelvik-Request-Ver): an exact, partial, compared or
// interval version, matched against the installed versions.
#include "configuration/configuration.h"
#include "configuration/zelvikver.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  static const configuration::PathsSettings* paths = [] {
    auto* p = new configuration::PathsSettings();
    for (configuration::Ver3 v : {configuration::Ver3{10, 0, 5}, configuration::Ver3{10, 1, 2},
                                  configuration::Ver3{10, 1, 7}, configuration::Ver3{11, 0, 1}}) {
      p->ZelvikDict[v] = "/dir/" + v.String();
      p->ZelvikVers.push_back(v);
      p->ZelvikDict2.emplace(v.Short(), v);
    }
    p->ZelvikDfltVer = {10, 1, 7};
    return p;
  }();
  std::optional<configuration::Ver3> v = paths->SelectZelvikVer(Text(data, size));
  Check(!v || paths->ZelvikDict.count(*v) == 1, "the selected version is an installed one");
  return 0;
}
