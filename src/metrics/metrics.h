// Metric types: counters, gauges and histograms with fixed buckets, their label vectors, and the
// Collector interface through which a registry (metrics/registry.h) reads them. Updates of a
// metric are lock-free atomic operations and safe from any thread; a vector locks only to find
// or create the child of a label set (a shared lock on the hit path). Collect may run
// concurrently with updates and sees each value atomically (a histogram's count always equals
// its +Inf bucket; its sum may trail by observations in flight).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace tarnix::metrics {

using Labels = std::map<std::string, std::string>;
// Label pairs of one series, sorted by label name.
using LabelPairs = std::vector<std::pair<std::string, std::string>>;

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };
// "counter", "gauge", "histogram", "untyped".
const char* MetricTypeName(MetricType type);

// ---- collected data -------------------------------------------------------------------------

struct Bucket {
  double upper_bound = 0;
  // Observations less than or equal to upper_bound.
  uint64_t cumulative_count = 0;
};

// One series of a family.
struct Metric {
  LabelPairs labels;
  // Counter, gauge and untyped value.
  double value = 0;
  // Histogram: total count and sum, finite buckets in increasing order (+Inf is implied and
  // equals sample_count).
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// ---- descriptions ---------------------------------------------------------------------------

// Joins the non-empty parts with "_" ("orvella", "plugin", "request_total" ->
// "orvella_plugin_request_total"); "" when name is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// The description of one metric family as a collector exports it. A problem found while building
// it (an invalid name, say) is kept in `error` and reported by Register.
struct Desc {
  std::string fq_name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  Labels const_labels;
  std::vector<std::string> variable_labels;
  base::Error error;

  // Builds and checks a description.
  static Desc Make(std::string fq_name, std::string help, MetricType type, Labels const_labels,
                   std::vector<std::string> variable_labels);
  // Name plus const label values: what must be unique within a registry.
  std::string ID() const;
  bool SameAs(const Desc& other) const;
};

// Something a registry can read metrics from. Implementations must be safe for concurrent calls.
class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector exports. A collector that describes none is unchecked: the
  // registry accepts whatever it collects (names are still checked for consistency).
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current values. Families of one name may be appended by several collectors and
  // are merged by the registry.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// ---- options --------------------------------------------------------------------------------

struct Opts {
  // Joined with "_" into the metric name: ns_subsystem_name (empty parts are skipped).
  std::string ns;
  std::string subsystem;
  std::string name;
  std::string help;
  // Labels with fixed values on every series.
  Labels const_labels;
};

// Prometheus' default histogram buckets: .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
const std::vector<double>& DefBuckets();
// count buckets: start, start+width, ... (panics when count < 1).
std::vector<double> LinearBuckets(double start, double width, int count);
// count buckets: start, start*factor, ... (panics when count < 1, start <= 0 or factor <= 1).
std::vector<double> ExponentialBuckets(double start, double factor, int count);

struct HistogramOpts : Opts {
  // Upper bounds, strictly increasing; empty means DefBuckets(). A trailing +Inf is dropped
  // (the +Inf bucket always exists).
  std::vector<double> buckets;
  // Native (sparse) histogram settings. The text exposition format has no form for native
  // histograms, so these are accepted and ignored: only the fixed buckets are exported.
  double native_histogram_bucket_factor = 0;
  uint32_t native_histogram_max_bucket_number = 0;
  base::Duration native_histogram_min_reset_duration{0};
};

// ---- metrics --------------------------------------------------------------------------------

// A value that only goes up.
class Counter : public Collector {
 public:
  // A child of a vector (or a standalone counter when `labels` holds only const labels).
  Counter(std::shared_ptr<const Desc> desc, LabelPairs labels);

  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // Adds v; panics ("counter cannot decrease in value") when v is negative.
  void Add(double v);
  double Value() const;

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;
  void Write(Metric& m) const;

 private:
  std::shared_ptr<const Desc> desc_;
  LabelPairs labels_;
  // Whole-number increments are counted exactly in ints_, the rest in the double.
  std::atomic<uint64_t> ints_{0};
  std::atomic<double> fractions_{0};
};

// A value that goes up and down.
class Gauge : public Collector {
 public:
  Gauge(std::shared_ptr<const Desc> desc, LabelPairs labels);

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  void Sub(double v) { Add(-v); }
  // Sets the value to the current Unix time in seconds.
  void SetToCurrentTime();
  double Value() const { return value_.load(std::memory_order_relaxed); }

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;
  void Write(Metric& m) const;

