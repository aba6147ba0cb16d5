// Accept and content-type headers: the weighted Accept list and the solution format chosen from
// it, the strict reading of the version view, the streaming headers, and the media types that
// name problem files, converter outputs and problem formats. Input lines are header values.
#include <algorithm>
#include <string>
#include <vector>

#include "api/v1/action/negotiation.h"
#include "fuzz/fuzz_support.h"
#include "taskman/taskman.h"
#include "utils/text.h"
#include "zelvik/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  namespace action = api::action;
  std::vector<std::string> values = Split(Text(data, size), '\n');

  size_t pieces = 0;
  for (const std::string& v : values) pieces += std::count(v.begin(), v.end(), ',') + 1;
  std::vector<std::string> accepted = action::accepts_list(values);
  Check(accepted.size() == pieces, "every piece of every value is listed");
  std::string chosen = action::selectFormat(accepted, action::kDefaultSolutionFormat);
  Check(chosen == action::kDefaultSolutionFormat ||
            std::find(accepted.begin(), accepted.end(), chosen) != accepted.end(),
        "the chosen format is the default or one the client listed");
  action::GetAccept(values[0]);
  action::CallbackFlagsFromHeaders(values, values, values);

  for (const std::string& v : values) {
    utils::MediaType m = utils::SplitFmt(v);
    Check(m.major.size() + m.minor.size() + m.ext.size() <= v.size(), "parts of the text");
    // The server calls ProblemFileName only on types it has checked to read so.
    if (m.major == "application" && m.minor.find('/') == std::string::npos) {
      if (Result<std::string> name = taskman::ProblemFileName(v)) {
        Check(name->find('/') == std::string::npos, "a problem file name is a plain name");
      }
    }
    if (Result<std::string> name = taskman::ConverterOutputName(v)) {
      Check(name->find('/') == std::string::npos, "a converter output name is a plain name");
    }
    (void)zelvik::ParseContentType(v);
    (void)zelvik::ContentTypeFromFileName(v);
  }
  return 0;
}
