// The problem readers' speed on large generated texts (fixed and free MPS, LP, JSON with the
// constraints after or before the variables), plain and gzip compressed, in megabytes of text
// per second, and the peak memory of the process (which holds the text, as the solver holds
// the upload).
//
//   build/<dir>/bench/readers_bench          (configure with -DORVANE_BENCH=ON, Release)
//   READERS_BENCH_MB=300 build/<dir>/bench/readers_bench --benchmark_filter=MpsFree/plain
//
// READERS_BENCH_MB sets the size of each generated text (default 64). The benchmark uses only
// the readers' whole-text calls, so that the same source builds against older trees to compare.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "zelvik/codec.h"
#include "zelvik/readers.h"

namespace {

using namespace orvane::zelvik;

size_t TargetBytes() {
  const char* mb = std::getenv("READERS_BENCH_MB");
  return static_cast<size_t>(mb != nullptr ? std::atol(mb) : 64) << 20;
}

// Columns of five entries each over rows enough for the text to reach the target size.
struct Shape {
  int rows = 0;
  int cols = 0;
};

Shape ShapeFor(size_t bytes_per_column) {
  Shape s;
  s.cols = static_cast<int>(TargetBytes() / bytes_per_column);
  s.rows = std::max(4, s.cols / 8 * 4);  // whole groups of four rows
  return s;
}

std::string Number(std::mt19937& gen) {
  std::uniform_int_distribution<int> v(1, 99999);
  return std::to_string(v(gen) / 100.0).substr(0, 7);
}

// One MPS line in the fixed columns (2-3, 5-12, 15-22, 25-36, 40-47, 50-61).
std::string FixedLine(const std::string& name1, const std::string& name2, const std::string& num1,
                      const std::string& name3 = "", const std::string& num2 = "") {
  std::string line(61, ' ');
  line.replace(4, name1.size(), name1);
  line.replace(14, name2.size(), name2);
  line.replace(24, num1.size(), num1);
  line.replace(39, name3.size(), name3);
  line.replace(49, num2.size(), num2);
  line.erase(line.find_last_not_of(' ') + 1);
  return line + "\n";
}

std::string Mps(bool fixed) {
  std::mt19937 gen(7);
  const Shape s = ShapeFor(fixed ? 190 : 110);
  std::uniform_int_distribution<int> row(0, s.rows - 1);
  std::string out = "NAME          BENCH\nROWS\n N  obj\n";
  for (int i = 0; i < s.rows; ++i) out += " L  R" + std::to_string(i) + "\n";
  out += "COLUMNS\n";
  for (int j = 0; j < s.cols; ++j) {
    const std::string c = "C" + std::to_string(j);
    // Five distinct rows: the objective and four others.
    std::string r[4];
    for (int k = 0; k < 4; ++k) r[k] = "R" + std::to_string((row(gen) / 4) * 4 + k);
    if (fixed) {
      out += FixedLine(c, "obj", Number(gen), r[0], Number(gen));
      out += FixedLine(c, r[1], Number(gen), r[2], Number(gen));
      out += FixedLine(c, r[3], Number(gen));
    } else {
      out += " " + c + " obj " + Number(gen) + " " + r[0] + " " + Number(gen) + "\n";
      out += " " + c + " " + r[1] + " " + Number(gen) + " " + r[2] + " " + Number(gen) + "\n";
      out += " " + c + " " + r[3] + " " + Number(gen) + "\n";
    }
  }
  out += "RHS\n";
  for (int i = 0; i < s.rows; ++i) {
    const std::string r = "R" + std::to_string(i);
    out += fixed ? FixedLine("RHS", r, "100") : " RHS " + r + " 100\n";
  }
  out += "BOUNDS\n";
  for (int j = 0; j < s.cols; j += 3) {
    const std::string c = "C" + std::to_string(j);
    out += fixed ? " UP" + FixedLine("BND", c, "40").substr(3) : " UP BND " + c + " 40\n";
  }
  return out + "ENDATA\n";
}

std::string Lp() {
  std::mt19937 gen(7);
  const Shape s = ShapeFor(75);
  std::uniform_int_distribution<int> col(0, s.cols - 1);
  std::string out = "Minimize\n obj:";
  for (int j = 0; j < s.cols; ++j) {
    out += " + " + Number(gen) + " x" + std::to_string(j);
    if (j % 8 == 7) out += "\n";
  }
  out += "\nSubject To\n";
  // Each row holds ten columns: five entries per column on average.
  for (int i = 0; i < s.rows; ++i) {
    out += " r" + std::to_string(i) + ":";
    const int first = (col(gen) / 10) * 10;
    for (int k = 0; k < 10 && first + k < s.cols; ++k) {
      out += " + " + Number(gen) + " x" + std::to_string(first + k);
    }
    out += " <= 100\n";
  }
  out += "Bounds\n";
  for (int j = 0; j < s.cols; j += 3) out += " x" + std::to_string(j) + " <= 40\n";
  return out + "End\n";
}

// The constraints may come before the variables: then they wait for them.
std::string Json(bool constraints_first) {
  std::mt19937 gen(7);
  const Shape s = ShapeFor(120);
  std::uniform_int_distribution<int> col(0, s.cols - 1);
  std::string variables = "\"variables\": [\n";
  for (int j = 0; j < s.cols; ++j) {
    variables += std::string(j == 0 ? "" : ",\n") + " {\"name\": \"x" + std::to_string(j) +
                 "\", \"ub\": 40, \"obj\": " + Number(gen) + "}";
  }
  variables += "]";
  std::string constraints = "\"constraints\": [\n";
  for (int i = 0; i < s.rows; ++i) {
    constraints += std::string(i == 0 ? "" : ",\n") + " {\"ub\": 100, \"terms\": {";
    const int first = (col(gen) / 10) * 10;
    for (int k = 0; k < 10 && first + k < s.cols; ++k) {
      constraints += std::string(k == 0 ? "" : ", ") + "\"x" + std::to_string(first + k) +
                     "\": " + Number(gen);
    }
    constraints += "}}";
  }
  constraints += "]";
  return "{\"name\": \"bench\",\n" +
         (constraints_first ? constraints + ",\n" + variables : variables + ",\n" + constraints) +
         "}\n";
}

const std::string& Text(const std::string& name) {
  static std::map<std::string, std::string> texts;
  auto it = texts.find(name);
  if (it != texts.end()) return it->second;
  std::string text = name == "MpsFixed"  ? Mps(true)
                     : name == "MpsFree" ? Mps(false)
                     : name == "Lp"      ? Lp()
                     : name == "Json"    ? Json(false)
                                         : Json(true);
  return texts.emplace(name, std::move(text)).first->second;
}

void Read(benchmark::State& state, const std::string& name, ProblemFormat format,
          Compression compression) {
  const std::string& text = Text(name);
  const std::string data = Compress(text, compression);
  size_t nonzeros = 0;
  for (auto _ : state) {
    auto p = ReadProblem(data, ContentType{format, compression});
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      return;
    }
    nonzeros = p->entries.size();
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["nonzeros"] = static_cast<double>(nonzeros);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_RSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void Register() {
  const struct {
    const char* name;
    ProblemFormat format;
  } formats[] = {{"MpsFixed", ProblemFormat::kMps},
                 {"MpsFree", ProblemFormat::kMps},
                 {"Lp", ProblemFormat::kLp},
                 {"Json", ProblemFormat::kJson},
                 {"JsonConstraintsFirst", ProblemFormat::kJson}};
  for (const auto& f : formats) {
    for (auto [suffix, compression] :
         {std::pair{"plain", Compression::kNone}, std::pair{"gzip", Compression::kGzip}}) {
      std::string name = f.name;
      ProblemFormat format = f.format;
      benchmark::RegisterBenchmark((name + "/" + suffix).c_str(),
                                   [=](benchmark::State& s) { Read(s, name, format, compression); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
