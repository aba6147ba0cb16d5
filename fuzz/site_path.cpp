// Request paths of the web site: which paths may be served, and that whatever may be served
// stays inside the site directory once joined to it the way the site handler does.
#include <filesystem>
#include <string>

#include "api/site/site.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  namespace fs = std::filesystem;
  std::string_view path = Text(data, size);
  std::optional<std::string> relative = api::site::sanitizePath(path);
  if (!relative) return 0;
  Check(relative->find('\0') == std::string::npos && relative->find('\\') == std::string::npos,
        "an accepted path holds no NUL or backslash");
  const std::string base = "/srv/site";
  const std::string file =
      (fs::path(base) / fs::path(*relative).relative_path()).lexically_normal().string();
  Check(file.starts_with(base + "/"), "an accepted path stays inside the site directory");
  const fs::path inside = fs::path(file.substr(base.size() + 1));
  for (const fs::path& part : inside.parent_path()) {
    const std::string name = part.string();
    Check(!name.empty() && name.front() != '.' && name.front() != '_',
          "no directory of an accepted path is hidden");
  }
  const std::string name = inside.filename().string();
  Check(!name.empty() && name.front() != '.', "the file of an accepted path is not hidden");
  return 0;
}
