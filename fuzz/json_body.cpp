// JSON request bodies: the one parser of outside JSON, the generic field binder with every kind
// of field, and the API's helpers for members the binder cannot type.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/v1/view/params.h"
#include "fuzz/fuzz_support.h"
#include "http/bind.h"
#include "http/http.h"

namespace orvane::fuzz {
namespace {

int Depth(const nlohmann::json& v) {
  int deepest = 0;
  if (v.is_structured()) {
    for (const nlohmann::json& e : v) deepest = std::max(deepest, Depth(e));
    return deepest + 1;
  }
  return 0;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  std::string_view text = Text(data, size);

  std::string s;
  int64_t i = 0;
  int32_t i32 = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> vs;
  std::vector<int64_t> vi;
  const std::vector<http::BindField> fields = {{"Owner", &s}, {"First", &i}, {"Count", &i32},
                                               {"Asc", &b},   {"Ratio", &d}, {"Names", &vs},
                                               {"Ids", &vi}};
  Result<void> bound = http::BindJSONText(text, fields);

  Result<nlohmann::json> doc = http::ParseJSON(text);
  Check(doc || !bound, "what binds parses");
  if (doc) {
    Check(Depth(*doc) <= http::kJSONMaxDepth, "parsed JSON is never nested deeper than the limit");
    // The API's handlers read the body once and bind from the tree.
    http::Request req;
    http::Context c(req, nullptr);
    if (doc->is_object()) {
      Check(api::view::BindFields(c, *doc, fields) == bool(bound),
            "binding from the tree agrees with binding from the text");
    }
    for (std::string_view name : {"owner", "First", "userid", ""}) {
      api::view::MemberFold(*doc, name);
      bool ok = true;
      api::view::UnsignedMember(*doc, name, ok);
    }
    doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // The words, joined again with commas, are the list without its empty words.
  std::string joined, expected;
  for (const std::string& word : api::view::SplitWords(text)) {
    Check(!word.empty() && word.find(',') == std::string::npos,
          "a word is non-empty and holds no comma");
    joined += (joined.empty() ? "" : ",") + word;
  }
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(',', start), text.size());
    if (end > start) {
      expected += (expected.empty() ? "" : ",") + std::string(text.substr(start, end - start));
    }
    start = end + 1;
  }
  Check(joined == expected, "the words are the list's non-empty pieces as they stand");
  return 0;
}
