// zelvik: the solver's command-line tool. "zelvik --version", or "zelvik [--limit-time S] FILE"
// to solve a problem file and print the text report; the solver log goes to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "zelvik/check.h"
#include "zelvik/codec.h"
#include "zelvik/readers.h"
#include "zelvik/solution.h"
#include "zelvik/solver.h"

namespace {

using namespace orvane::zelvik;

// Turns a file name into a printed report: the name picks the content type, the bytes are parsed
// into a problem, Solve produces a solution, and CheckSolution tests it against that same problem
// before formatting. StderrLog forwards log text during the solve and ignores integer solutions.
// Exit status 2 means bad usage, 1 a failed step or solve.
class StderrLog : public SolveObserver {
 public:
  void OnLog(std::string_view text, LogSeverity) override {
    // A string_view need not end in a null byte, so the text is written by length.
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  void OnIntegerSolution(double, double) override {}
};

int Usage() {
  std::fprintf(stderr, "usage: zelvik --version | zelvik [--limit-time SECONDS] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SolveLimits limits;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("ZELVIK Version %s\n", ZELVIK_VERSION_TEXT);
      return 0;
    }
    if (std::strcmp(argv[i], "--limit-time") == 0 && i + 1 < argc) {
      limits.wall_seconds = std::atof(argv[++i]);
    } else if (argv[i][0] == '-' || file != nullptr) {
      return Usage();
    } else {
      file = argv[i];
    }
  }
  if (file == nullptr) return Usage();
  auto type = ContentTypeFromFileName(file);
  if (!type) {
    std::fprintf(stderr, "zelvik: %s: %s\n", file, type.error().text().c_str());
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "zelvik: cannot read %s: %s\n", file, std::strerror(errno));
    return 1;
  }
  // The file's bytes are moved out, not copied: the reader decodes them as it reads.
  const std::string content = std::move(data).str();
  auto problem = ReadProblem(content, *type);
  if (!problem) {
    std::fprintf(stderr, "zelvik: %s: %s\n", file, problem.error().text().c_str());
    return 1;
  }
  SolveControl control;
  StderrLog log;
  Solution s = Solve(*problem, limits, control, log);
  std::string report = FormatText(s, CheckSolution(*problem, s));
  std::fwrite(report.data(), 1, report.size(), stdout);
  return s.response == kResOk ? 0 : 1;
}
