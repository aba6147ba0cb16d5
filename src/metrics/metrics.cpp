/*
 * Keeps metric values in atomics and renders them as exposition text. Registry::Text walks the
 * entries in the order added, and each writes its HELP and TYPE lines and then its samples. A
 * family finds or creates a metric per set of label values under its own lock, which its rendering
 * takes too. The list of entries has no lock, so the Add methods must be done before other threads
 * call Text.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace orvane::metrics {

namespace {

// A failed exchange loads the current value into old, so the next try builds on it: adding 0.5 to
// 1 while another thread stores 2 fails once and then stores 2.5.
void AddDouble(std::atomic<double>& a, double v) {
  double old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
  }
}

// One sample line: name{labels} value.
void WriteSample(std::string& out, std::string_view name, std::string_view labels,
                 std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// HELP text escaping: backslash and newline (a double quote stays as it is there).
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Makes one pass over the input, so an added backslash is not escaped again. Family::With builds
// its map keys from the result, where the escaped quote keeps a value from ending its label early.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest form of a finite double has at most 24 characters, so the buffer cannot run out.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

void Counter::WriteSamples(std::string& out, std::string_view name, std::string_view labels) const {
  WriteSample(out, name, labels, std::to_string(Value()));
}

void Gauge::WriteSamples(std::string& out, std::string_view name, std::string_view labels) const {
  WriteSample(out, name, labels, FormatValue(Value()));
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // NaN needs the finiteness test, as a comparison with it is false and would let it pass; <=
    // also refuses a repeated bound.
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1]))
      throw std::invalid_argument("histogram bounds must be finite and ascending");
  }
}

void Histogram::Observe(double v) {
  // Finds the first bound not below v. With bounds 0.1, 1 and 10, a value of 0.1 goes to slot 0,
  // 0.5 to slot 1 and 20 to slot 3, the one past the bounds.
  const size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AddDouble(sum_, v);
}

void Histogram::WriteSamples(std::string& out, std::string_view name,
                             std::string_view labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  const std::string prefix = labels.empty() ? "" : std::string(labels) + ",";
  // The +Inf bucket and the count come from the same reads, so that they agree even while
  // observations come in.
  std::uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Slots hold separate counts and the text wants running totals: 2, 2, 0, 2 comes out as 2, 4,
    // 4, 6.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    const std::string le = i < bounds_.size() ? FormatValue(bounds_[i]) : "+Inf";
    WriteSample(out, bucket, prefix + "le=\"" + le + "\"", std::to_string(cumulative));
  }
  WriteSample(out, std::string(name) + "_sum", labels,
              FormatValue(sum_.load(std::memory_order_relaxed)));
  WriteSample(out, std::string(name) + "_count", labels, std::to_string(cumulative));
}

template <class M>
M& Family<M>::With(std::initializer_list<std::string_view> values) {
  if (values.size() != label_names_.size())
    throw std::invalid_argument("label values do not match the family's label names");
  std::string key;
  size_t i = 0;
  for (std::string_view v : values) {
    if (i > 0) key += ',';
    // Names group and class with values b and 2xx give group="b",class="2xx", which WriteSamples
    // prints unchanged.
    key += label_names_[i++] + "=\"" + EscapeLabelValue(v) + "\"";
  }
  std::lock_guard lock(mu_);
  // Children are never erased and live on the heap, so the returned reference holds as long as the
  // family.
  std::unique_ptr<M>& child = children_[key];
  if (!child) child = make_();
  return *child;
}

template <class M>
void Family<M>::WriteSamples(std::string& out, std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& [labels, child] : children_) child->WriteSamples(out, name, labels);
}

// The member templates are defined in this source file, so a family of another metric type needs
// its own line here to link.
template class Family<Counter>;
template class Family<Histogram>;

Vocabulary::Vocabulary(std::vector<std::string> words) : words_(std::move(words)) {
  std::sort(words_.begin(), words_.end());
}

std::string_view Vocabulary::Of(std::string_view v) const {
  auto it = std::lower_bound(words_.begin(), words_.end(), v);
  // lower_bound may stop at a greater word or at the end. The result points into words_ or at a
  // literal, never at v.
  if (it != words_.end() && *it == v) return *it;
  return "other";
}

struct Registry::Entry {
  std::string name;
  std::string help;
  const char* type;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
  std::unique_ptr<Family<Counter>> counters;

  void Write(std::string& out) const {
    out += "# HELP " + name + " " + EscapeHelp(help) + "\n";
    out += "# TYPE " + name + " " + type + "\n";
    if (counter) counter->WriteSamples(out, name, "");
    if (gauge) gauge->WriteSamples(out, name, "");
    if (histogram) histogram->WriteSamples(out, name, "");
    if (counters) counters->WriteSamples(out, name);
  }
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Entry& Registry::Add(std::string name, std::string help, const char* type) {
  for (const auto& e : entries_) {
    if (e->name == name) throw std::invalid_argument("metric added twice: " + name);
  }
  // Each entry is a separate heap object, so references into it survive the growth of entries_.
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = type;
  entries_.push_back(std::move(e));
  return *entries_.back();
}

Counter& Registry::AddCounter(std::string name, std::string help) {
  Entry& e = Add(std::move(name), std::move(help), "counter");
  e.counter = std::make_unique<Counter>();
  return *e.counter;
}

Gauge& Registry::AddGauge(std::string name, std::string help) {
  Entry& e = Add(std::move(name), std::move(help), "gauge");
  e.gauge = std::make_unique<Gauge>();
  return *e.gauge;
}

Gauge& Registry::AddSampledCounter(std::string name, std::string help) {
  Entry& e = Add(std::move(name), std::move(help), "counter");
  e.gauge = std::make_unique<Gauge>();
  return *e.gauge;
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds) {
  // Built before Add, so that bad bounds throw while entries_ is untouched and no entry without a
  // value is left behind.
  auto h = std::make_unique<Histogram>(std::move(bounds));
  Entry& e = Add(std::move(name), std::move(help), "histogram");
  e.histogram = std::move(h);
  return *e.histogram;
}

Family<Counter>& Registry::AddCounterFamily(std::string name, std::string help,
                                            std::vector<std::string> label_names) {
  Entry& e = Add(std::move(name), std::move(help), "counter");
  e.counters = std::make_unique<Family<Counter>>(std::move(label_names),
                                                 [] { return std::make_unique<Counter>(); });
  return *e.counters;
}

std::string Registry::Text() const {
  std::string out;
  for (const auto& e : entries_) e->Write(out);
  return out;
}

}  // namespace orvane::metrics
