/*
 * Keeps counters, gauges and histograms in memory, singly or as the labelled children of a vector,
 * and turns them into metric families for export. A factory builds a Desc, derives the sorted
 * label pairs from it and hands both to the new metric. Updates then touch only relaxed atomics,
 * while a vector guards its map of children with a shared mutex. Collect copies the Desc's name,
 * help and type into a family and lets Write fill in labels and current values. Bad names and
 * labels are recorded in Desc::error, whereas bad buckets, a histogram label "le" and a failed
 * With or WithLabelValues panic.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

namespace tarnix::metrics {
namespace {

// A digit is accepted anywhere but first, so "a1" passes and "1a" fails. The colon is allowed here
// but not in label names.
bool ValidMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Same character rule as for metric names without the colon; a leading "__" is refused as well,
// while a single underscore may start a name.
bool ValidLabelName(std::string_view s) {
  if (s.empty() || s.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Decodes each sequence in full, because checking the lead and continuation bytes alone would let
// through overlong forms, surrogates and code points past the Unicode range. Empty text is valid.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation loop, which reads s[i + 1] to s[i + n - 1] without a
    // bounds check of its own.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects code points written with more bytes than they need, such as C0 80, which decodes to
    // 0 with n == 2, then values above 0x10FFFF and the surrogate range.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Adds with a compare-and-swap loop. A failed exchange stores the value it found in old, so the
// next try adds v to the fresh value and no concurrent update is lost. Relaxed order makes the
// addition itself atomic but does not order other memory around it.
void AtomicAdd(std::atomic<double>& a, double v) {
  double old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
  }
}

// The const labels and the variable labels with their values, sorted by name.
LabelPairs MakePairs(const Desc& desc, const std::vector<std::string>& values) {
  LabelPairs pairs(desc.const_labels.begin(), desc.const_labels.end());
  // Stops at the shorter list, so an empty values list yields the const labels alone, as the
  // unlabelled metrics need.
  for (size_t i = 0; i < desc.variable_labels.size() && i < values.size(); ++i) {
    pairs.emplace_back(desc.variable_labels[i], values[i]);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

MetricFamily FamilyOf(const Desc& desc) {
  MetricFamily f;
  f.name = desc.fq_name;
  f.help = desc.help;
  f.type = desc.type;
  return f;
}

// Does not fail on a bad name or label: the returned Desc then carries its error, and whoever uses
// the Desc has to look at it.
std::shared_ptr<const Desc> MakeDesc(const Opts& opts, MetricType type,
                                     std::vector<std::string> variable_labels) {
  return std::make_shared<const Desc>(Desc::Make(BuildFQName(opts.ns, opts.subsystem, opts.name),
                                                 opts.help, type, opts.const_labels,
                                                 std::move(variable_labels)));
}

// Because label values in stored keys are valid UTF-8, this byte can only appear in such a key as
// a separator, which keeps ("ab", "c") and ("a", "bc") apart.
constexpr char kKeySeparator = '\xff';  // Never part of valid UTF-8.

// A metric without stored state: its value is whatever the function returns at the moment of
// collection.
class FuncCollector : public Collector {
 public:
  FuncCollector(std::shared_ptr<const Desc> desc, std::function<double()> fn)
      : desc_(std::move(desc)), fn_(std::move(fn)) {}
  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f = FamilyOf(*desc_);
    Metric m;
    m.labels = MakePairs(*desc_, {});
    // Runs on the collecting thread with no lock held here, so the function must cope with
    // concurrent calls if collections can overlap. Its result is exported unchecked, even under
    // the counter type.
    m.value = fn_();
    f.metrics.push_back(std::move(m));
    out.push_back(std::move(f));
  }

 private:
  std::shared_ptr<const Desc> desc_;
  std::function<double()> fn_;
};

}  // namespace

const char* MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      // Shares the final return with any value outside the enumerators.
      break;
  }
  return "untyped";
}

// Joins the non-empty parts with underscores: ("app", "", "up") gives "app_up". An empty name
// gives an empty result whatever the other parts are, and Desc::Make then reports it as an invalid
// metric name.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

// ---- Desc -----------------------------------------------------------------------------------

Desc Desc::Make(std::string fq_name, std::string help, MetricType type, Labels const_labels,
                std::vector<std::string> variable_labels) {
  Desc d;
  d.fq_name = std::move(fq_name);
  d.help = std::move(help);
  d.type = type;
  d.const_labels = std::move(const_labels);
  d.variable_labels = std::move(variable_labels);
  // Validation stops at the first problem. The Desc is returned with its fields already filled in,
  // so the error can be told together with the metric it concerns.
  if (!ValidMetricName(d.fq_name)) {
    d.error = base::Error::New(base::Sprintf("%q is not a valid metric name", d.fq_name));
    return d;
  }
  // One set serves both const and variable labels, so a name used once in each list counts as a
  // duplicate too.
  std::set<std::string> seen;
  auto check = [&](const std::string& label) -> bool {
    if (!ValidLabelName(label)) {
      d.error = base::Error::New(
          base::Sprintf("%q is not a valid label name for metric %q", label, d.fq_name));
      return false;
    }
    // Histograms keep "le" for the bucket bounds; for the other types it is an ordinary label
    // name.
    if (type == MetricType::kHistogram && label == "le") {
      d.error = base::Error::New(base::Sprintf(
          "\"le\" is not allowed as label name in histograms (metric %q)", d.fq_name));
      return false;
    }
    if (!seen.insert(label).second) {
      d.error = base::Error::New(base::Sprintf(
          "duplicate label names in constant and variable labels for metric %q", d.fq_name));
      return false;
    }
    return true;
  };
  for (const auto& [k, v] : d.const_labels) {
    if (!check(k)) return d;
    if (!ValidUtf8(v)) {
      d.error = base::Error::New(base::Sprintf("label value %q is not valid UTF-8", v));
      return d;
    }
  }
  // Only names can be checked here, since the values of variable labels arrive later and are
  // validated in MetricVec::Get.
  for (const auto& label : d.variable_labels) {
    if (!check(label)) return d;
  }
  if (!ValidUtf8(d.help)) {
    d.error =
        base::Error::New(base::Sprintf("help text of metric %q is not valid UTF-8", d.fq_name));
  }
  return d;
}

// Built from the full name and the const labels with their values, so the same name with different
// const label values gives different IDs. Help, type and variable labels do not take part; SameAs
// compares those.
std::string Desc::ID() const {
  std::string id = fq_name;
  for (const auto& [k, v] : const_labels) {
    id.push_back(kKeySeparator);
    id.append(k);
    id.push_back(kKeySeparator);
    id.append(v);
  }
  return id;
}

// The order of the variable labels matters, because values are matched to them by position. The
// error field is not compared.
bool Desc::SameAs(const Desc& other) const {
  return fq_name == other.fq_name && help == other.help && type == other.type &&
         const_labels == other.const_labels && variable_labels == other.variable_labels;
}

// ---- buckets --------------------------------------------------------------------------------

const std::vector<double>& DefBuckets() {
  static const std::vector<double> buckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return buckets;
}

// Each bound is the previous one plus width: (1, 2, 3) gives 1, 3, 5. The width is not checked
// here; with more than one bucket, a zero or negative width gives a list that CheckBuckets
// refuses.
std::vector<double> LinearBuckets(double start, double width, int count) {
  // Checked before the cast to size_t below, which would turn a negative count into a huge
  // reservation.
  if (count < 1) base::ThrowPanic("LinearBuckets needs a positive count");
  std::vector<double> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    out.push_back(start);
    start += width;
  }
  return out;
}

// Each bound is the previous one times factor: (1, 2, 4) gives 1, 2, 4, 8. A positive start and a
// factor above 1 are what make the bounds grow.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) base::ThrowPanic("ExponentialBuckets needs a positive count");
  if (start <= 0) base::ThrowPanic("ExponentialBuckets needs a positive start value");
  if (factor <= 1) base::ThrowPanic("ExponentialBuckets needs a factor greater than 1");
  std::vector<double> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    out.push_back(start);
    start *= factor;
  }
  return out;
}

// Normalizes bucket bounds: an empty list becomes the defaults, and a final +Inf is dropped
// because Histogram keeps its own slot for values above the last bound. Thus {1, 2, +Inf} becomes
// {1, 2}.
base::Result<std::vector<double>> CheckBuckets(std::vector<double> buckets) {
  if (buckets.empty()) return DefBuckets();
  if (std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  for (size_t i = 0; i < buckets.size(); ++i) {
    // The negated comparison refuses equal neighbours as well as falling ones. The separate NaN
    // test is needed for a NaN in first place, which has no predecessor to be compared with.
    if (std::isnan(buckets[i]) || (i > 0 && !(buckets[i - 1] < buckets[i]))) {
      return base::Error::New("histogram buckets must be in increasing order");
    }
  }
  return buckets;
}

// ---- Counter --------------------------------------------------------------------------------

Counter::Counter(std::shared_ptr<const Desc> desc, LabelPairs labels)
    : desc_(std::move(desc)), labels_(std::move(labels)) {}

// Splits the total in two: whole amounts go to an integer with a single fetch_add, everything else
// goes through the compare-and-swap loop. Adding 2 and then 1.5 leaves ints_ at 2 and fractions_
// at 1.5, which Value reports as 3.5.
void Counter::Add(double v) {
  if (v < 0) base::ThrowPanic("counter cannot decrease in value");
  // The bound keeps the cast to uint64_t in range. Larger amounts, +Inf and NaN fail this test and
  // end up in fractions_.
  if (v < 9007199254740992.0 && v == std::floor(v)) {  // A whole number below 2^53.
    ints_.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    return;
  }
  AtomicAdd(fractions_, v);
}

// The two parts are loaded one after the other, so additions made in between may be seen in one
// part and not in the other.
double Counter::Value() const {
  return static_cast<double>(ints_.load(std::memory_order_relaxed)) +
         fractions_.load(std::memory_order_relaxed);
}

void Counter::Write(Metric& m) const {
  m.labels = labels_;
  m.value = Value();
}

void Counter::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = FamilyOf(*desc_);
  f.metrics.emplace_back();
  Write(f.metrics.back());
  out.push_back(std::move(f));
}

// ---- Gauge ----------------------------------------------------------------------------------

Gauge::Gauge(std::shared_ptr<const Desc> desc, LabelPairs labels)
    : desc_(std::move(desc)), labels_(std::move(labels)) {}

// Negative amounts are allowed, unlike for a counter.
void Gauge::Add(double v) { AtomicAdd(value_, v); }

void Gauge::SetToCurrentTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Seconds since the clock's epoch as a double, with the fraction kept.
  Set(std::chrono::duration<double>(now).count());
}

void Gauge::Write(Metric& m) const {
  m.labels = labels_;
  m.value = Value();
}

void Gauge::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = FamilyOf(*desc_);
  f.metrics.emplace_back();
  Write(f.metrics.back());
  out.push_back(std::move(f));
}

// ---- Histogram ------------------------------------------------------------------------------

Histogram::Histogram(std::shared_ptr<const Desc> desc, LabelPairs labels,
                     std::shared_ptr<const std::vector<double>> bounds)
    : desc_(std::move(desc)),
      labels_(std::move(labels)),
      bounds_(std::move(bounds)),
      counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  // There is one slot more than there are bounds; the last takes observations above the highest
  // bound. The slots are set explicitly because before C++20 a default-constructed atomic holds no
  // defined value.
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Counts v in the first bucket whose upper bound is at least v. With bounds {1, 2, 5}, 2 goes to
// slot 1 and 7 to slot 3, the overflow slot. Only that one slot changes; the running totals are
// formed in Write.
void Histogram::Observe(double v) {
  const std::vector<double>& b = *bounds_;
  size_t i;
  // Short lists are scanned in order and longer ones searched by halves; both must pick the same
  // slot. In the scan, the negated comparison carries NaN past every bound into the overflow slot.
  if (b.size() < 32) {
    i = 0;
    while (i < b.size() && !(v <= b[i])) ++i;
  } else {
    i = static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
    // Every comparison with NaN is false, so lower_bound would return slot 0; this moves NaN to
    // the overflow slot, as the scan does.
    if (std::isnan(v)) i = b.size();
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sum_, v);
}

// Turns the per-slot counts into cumulative ones: slots {1, 2, 0, 4} give buckets 1, 3, 3 and a
// sample count of 7. The overflow slot shows up only in the sample count.
void Histogram::Write(Metric& m) const {
  m.labels = labels_;
  const std::vector<double>& b = *bounds_;
  m.buckets.resize(b.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets[i] = Bucket{b[i], cumulative};
  }
  cumulative += counts_[b.size()].load(std::memory_order_relaxed);
  // Taken from the same loads as the buckets, so it is never below the last bucket even while
  // Observe runs. The sum is loaded separately and may include a slightly different set of
  // observations.
  m.sample_count = cumulative;
  m.sample_sum = sum_.load(std::memory_order_relaxed);
}

Metric Histogram::Snapshot() const {
  Metric m;
  Write(m);
  return m;
}

void Histogram::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = FamilyOf(*desc_);
  f.metrics.emplace_back();
  Write(f.metrics.back());
  out.push_back(std::move(f));
}

// ---- factories ------------------------------------------------------------------------------

namespace {

// Turns a bucket error into a panic, so a histogram is never built on unsorted bounds, which its
// slot search relies on.
std::shared_ptr<const std::vector<double>> HistogramBounds(const HistogramOpts& opts) {
  auto checked = CheckBuckets(opts.buckets);
  if (!checked.ok()) base::ThrowPanic(checked.error().Message());
  return std::make_shared<const std::vector<double>>(std::move(checked).value());
}

void PanicOnLe(const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    if (l == "le") base::ThrowPanic("\"le\" is not allowed as label name in histograms");
  }
}

}  // namespace

std::shared_ptr<Counter> NewCounter(const Opts& opts) {
  auto desc = MakeDesc(opts, MetricType::kCounter, {});
  LabelPairs pairs = MakePairs(*desc, {});
  return std::make_shared<Counter>(std::move(desc), std::move(pairs));
}

std::shared_ptr<Gauge> NewGauge(const Opts& opts) {
  auto desc = MakeDesc(opts, MetricType::kGauge, {});
  LabelPairs pairs = MakePairs(*desc, {});
  return std::make_shared<Gauge>(std::move(desc), std::move(pairs));
}

std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts) {
  // Panics at creation, whereas Desc::Make would only record the same mistake in the Desc's error.
  for (const auto& [k, v] : opts.const_labels) PanicOnLe({k});
  auto desc = MakeDesc(opts, MetricType::kHistogram, {});
  LabelPairs pairs = MakePairs(*desc, {});
  return std::make_shared<Histogram>(std::move(desc), std::move(pairs), HistogramBounds(opts));
}

std::shared_ptr<Collector> NewCounterFunc(const Opts& opts, std::function<double()> fn) {
  return std::make_shared<FuncCollector>(MakeDesc(opts, MetricType::kCounter, {}), std::move(fn));
}

std::shared_ptr<Collector> NewGaugeFunc(const Opts& opts, std::function<double()> fn) {
  return std::make_shared<FuncCollector>(MakeDesc(opts, MetricType::kGauge, {}), std::move(fn));
}

std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labels) {
  auto desc = MakeDesc(opts, MetricType::kCounter, std::move(labels));
  return std::make_shared<CounterVec>(*desc, [](std::shared_ptr<const Desc> d, LabelPairs p) {
    return std::make_shared<Counter>(std::move(d), std::move(p));
  });
}

std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labels) {
  auto desc = MakeDesc(opts, MetricType::kGauge, std::move(labels));
  return std::make_shared<GaugeVec>(*desc, [](std::shared_ptr<const Desc> d, LabelPairs p) {
    return std::make_shared<Gauge>(std::move(d), std::move(p));
  });
}

std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts,
                                              std::vector<std::string> labels) {
  PanicOnLe(labels);
  for (const auto& [k, v] : opts.const_labels) PanicOnLe({k});
  // Computed once and captured by the factory below, so all children share one immutable list of
  // bounds, and bad buckets panic here and not at the first child.
  auto bounds = HistogramBounds(opts);
  auto desc = MakeDesc(opts, MetricType::kHistogram, std::move(labels));
  return std::make_shared<HistogramVec>(
      *desc, [bounds](std::shared_ptr<const Desc> d, LabelPairs p) {
        return std::make_shared<Histogram>(std::move(d), std::move(p), bounds);
      });
}

// ---- MetricVec ------------------------------------------------------------------------------

template <class T>
MetricVec<T>::MetricVec(Desc desc, Factory factory)
    : desc_(std::make_shared<const Desc>(std::move(desc))), factory_(std::move(factory)) {}

template <class T>
base::Error MetricVec<T>::CheckCount(size_t n) const {
  if (n == desc_->variable_labels.size()) return base::Error();
  return base::Error::New(
      base::Sprintf("inconsistent label cardinality: expected %d label values but got %d",
                    desc_->variable_labels.size(), n));
}

template <class T>
base::Result<std::vector<std::string>> MetricVec<T>::ValuesOf(const Labels& labels) const {
  // With equal sizes and distinct variable names, finding every declared name below also proves
  // that the map has no unknown ones.
  if (labels.size() != desc_->variable_labels.size()) {
    return base::Error::New(
        base::Sprintf("inconsistent label cardinality: expected %d label values but got %d",
                      desc_->variable_labels.size(), labels.size()));
  }
  std::vector<std::string> values;
  values.reserve(labels.size());
  // Follows the declared order and not the map's, because the child key and MakePairs both match
  // values by position.
  for (const auto& name : desc_->variable_labels) {
    auto it = labels.find(name);
    if (it == labels.end()) {
      return base::Error::New(base::Sprintf("label name %q missing in label map", name));
    }
    values.push_back(it->second);
  }
  return values;
}

template <class T>
base::Result<std::shared_ptr<T>> MetricVec<T>::Get(const std::string_view* values, size_t n) const {
  TARNIX_RETURN_IF_ERROR(CheckCount(n));
  // Reused by later calls on the same thread, so looking up an existing child usually needs no
  // allocation for the key.
  thread_local std::string key;
  key.clear();
  for (size_t i = 0; i < n; ++i) {
    key.append(values[i]);
    // Every value is terminated, including the last. DeleteLabelValues has to build its key in
    // exactly the same way to find the entry.
    key.push_back(kKeySeparator);
  }
  {
    // The common path: an existing child is found under the shared lock. Looking up before
    // validating the values is sound because only valid values are ever stored, and a value
    // containing the separator byte gives a key with more separators than any stored one.
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = children_.find(std::string_view(key));
    if (it != children_.end()) return it->second;
  }
  std::vector<std::string> owned;
  owned.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!ValidUtf8(values[i])) {
      return base::Error::New(base::Sprintf("label value %q is not valid UTF-8", values[i]));
    }
    owned.emplace_back(values[i]);
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Another thread may have created the child between the two locks. try_emplace then leaves that
  // entry in place and it is returned, so all callers with the same values share one child.
  auto [it, inserted] = children_.try_emplace(key);
  if (inserted) it->second = factory_(desc_, MakePairs(*desc_, owned));
  return it->second;
}

template <class T>
std::shared_ptr<T> MetricVec<T>::OrPanic(base::Result<std::shared_ptr<T>> r) {
  if (!r.ok()) base::ThrowPanic(r.error().Message());
  return std::move(r).value();
}

template <class T>
base::Result<std::shared_ptr<T>> MetricVec<T>::GetMetricWithLabelValues(
    const std::vector<std::string>& values) const {
  std::vector<std::string_view> views(values.begin(), values.end());
  return Get(views.data(), views.size());
}

template <class T>
base::Result<std::shared_ptr<T>> MetricVec<T>::GetMetricWith(const Labels& labels) const {
  TARNIX_ASSIGN_OR_RETURN(auto values, ValuesOf(labels));
  return GetMetricWithLabelValues(values);
}

template <class T>
std::shared_ptr<T> MetricVec<T>::WithLabelValues(const std::vector<std::string>& values) const {
  return OrPanic(GetMetricWithLabelValues(values));
}

template <class T>
std::shared_ptr<T> MetricVec<T>::With(const Labels& labels) const {
  return OrPanic(GetMetricWith(labels));
}

// Returns false for a wrong number of values as well as for an unknown child. Callers still
// holding the child can go on updating it, but it is no longer collected, and the next Get with
// these values creates a new one starting from zero.
template <class T>
bool MetricVec<T>::DeleteLabelValues(const std::vector<std::string>& values) {
  if (!CheckCount(values.size()).ok()) return false;
  std::string key;
  for (const auto& v : values) {
    key.append(v);
    key.push_back(kKeySeparator);
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  return children_.erase(key) > 0;
}

template <class T>
bool MetricVec<T>::Delete(const Labels& labels) {
  auto values = ValuesOf(labels);
  if (!values.ok()) return false;
  return DeleteLabelValues(*values);
}

// Drops all children in the same manner as DeleteLabelValues: pointers already handed out stay
// usable but are detached from the vector.
template <class T>
void MetricVec<T>::Reset() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  children_.clear();
}

template <class T>
void MetricVec<T>::Collect(std::vector<MetricFamily>& out) const {
  // Copies the pointers under the lock and reads the values after releasing it, so a slow export
  // does not block the creation of children. The copies keep a child alive if it is deleted
  // meanwhile.
  std::vector<std::shared_ptr<T>> children;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    children.reserve(children_.size());
    for (const auto& [key, child] : children_) children.push_back(child);
  }
  if (children.empty()) return;  // A vector without series exports no family.
  MetricFamily f = FamilyOf(*desc_);
  f.metrics.resize(children.size());
  for (size_t i = 0; i < children.size(); ++i) children[i]->Write(f.metrics[i]);
  out.push_back(std::move(f));
}

// The member templates are defined in this source file, so other sources can link only against the
// instantiations listed here; a vector of another metric type needs its own line.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

}  // namespace tarnix::metrics
