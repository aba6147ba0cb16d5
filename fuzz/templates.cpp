// The template engine's loader on arbitrary template text, and a render of whatever loaded with
// values of every kind (hostile texts and trusted fragments included).
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/template.h"

namespace orvane::fuzz {
namespace {

using V = http::TemplateValue;

const V& Data() {
  static const V data = V::Map{
      {"x", "<b>\"x\" & 'y'</b></script><!--"},
      {"n", 42},
      {"f", 0.5},
      {"t", true},
      {"u", "javascript:alert(1)"},
      {"html", V::Trusted(V::Trust::kHtml, "<i>ok</i>")},
      {"js", V::Trusted(V::Trust::kJs, "go();")},
      {"css", V::Trusted(V::Trust::kCss, "color: red")},
      {"items", V::List{V::Map{{"name", "a"}}, V::Map{{"name", "</style>"}}, 3}},
      {"m", V::Map{{"k", "v"}, {"inner", V::Map{{"x", "\xE2\x80\xA8"}}}}},
      {"empty", V::List{}},
  };
  return data;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  http::TemplateSet set;
  if (!set.Add("part", "<span>{{x}}</span>")) std::abort();
  Result<void> added = set.Add("t", Text(data, size));
  if (!added) {
    Check(!set.Has("t"), "a template that failed to load is not in the set");
    return 0;
  }
  if (!set.Check()) return 0;
  (void)set.Render("t", Data());
  (void)set.Render("t", V());
  return 0;
}