 private:
  std::shared_ptr<const Desc> desc_;
  LabelPairs labels_;
  std::atomic<double> value_{0};
};

// Counts observations into fixed buckets, with their sum.
class Histogram : public Collector {
 public:
  // `bounds` must be checked already (see CheckBuckets).
  Histogram(std::shared_ptr<const Desc> desc, LabelPairs labels,
            std::shared_ptr<const std::vector<double>> bounds);

  // Records v in the first bucket whose upper bound is >= v (NaN goes to +Inf only).
  void Observe(double v);
  // Count, sum and cumulative buckets at this moment.
  Metric Snapshot() const;

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;
  void Write(Metric& m) const;

 private:
  std::shared_ptr<const Desc> desc_;
  LabelPairs labels_;
  std::shared_ptr<const std::vector<double>> bounds_;
  // Per-bucket (not cumulative) counts; the last one is +Inf.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Validates and normalises histogram buckets (empty -> DefBuckets, trailing +Inf dropped);
// an error for non-increasing bounds.
base::Result<std::vector<double>> CheckBuckets(std::vector<double> buckets);

std::shared_ptr<Counter> NewCounter(const Opts& opts);
std::shared_ptr<Gauge> NewGauge(const Opts& opts);
std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts);

// A counter or gauge whose value is read from `fn` at every collection (fn must be thread-safe).
std::shared_ptr<Collector> NewCounterFunc(const Opts& opts, std::function<double()> fn);
std::shared_ptr<Collector> NewGaugeFunc(const Opts& opts, std::function<double()> fn);

// ---- label vectors --------------------------------------------------------------------------

// Children of one metric family, one per combination of the variable label values. A child is
// created at first use and lives until deleted or reset; handles returned earlier stay valid
// (but are no longer exported) after that.
template <class T>
class MetricVec : public Collector {
 public:
  using Factory = std::function<std::shared_ptr<T>(std::shared_ptr<const Desc>, LabelPairs)>;
  MetricVec(Desc desc, Factory factory);

  // The child for the label values, in the order of the vector's label names. Errors when the
  // number of values differs or a value is not valid UTF-8.
  base::Result<std::shared_ptr<T>> GetMetricWithLabelValues(
      const std::vector<std::string>& values) const;
  // The child for the labels given by name (every variable label exactly once).
  base::Result<std::shared_ptr<T>> GetMetricWith(const Labels& labels) const;

  // As above, but a mismatch is a programming error and panics.
  std::shared_ptr<T> WithLabelValues(const std::vector<std::string>& values) const;
  template <class... S,
            std::enable_if_t<(std::is_convertible_v<const S&, std::string_view> && ...), int> = 0>
  std::shared_ptr<T> WithLabelValues(const S&... values) const {
    const std::array<std::string_view, sizeof...(S)> views{std::string_view(values)...};
    return OrPanic(Get(views.data(), views.size()));
  }
  std::shared_ptr<T> With(const Labels& labels) const;

  // Removes a child; false when there was none.
  bool DeleteLabelValues(const std::vector<std::string>& values);
  bool Delete(const Labels& labels);
  // Removes every child.
  void Reset();

  const Desc& desc() const { return *desc_; }
  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // The child for values[0..n), created when missing.
  base::Result<std::shared_ptr<T>> Get(const std::string_view* values, size_t n) const;
  static std::shared_ptr<T> OrPanic(base::Result<std::shared_ptr<T>> r);
  base::Error CheckCount(size_t n) const;
  base::Result<std::vector<std::string>> ValuesOf(const Labels& labels) const;

  std::shared_ptr<const Desc> desc_;
  Factory factory_;
  mutable std::shared_mutex mu_;
  // Keyed by the label values, each followed by a 0xff byte (never part of valid UTF-8).
  mutable std::unordered_map<std::string, std::shared_ptr<T>, KeyHash, std::equal_to<>> children_;
};

extern template class MetricVec<Counter>;
extern template class MetricVec<Gauge>;
extern template class MetricVec<Histogram>;

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

// Vectors with the given variable label names. Histogram vectors panic when a label is "le".
std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labels);
std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labels);
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts,
                                              std::vector<std::string> labels);

}  // namespace tarnix::metrics
