// Throughput of the framed channel over a real pipe, against a plain write/read copy of the
// same bytes over the same kind of pipe. A second thread writes; the benchmark thread reads.
//
//   build/<dir>/bench/msgio_bench            (configure with -DORVANE_BENCH=ON, Release)
//
// After the usual table it prints, per message size, framed throughput as a ratio of the plain
// copy (the median with --benchmark_repetitions=N). The target is at least 0.8 for messages of
// 64 KiB and more. The machine should be otherwise idle: the pipes' hand-offs are sensitive to
// scheduling.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "msgio/basicstream.h"

namespace {

using orvane::msgio::BasicMessageStreamWriter;
using orvane::msgio::FdSink;

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    rd = fds[0];
    wr = fds[1];
  }
  ~Pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
};

void ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t m = ::read(fd, buf, n);
    if (m <= 0) std::abort();
    buf += m;
    n -= static_cast<size_t>(m);
  }
}

void BM_PlainCopy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string msg(size, 'x');
  std::vector<char> buf(size);
  Pipe p;
  std::jthread writer([&, count = state.max_iterations] {
    FdSink sink(p.wr);
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      if (!sink.Write(msg.data(), msg.size())) std::abort();
    }
  });
  for (auto _ : state) {
    ReadFull(p.rd, buf.data(), size);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The server's direction of use: solver writes, the channel's reader thread hands out messages.
void BM_Channel(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string msg(size, 'x');
  std::vector<char> buf(size + 1);
  Pipe to_server, to_solver;
  std::jthread solver([&, count = state.max_iterations] {
    FdSink sink(to_server.wr);
    if (!orvane::msgio::SendGreeting(sink)) std::abort();
    BasicMessageStreamWriter w(sink);
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      if (!w.NewMessage() || !w.Write(msg) || !w.EndMessage()) std::abort();
    }
  });
  auto io = orvane::msgio::NewBasicMessageIO(to_server.rd, to_solver.wr);
  if (!io) std::abort();
  for (auto _ : state) {
    std::optional<orvane::msgio::MsgReader> m = (*io)->MsgChan().Receive();
    if (!m) std::abort();
    size_t got = 0;
    orvane::Result<size_t> r = 0;
    do {
      r = m->Read(buf.data() + got, buf.size() - got);
      if (!r) std::abort();
      got += *r;
    } while (*r > 0);
    if (got != size) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The solver's direction of use: the plain reader on the caller's thread.
void BM_SyncReader(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string msg(size, 'x');
  std::vector<char> buf(size + 1);
  Pipe p;
  std::jthread server([&, count = state.max_iterations] {
    FdSink sink(p.wr);
    BasicMessageStreamWriter w(sink);
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      if (!w.NewMessage() || !w.Write(msg) || !w.EndMessage()) std::abort();
    }
  });
  orvane::msgio::SyncMessageReader in(p.rd);
  for (auto _ : state) {
    auto next = in.Next();
    if (!next || !*next) std::abort();
    size_t got = 0;
    orvane::Result<size_t> r = 0;
    do {
      r = in.Read(buf.data() + got, buf.size() - got);
      if (!r) std::abort();
      got += *r;
    } while (*r > 0);
    if (got != size) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime()->MinTime(1.0);
}
BENCHMARK(BM_PlainCopy)->Apply(Sizes);
BENCHMARK(BM_Channel)->Apply(Sizes);
BENCHMARK(BM_SyncReader)->Apply(Sizes);

// Keeps the throughput of every run so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 private:
  struct Rate {
    double bytes_per_second = 0;
    bool from_single = true;
  };

 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (r.error_occurred || it == r.counters.end()) continue;
      // With repetitions, the median stands for the benchmark; otherwise the single run.
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      // The name reads "BM_X/size/...".
      std::string name = r.run_name.function_name + "/" + r.run_name.args;
      size_t slash = name.find('/');
      long size = std::stol(name.substr(slash + 1));
      auto& slot = rates_[size][name.substr(0, slash)];
      if (median || slot.from_single) slot = {it->second.value, !median};
    }
  }

  void PrintRatios() const {
    std::printf("\n%12s %14s %14s %8s %14s %8s\n", "message", "plain MiB/s", "channel MiB/s",
                "ratio", "sync MiB/s", "ratio");
    for (const auto& [size, by_name] : rates_) {
      double plain = Of(by_name, "BM_PlainCopy");
      double channel = Of(by_name, "BM_Channel");
      double sync = Of(by_name, "BM_SyncReader");
      std::printf("%12ld %14.0f %14.0f %8.2f %14.0f %8.2f\n", size, plain / (1 << 20),
                  channel / (1 << 20), plain > 0 ? channel / plain : 0, sync / (1 << 20),
                  plain > 0 ? sync / plain : 0);
    }
  }

 private:
  static double Of(const std::map<std::string, Rate>& m, const char* name) {
    auto it = m.find(name);
    return it == m.end() ? 0 : it->second.bytes_per_second;
  }
  std::map<long, std::map<std::string, Rate>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
