// HAR capture on the end-to-end query path, against a real local Prometheus backfilled with the
// 1,000 series x 1,000 points data set. Figures, each from this run:
//   1. a QueryData call of the 1,000 x 1,000 range query through the handler chain with the
//      capture asked for, against the same call without (interleaved, medians; target <= 1.5),
//      with the process CPU of both beside it;
//   2. the peak extra heap of the call with the capture (every allocation counted) over the call
//      without, against the captured body size (target <= 2);
//   3. with the trigger absent, a small QueryData call through a chain holding the HAR
//      middleware against the same call through a chain without it (interleaved pairs: one plus
//      the paired difference, median per order and averaged, over the median call; target
//      <= 1.01), with the
//      middleware's own cost per call beside it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/base_handler.h"
#include "backend/harcapture/middleware.h"
#include "backend/middleware.h"
#include "base/json.h"
#include "common/prometheus_fixture.h"
#include "heap_accounting.h"
#include "httpclient/exchange_recorder.h"
#include "httpclient/provider.h"
#include "log/log.h"
#include "prometheus/client/client.h"
#include "prometheus/querydata/querydata.h"
#include "querydata_bench_data.h"

namespace {

using namespace tarnix;
using bench::kPoints;
using bench::kSeries;
using bench::kStep;
using bench::kT0;

constexpr int kReps = 9;

// The final handler: the query executor.
class ExecutorHandler : public backend::BaseHandler {
 public:
  explicit ExecutorHandler(std::shared_ptr<prometheus::querydata::QueryData> executor)
      : BaseHandler(nullptr), executor_(std::move(executor)) {}
  base::Result<backend::QueryDataResponse> QueryData(
      const base::Context& ctx, const backend::QueryDataRequest& req) override {
    return executor_->Execute(ctx, req);
  }

 private:
  std::shared_ptr<prometheus::querydata::QueryData> executor_;
};

// A final handler that does nothing (the middleware's own cost).
class NoopHandler : public backend::BaseHandler {
 public:
  NoopHandler() : BaseHandler(nullptr) {}
  base::Result<backend::QueryDataResponse> QueryData(const base::Context&,
                                                     const backend::QueryDataRequest&) override {
    return backend::QueryDataResponse();
  }
};

struct Env {
  std::unique_ptr<testing::PrometheusFixture> server;
  backend::HandlerSharedPtr with_har;  // the chain [HAR capture] -> executor
  backend::HandlerSharedPtr bare;      // the chain [] -> executor
  backend::HandlerSharedPtr noop_with_har;
  backend::HandlerSharedPtr noop_bare;
  std::string error;
};

Env& GetEnv() {
  static Env* env = [] {
    auto* e = new Env;
    testing::PrometheusOptions opts;
    opts.openmetrics = bench::OpenMetrics();
    auto started = testing::PrometheusFixture::Start(std::move(opts));
    if (!started.ok()) {
      e->error = started.error().Message();
      return e;
    }
    e->server = std::move(started).value();
    config::DataSourceInstanceSettings s;
    s.url = e->server->base_url();
    s.json_data = R"({"httpMethod":"GET"})";
    auto topts =
        prometheus::client::CreateTransportOptions(base::Context(), s, log::DefaultLogger());
    auto client = httpclient::NewProvider()->New(*topts);
    auto qd = prometheus::querydata::QueryData::New(
        *client, config::FeatureToggles(), s,
        log::NewLoggerWithOptions({log::Level::kError, "", -1}));
    auto final_handler = std::make_shared<ExecutorHandler>(*qd);
    e->with_har = *backend::HandlerFromMiddlewares(
        final_handler, {backend::harcapture::NewHARCaptureMiddleware()});
    e->bare = *backend::HandlerFromMiddlewares(final_handler, {});
    auto noop = std::make_shared<NoopHandler>();
    e->noop_with_har =
        *backend::HandlerFromMiddlewares(noop, {backend::harcapture::NewHARCaptureMiddleware()});
    e->noop_bare = *backend::HandlerFromMiddlewares(noop, {});
    return e;
  }();
  return *env;
}

// The 1,000 x 1,000 range query, or a one-series instant query (small).
backend::QueryDataRequest Request(bool small, bool capture) {
  backend::DataQuery q;
  q.ref_id = "A";
  q.max_data_points = kPoints;
  q.time_range.from = base::FromUnixNanos(kT0 * 1000000000LL);
  q.time_range.to = base::FromUnixNanos((kT0 + (kPoints - 1) * kStep) * 1000000000LL);
  q.json =
      small ? base::JSON({{"expr", "bench_metric{series=\"0001\"}"}, {"instant", true}}).dump()
            : base::JSON({{"expr", "bench_metric"}, {"range", true}, {"interval", "15s"}}).dump();
  backend::QueryDataRequest req;
  req.queries = {q};
  config::DataSourceInstanceSettings ds;
  ds.uid = "bench";
  req.plugin_context.data_source_instance_settings =
      std::make_shared<const config::DataSourceInstanceSettings>(ds);
  if (capture) req.headers["X-Orvella-HAR-Capture"] = "true";
  return req;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// CPU time of the whole process (every thread, the compressor's too) in milliseconds.
double ProcessCpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return (us(u.ru_utime) + us(u.ru_stime)) / 1000.0;
}

// Interleaved: each iteration runs the large call without and with the capture (in alternating
// order), so that both see the same machine.
void BM_LargeRangeQuery(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.server) return state.SkipWithError(env.error.c_str());
  const backend::QueryDataRequest off_req = Request(false, false), on_req = Request(false, true);
  std::vector<double> on_ms, off_ms, on_cpu, off_cpu;
  auto run = [&](bool capture) {
    const auto& req = capture ? on_req : off_req;
    double cpu0 = ProcessCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    auto res = env.with_har->QueryData(base::Context(), req);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!res.ok()) return false;
    const auto& a = res->responses["A"];
    if (!a.error.ok() || a.frames.size() != kSeries) return false;
    if (res->responses.count("__har__bench") != (capture ? 1u : 0u)) return false;
    (capture ? on_ms : off_ms).push_back(ms);
    (capture ? on_cpu : off_cpu).push_back(ProcessCpuMs() - cpu0);
    return true;
  };
  size_t i = 0;
  for (auto _ : state) {
    bool first = i++ % 2 == 0;
    if (!run(!first) || !run(first)) return state.SkipWithError("wrong reply");
  }
  state.counters["on_ms"] = Median(on_ms);
  state.counters["off_ms"] = Median(off_ms);
  state.counters["on_cpu_ms"] = Median(on_cpu);
  state.counters["off_cpu_ms"] = Median(off_cpu);
}

