// Counters, gauges and histograms, labelled families of them, and their text exposition (the
// format Prometheus scrapes, version 0.0.4). No registry is process-wide: whoever owns a
// Registry hands its metrics to the parts that record.
//
//   metrics::Registry r;
//   metrics::Counter& jobs = r.AddCounter("orvane_jobs_submitted_total", "Jobs stored.");
//   metrics::Histogram& wait = r.AddHistogram("orvane_job_queue_wait_seconds", "...", {1, 10});
//   auto& requests = r.AddCounterFamily("orvane_http_requests_total", "...", {"group", "class"});
//   jobs.Inc();
//   wait.Observe(0.25);
//   requests.With({"api_v1", "2xx"}).Inc();
//   std::string text = r.Text();
//
// Updates are atomic operations and take no lock, except With, which takes its family's lock:
// callers on hot paths keep the reference it returns. Adding metrics is for start-up, before
// anything records or scrapes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::metrics {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }
  void WriteSamples(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value taken as it is: a level (a gauge), or a total that something else counts (the
// process's CPU time), exposed as a counter by AddSampledCounter.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  void WriteSamples(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::atomic<double> value_{0};
};

// Observations counted into fixed buckets; each bucket holds the observations up to its upper
// bound that no lower bucket took, and the exposition adds them up.
class Histogram {
 public:
  // bounds: the buckets' upper bounds, ascending and finite (the +Inf bucket is implied).
  // Anything else is a programming fault and throws std::invalid_argument.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  void WriteSamples(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  const std::vector<double> bounds_;
  // One more than bounds_: the last one takes what lies above every bound (and NaN).
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Metrics of one name told apart by label values. The label values are the caller's to bound:
// a value that comes from outside input must be mapped onto a fixed set first (Vocabulary).
template <class M>
class Family {
 public:
  // make: a new metric for a new set of label values.
  Family(std::vector<std::string> label_names, std::function<std::unique_ptr<M>()> make)
      : label_names_(std::move(label_names)), make_(std::move(make)) {}

  // The metric for these label values (one per label name, in order), created on first use.
  // Throws std::invalid_argument on a wrong number of values (a programming fault).
  M& With(std::initializer_list<std::string_view> values);
  void WriteSamples(std::string& out, std::string_view name) const;

 private:
  const std::vector<std::string> label_names_;
  const std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;  // guards children_ (std::mutex: this component uses no other)
  // Keyed by the rendered label pairs, so that the exposition comes out sorted.
  std::map<std::string, std::unique_ptr<M>> children_;
};

// A fixed set of label values; anything outside it becomes "other", so that no client can grow
// a family.
class Vocabulary {
 public:
  explicit Vocabulary(std::vector<std::string> words);
  // v itself when it is one of the words, else "other".
  std::string_view Of(std::string_view v) const;

 private:
  std::vector<std::string> words_;  // sorted
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Names and label names must be valid Prometheus names; help is any text. A name given twice
  // is a programming fault (std::invalid_argument).
  Counter& AddCounter(std::string name, std::string help);
  Gauge& AddGauge(std::string name, std::string help);
  Gauge& AddSampledCounter(std::string name, std::string help);
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds);
  Family<Counter>& AddCounterFamily(std::string name, std::string help,
                                    std::vector<std::string> label_names);

  // Every metric in the order added, in the text exposition format 0.0.4.
  std::string Text() const;

 private:
  struct Entry;
  Entry& Add(std::string name, std::string help, const char* type);
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The content type of Registry::Text.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Label value escaping of the exposition format: backslash, double quote and newline.
std::string EscapeLabelValue(std::string_view v);
// A sample value as the format writes it: shortest round-trip decimal, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace orvane::metrics
