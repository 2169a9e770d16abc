// Cost of starting and ending a span, with tracing off (the no-op provider) and on (sampled,
// batched and exported over OTLP/gRPC to an in-process collector), against an empty gRPC unary
// call to that collector measured in the same run. Prints the median ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "tracing/export.h"
#include "tracing/setup.h"
#include "tracing/test_collector.h"

namespace tarnix::tracing {
namespace {

namespace otlp = opentelemetry::proto::collector::trace::v1;

// Created on first use and kept for the rest of the process, so the bare call and the exporter
// talk to the same endpoint.
testing::TestCollector& Collector() {
  static auto* c = new testing::TestCollector();
  return *c;
}

void BM_EmptyGrpcUnaryCall(benchmark::State& state) {
  auto stub = otlp::TraceService::NewStub(
      grpc::CreateChannel(Collector().address(), grpc::InsecureChannelCredentials()));
  otlp::ExportTraceServiceRequest req;
  otlp::ExportTraceServiceResponse resp;
  for (auto _ : state) {
    // gRPC allows a ClientContext to serve one call only, so each iteration makes its own. The
    // stub and channel are reused, which leaves connection set-up out of all but the first call.
    grpc::ClientContext ctx;
    grpc::Status st = stub->Export(&ctx, req, &resp);
    if (!st.ok()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_EmptyGrpcUnaryCall)->UseRealTime();

void BM_SpanTracingOff(benchmark::State& state) {
  // Wrapped in the tenant tracer and given a tenant in the context, just as in BM_SpanTracingOn,
  // so the two differ in the provider and not in the wrapping.
  TracerSharedPtr tracer =
      NewTenantTracer(NoopTracerProvider().GetTracer(kFrameworkInstrumentationName));
  base::Context ctx = WithTenantID(base::Context(), "tenant");
  for (auto _ : state) {
    auto [c, span] = tracer->Start(ctx, "sdk.queryData");
    span->End();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SpanTracingOff)->UseRealTime();

void BM_SpanTracingOn(benchmark::State& state) {
  auto exporter = OTLPGRPCExporter::Create(OtlpExporterOptions{Collector().address()});
  auto processor = std::make_shared<BatchSpanProcessor>(exporter);
  TracerProviderOptions o;
  o.processor = processor;
  o.resource.attributes = ResourceAttributes("orvella-tarnix-datasource", "1.0.0", {});
  auto provider = SdkTracerProvider::Create(std::move(o));
  TracerSharedPtr tracer = NewTenantTracer(provider->GetTracer("orvella-tarnix-datasource"));
  base::Context ctx = WithTenantID(base::Context(), "tenant");
  for (auto _ : state) {
    auto [c, span] = tracer->Start(ctx, "sdk.queryData");
    span->End();
    benchmark::DoNotOptimize(c);
  }
  // Shutdown runs after the timed loop, with a limit of ten seconds, and before the counters are
  // read, so that they include what is exported during it.
  auto [sctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(10));
  (void)provider->Shutdown(sctx);
  cancel();
  state.counters["exported"] = static_cast<double>(processor->exported());
  state.counters["dropped"] = static_cast<double>(processor->dropped());
}
BENCHMARK(BM_SpanTracingOn)->UseRealTime();

// Keeps the median real time per benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // The function name is enough as a key because no benchmark here takes arguments. All
        // three keep the default time unit, so the ratios need no conversion.
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Called from main after the run. Without a median for the gRPC call there is nothing to divide
  // by, and it prints nothing.
  void PrintRatios() const {
    auto get = [&](const char* n) {
      auto it = medians_.find(n);
      return it == medians_.end() ? 0.0 : it->second;
    };
    double call = get("BM_EmptyGrpcUnaryCall");
    if (call <= 0) return;
    std::printf("\nmedian ratios against one empty gRPC unary call:\n");
    // A 20 ns span against a 100000 ns call gives 100 * 20 / 100000 = 0.02000%.
    std::printf("  span start+end, tracing off: %.5f%% (target < 1%%)\n",
                100 * get("BM_SpanTracingOff") / call);
    std::printf("  span start+end, tracing on:  %.3f%%\n", 100 * get("BM_SpanTracingOn") / call);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace tarnix::tracing

// Medians exist only when benchmarks are repeated, so five repetitions are added unless the
// command line sets a number itself.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // A named string, because `args` keeps a pointer into it that must stay valid while Initialize
  // reads the flags.
  std::string reps = "--benchmark_repetitions=5";
  bool has_reps = false;
  for (int i = 1; i < argc; ++i)
    has_reps |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!has_reps) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  tarnix::tracing::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