// Interleaved: each iteration runs the small call through both chains (trigger absent).
void BM_SmallQueryTriggerAbsent(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.server) return state.SkipWithError(env.error.c_str());
  backend::QueryDataRequest req = Request(true, false);
  std::vector<double> with_har, bare;
  auto time = [&](const backend::HandlerSharedPtr& h) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = h->QueryData(base::Context(), req);
    auto t1 = std::chrono::steady_clock::now();
    if (!res.ok() || res->responses["A"].frames.size() != 1) std::abort();
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  };
  // The medians of the paired differences are far less sensitive to the machine's drift than
  // the difference of two medians. The second call of a pair may gain from the first, so the
  // pairs of each order are summarised apart and the two medians averaged.
  std::vector<double> diffs[2];
  size_t i = 0;
  for (auto _ : state) {
    double w, b;
    bool har_first = i++ % 2 == 0;
    if (har_first) {
      w = time(env.with_har);
      b = time(env.bare);
    } else {
      b = time(env.bare);
      w = time(env.with_har);
    }
    with_har.push_back(w);
    bare.push_back(b);
    diffs[har_first ? 0 : 1].push_back(w - b);
  }
  state.counters["with_har_us"] = Median(with_har);
  state.counters["bare_us"] = Median(bare);
  state.counters["ratio"] = 1 + (Median(diffs[0]) + Median(diffs[1])) / 2 / Median(bare);
}

// The middleware's own cost with the trigger absent: chains around a handler that does nothing.
void BM_MiddlewarePassThrough(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.server) return state.SkipWithError(env.error.c_str());
  backend::QueryDataRequest req = Request(true, false);
  const backend::HandlerSharedPtr& h = state.range(0) == 1 ? env.noop_with_har : env.noop_bare;
  for (auto _ : state) benchmark::DoNotOptimize(h->QueryData(base::Context(), req));
}

