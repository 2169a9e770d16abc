// Hot paths of the metrics registry: a labelled counter increment (child lookup plus atomic add),
// an increment through a kept child handle, and a histogram observation. The reference is a
// plain relaxed atomic increment, so results read as multiples of it.
#include <benchmark/benchmark.h>

#include <atomic>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace tarnix::metrics {
namespace {

// The static value is shared by both threads of the two-thread run, so that run also measures
// contention on one atomic.
void BM_ReferenceAtomicIncrement(benchmark::State& state) {
  static std::atomic<uint64_t> value{0};
  for (auto _ : state) value.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(value.load());
}
BENCHMARK(BM_ReferenceAtomicIncrement)->ThreadRange(1, 2);

// Built once, on the first call, and shared by the benchmarks below, so counts carry over between
// them. The label sets are looked up here in advance, so the timed lookups repeat an earlier one.
std::shared_ptr<CounterVec> RequestCounter() {
  static auto vec = [] {
    Opts o;
    o.ns = "orvella";
    o.subsystem = "plugin";
    o.name = "request_total";
    o.help = "The total amount of plugin requests";
    auto v = NewCounterVec(o, {"endpoint", "status", "status_source"});
    v->WithLabelValues("queryData", "ok", "plugin");
    v->WithLabelValues("callResource", "ok", "plugin");
    v->WithLabelValues("queryData", "error", "downstream");
    return v;
  }();
  return vec;
}

void BM_CounterVecWithLabelValuesInc(benchmark::State& state) {
  auto vec = RequestCounter();
  for (auto _ : state) vec->WithLabelValues("queryData", "ok", "plugin")->Inc();
}
BENCHMARK(BM_CounterVecWithLabelValuesInc)->ThreadRange(1, 2);

// The lookup happens once per thread before the loop, leaving only the increment timed.
void BM_CounterChildInc(benchmark::State& state) {
  auto child = RequestCounter()->WithLabelValues("queryData", "ok", "plugin");
  for (auto _ : state) child->Inc();
}
BENCHMARK(BM_CounterChildInc)->ThreadRange(1, 2);

void BM_HistogramObserve(benchmark::State& state) {
  static auto hist = [] {
    HistogramOpts o;
    o.name = "plugins_datasource_request_duration_seconds";
    o.help = "h";
    o.buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100};
    return NewHistogram(o);
  }();
  double v = 0;
  for (auto _ : state) {
    hist->Observe(v);
    // Each thread walks 0, 0.37, 0.74 and so on up to 20.35, the first value above 20, then
    // restarts, so observations spread over the buckets up to 25.
    v = v > 20 ? 0 : v + 0.37;
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 2);

void BM_HistogramVecObserveManyBuckets(benchmark::State& state) {
  static auto vec = [] {
    HistogramOpts o;
    o.name = "plugins_datasource_response_size_bytes";
    o.help = "h";
    // The bounds double from 128 up to 128 * 2^26, about 8.6e9, above every value observed below.
    o.buckets = ExponentialBuckets(128, 2, 27);
    return NewHistogramVec(o, {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"});
  }();
  double v = 100;
  for (auto _ : state) {
    vec->WithLabelValues("prometheus", "false", "queryData")->Observe(v);
    // Tripling gives 100, 300, 900 and so on; 1,434,890,700 is still observed before the reset,
    // making a cycle of 16 values.
    v = v > 1e9 ? 100 : v * 3;
  }
}
BENCHMARK(BM_HistogramVecObserveManyBuckets);

// The registry is local because the library may call this function several times while it settles
// the iteration count; a fresh one never receives the shared counter twice.
void BM_GatherText(benchmark::State& state) {
  Registry r;
  r.MustRegister(RequestCounter());
  for (auto _ : state) benchmark::DoNotOptimize(r.GatherText());
}
BENCHMARK(BM_GatherText);

}  // namespace
}  // namespace tarnix::metrics

BENCHMARK_MAIN();
