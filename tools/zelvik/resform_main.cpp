// resform <solution file> -.<ext> [<check file>]: writes a stored solution to standard output
// in the form named by the extension. The check file, which the server keeps beside solutions
// that were checked, adds the check to the text and JSON forms. On any failure nothing goes to
// standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "zelvik/convert.h"

namespace {

bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  if (!in) return false;
  out = data.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane::zelvik;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: resform SOLUTION-FILE -.txt|-.jtask|-.task|-.b[.gz|.zst] [CHECK-FILE]\n");
    return 2;
  }
  auto form = ParseOutputName(argv[2]);
  if (!form) {
    std::fprintf(stderr, "resform: %s\n", form.error().text().c_str());
    return 2;
  }
  std::string data;
  if (!ReadFile(argv[1], data)) {
    std::fprintf(stderr, "resform: cannot read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // The check is an addition to an intact solution: a check file that cannot be read leaves
  // the solution without it rather than undelivered.
  std::optional<SolutionCheck> check;
  if (argc == 4) {
    std::string line;
    if (!ReadFile(argv[3], line)) {
      std::fprintf(stderr, "resform: cannot read %s: %s\n", argv[3], std::strerror(errno));
    } else if (auto parsed = ParseCheckLine(line.substr(0, line.find('\n'))); !parsed) {
      std::fprintf(stderr, "resform: %s: %s\n", argv[3], parsed.error().text().c_str());
    } else {
      check = *parsed;
    }
  }
  auto out = ConvertStored(data, *form, check);
  if (!out) {
    std::fprintf(stderr, "resform: %s: %s\n", argv[1], out.error().text().c_str());
    return 1;
  }
  if (std::fwrite(out->data(), 1, out->size(), stdout) != out->size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "resform: write failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