// The look-up every transport makes per request: the recorder in a context several entries deep.
void BM_RecorderLookupAbsent(benchmark::State& state) {
  base::Context ctx;
  const base::ContextKey<int> key("bench.key");
  for (int i = 0; i < 16; ++i) ctx = ctx.With(key, i);
  for (auto _ : state) benchmark::DoNotOptimize(httpclient::ExchangeRecorderFromContext(ctx));
}

BENCHMARK(BM_LargeRangeQuery)->Iterations(kReps)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallQueryTriggerAbsent)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiddlewarePassThrough)->Arg(0)->Arg(1);
BENCHMARK(BM_RecorderLookupAbsent);

// Peak heap of one large call over the heap before it; the captured body size of the HAR.
struct Peak {
  int64_t heap = 0;
  int64_t captured = 0;
};
Peak MeasureCall(bool capture) {
  Env& env = GetEnv();
  backend::QueryDataRequest req = Request(false, capture);
  malloc_trim(0);
  int64_t before = tarnix::bench::ResetHeapPeak();
  Peak p;
  std::string har;
  {
    auto res = env.with_har->QueryData(base::Context(), req);
    p.heap = tarnix::bench::HeapPeak() - before;
    if (res.ok() && res->responses.count("__har__bench")) {
      har = res->responses["__har__bench"].frames[0]->meta->custom["har"].get<std::string>();
    }
  }
  if (!har.empty()) {
    auto doc = base::ParseJSON(har);
    if (doc.ok()) {
      for (const auto& e : (*doc)["log"]["entries"]) {
        p.captured += e["response"]["content"]["size"].get<int64_t>();
      }
    }
  }
  return p;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[name] = r.GetAdjustedRealTime();
        auto cpu = r.counters.find("cpu_ms");
        if (cpu != r.counters.end()) cpu_[name] = cpu->second.value;
      } else if (r.run_type == Run::RT_Iteration) {
        for (const auto& [k, v] : r.counters) counters_[name + ":" + k] = v.value;
        ns_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double on = counters_["BM_LargeRangeQuery:on_ms"], off = counters_["BM_LargeRangeQuery:off_ms"];
    if (off > 0 && on > 0) {
      double on_cpu = counters_["BM_LargeRangeQuery:on_cpu_ms"];
      double off_cpu = counters_["BM_LargeRangeQuery:off_cpu_ms"];
      std::printf(
          "1000x1000 range query (medians, interleaved): capture on %.1f ms / off %.1f ms = %.3f "
          "(target <= 1.5); process CPU %.1f ms / %.1f ms = %.2f\n",
          on, off, on / off, on_cpu, off_cpu, on_cpu / off_cpu);
    }
    double ratio = counters_["BM_SmallQueryTriggerAbsent:ratio"];
    if (ratio > 0) {
      std::printf(
          "small QueryData, trigger absent: with HAR middleware %.1f us, without %.1f us; 1 + "
          "paired difference (median per order, averaged) / median without = %.4f (target <= "
          "1.01)\n",
          counters_["BM_SmallQueryTriggerAbsent:with_har_us"],
          counters_["BM_SmallQueryTriggerAbsent:bare_us"], ratio);
      double pass = ns_["BM_MiddlewarePassThrough/1"] - ns_["BM_MiddlewarePassThrough/0"];
      std::printf(
          "  the middleware's own cost: %.1f ns per call (%.4f%% of the small call); the "
          "transport's recorder look-up: %.1f ns per request\n",
          pass, pass / (counters_["BM_SmallQueryTriggerAbsent:bare_us"] * 1e3) * 100,
          ns_["BM_RecorderLookupAbsent"]);
    }
  }

 private:
  std::map<std::string, double> medians_, cpu_, counters_, ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (GetEnv().server) {
    // Medians of three calls each, after the timed runs.
    std::vector<double> off, on, captured;
    for (int i = 0; i < 3; ++i) {
      off.push_back(static_cast<double>(MeasureCall(false).heap));
      Peak p = MeasureCall(true);
      on.push_back(static_cast<double>(p.heap));
      captured.push_back(static_cast<double>(p.captured));
    }
    double extra = Median(on) - Median(off);
    double body = Median(captured);
    std::printf(
        "peak heap of the 1000x1000 call: capture on %.1f MB, off %.1f MB; extra %.1f MB / "
        "captured body %.1f MB = %.2f (target <= 2)\n",
        Median(on) / 1e6, Median(off) / 1e6, extra / 1e6, body / 1e6, body > 0 ? extra / body : 0);
  }
  benchmark::Shutdown();
  return 0;
}
