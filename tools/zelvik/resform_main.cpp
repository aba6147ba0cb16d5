// resform <solution file> -.<ext>: writes a stored solution to standard output in the form
// named by the extension. On any failure nothing goes to standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zelvik/convert.h"

int main(int argc, char** argv) {
  using namespace orvane::zelvik;
  if (argc != 3) {
    std::fprintf(stderr, "usage: resform SOLUTION-FILE -.txt|-.jtask|-.task|-.b[.gz|.zst]\n");
    return 2;
  }
  auto form = ParseOutputName(argv[2]);
  if (!form) {
    std::fprintf(stderr, "resform: %s\n", form.error().text().c_str());
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "resform: cannot read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  auto out = ConvertStored(data.str(), *form);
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
