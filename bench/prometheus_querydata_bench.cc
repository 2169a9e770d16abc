// End-to-end query execution against a real local Prometheus (backfilled by the benchmark
// itself). Two figures, each a ratio of medians measured in this run:
//   1. Execute of a 1,000 series x 1,000 points range query against a bare libcurl fetch of the
//      same URL plus a simdjson DOM parse and walk of the reply (target <= 1.15).
//   2. One request of 10 queries of 100 series each against the slowest of those queries run
//      alone (target <= 1.3: the queries really run in parallel).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "common/prometheus_fixture.h"
#include "httpclient/provider.h"
#include "log/log.h"
#include "prometheus/client/client.h"
#include "prometheus/querydata/querydata.h"
#include "querydata_bench_data.h"
#include "reference_fetch.h"

namespace {

using namespace tarnix;

using bench::kGroups;
using bench::kPoints;
using bench::kSeries;
using bench::kStep;
using bench::kT0;
using bench::OpenMetrics;
// Odd, so the median is the sixth of the eleven sorted times, a value really measured, and not the
// mean of two.
constexpr int kReps = 11;

// Either `server` and `executor` are set and `error` is empty, or the server did not start,
// `server` is null and `error` says why. Each benchmark tests `server` before it touches
// `executor`.
struct Env {
  std::unique_ptr<testing::PrometheusFixture> server;
  std::shared_ptr<prometheus::querydata::QueryData> executor;
  std::string error;
};

// Builds the environment on the first call and hands the same one to later callers, so a failed
// start is not tried again. Benchmarks call it ahead of their timed loop, which keeps the backfill
// and the server start out of the figures.
Env& GetEnv() {
  static Env* env = [] {
    auto* e = new Env;
    testing::PrometheusOptions opts;
    opts.openmetrics = OpenMetrics();
    auto started = testing::PrometheusFixture::Start(std::move(opts));
    // Returning with `server` still null is what makes the benchmarks skip with this message.
    if (!started.ok()) {
      e->error = started.error().Message();
      return e;
    }
    e->server = std::move(started).value();
    config::DataSourceInstanceSettings s;
    s.url = e->server->base_url();
    // GET matches the request that RangeURL builds for the curl reference, so both sides ask the
    // server in the same way.
    s.json_data = R"({"httpMethod":"GET"})";
    auto topts =
        prometheus::client::CreateTransportOptions(base::Context(), s, log::DefaultLogger());
    auto client = httpclient::NewProvider()->New(*topts);
    auto qd = prometheus::querydata::QueryData::New(
        *client, config::FeatureToggles(), s,
        log::NewLoggerWithOptions({log::Level::kError, "", -1}));
    e->executor = *qd;
    return e;
  }();
  return *env;
}

// Both ends of the range are included: the last point lies at (1000 - 1) * 15 = 14985 s after kT0,
// and 14985 / 15 + 1 gives 1000 points. The interval and max_data_points agree with that; a
// different step would fail the row check in BM_Execute.
backend::DataQuery Query(const std::string& ref, const std::string& expr) {
  backend::DataQuery q;
  q.ref_id = ref;
  q.max_data_points = kPoints;
  q.time_range.from = base::FromUnixNanos(kT0 * 1000000000LL);
  q.time_range.to = base::FromUnixNanos((kT0 + (kPoints - 1) * kStep) * 1000000000LL);
  q.json = base::JSON({{"expr", expr}, {"range", true}, {"interval", "15s"}}).dump();
  return q;
}

// A negative group selects the whole data set. Expr(3) gives bench_metric{group="3"}, which
// matches series 3, 13, 23 and so on, 100 in all, because the data set assigns groups by series
// number modulo 10.
std::string Expr(int group) {
  return group < 0 ? "bench_metric" : "bench_metric{group=\"" + std::to_string(group) + "\"}";
}

// state.range(0): 1 asks for a gzip reply, as the plugin's transport does.
void BM_Reference_CurlSimdjson(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.server) return state.SkipWithError(env.error.c_str());
  const std::string url = bench::RangeURL(GetEnv().server->base_url(), Expr(-1));
  // With one iteration per repetition, each timing starts with a new handle and a new parser, so
  // the connection set-up and the parser's first allocations are part of it.
  CURL* curl = curl_easy_init();
  simdjson::dom::parser parser;
  size_t bytes = 0;
  rusage before;
  // Taken after GetEnv so that the CPU time of the backfill stays out. RUSAGE_SELF adds up the
  // threads of this process and leaves out other processes.
  getrusage(RUSAGE_SELF, &before);
  std::string body;
  for (auto _ : state) {
    std::string failed = bench::FetchParseAndWalk(curl, parser, url, state.range(0) == 1, body);
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    bytes = body.size();
  }
  bench::SetCPUCounter(state, before, "cpu_ms");
  // libcurl decompresses before it calls the write callback, so this is the decoded size, with
  // gzip as well as without.
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
  curl_easy_cleanup(curl);
}

// Times the whole path through the executor, from building the HTTP request to finished frames.
// Its median is the numerator of the first ratio.
void BM_Execute(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.server) return state.SkipWithError(env.error.c_str());
  backend::QueryDataRequest req;
  req.queries = {Query("A", Expr(-1))};
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto res = env.executor->Execute(base::Context(), req);
    const auto& r = res.responses["A"];
    if (!r.error.ok()) return state.SkipWithError(r.error.Message().c_str());
    // The frame count is tested first, so frames[0] is read only when there are frames. A short
    // reply would otherwise look like a fast one.
    if (r.frames.size() != kSeries || r.frames[0]->Rows() != kPoints) {
      return state.SkipWithError("wrong frames");
    }
  }
  bench::SetCPUCounter(state, before, "cpu_ms");
}

// Runs one group alone; the argument is the group number. The reporter takes the slowest of these
// medians as the base for the ten-query request.
void BM_SingleGroupQuery(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.server) return state.SkipWithError(env.error.c_str());
  backend::QueryDataRequest req;
  req.queries = {Query("A", Expr(static_cast<int>(state.range(0))))};
  for (auto _ : state) {
    auto res = env.executor->Execute(base::Context(), req);
    if (res.responses["A"].frames.size() != kSeries / kGroups) {
      return state.SkipWithError("wrong frames");
    }
  }
}

// Reference of the ten-query request: the same ten range requests fetched at once by ten
// threads with plain libcurl (gzip asked, bodies read into memory), showing what the server
// itself can do in parallel on this machine.
void BM_Reference_TenParallelFetches(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.server) return state.SkipWithError(env.error.c_str());
  for (auto _ : state) {
    // Starting and joining the threads happens inside the timed loop, so their cost counts towards
    // the reference.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int g = 0; g < kGroups; ++g) {
      threads.emplace_back([g, &failures] {
        // A libcurl easy handle must not be used by two threads at once, so each thread has its
        // own, along with its own body.
        CURL* curl = curl_easy_init();
        std::string body;
        const std::string url = bench::RangeURL(GetEnv().server->base_url(), Expr(g));
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &bench::AppendToString);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
        if (curl_easy_perform(curl) != CURLE_OK) ++failures;
        curl_easy_cleanup(curl);
      });
    }
    // Joining comes before the counter is read and before the vector goes away: the threads hold a
    // reference to `failures`, and destroying a joinable std::thread ends the process.
    for (auto& t : threads) t.join();
    if (failures.load() != 0) return state.SkipWithError("curl failed");
  }
}

void BM_TenGroupQueries(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.server) return state.SkipWithError(env.error.c_str());
  backend::QueryDataRequest req;
  // Responses are keyed by ref id, so each query gets its own, q0 to q9.
  for (int g = 0; g < kGroups; ++g) req.queries.push_back(Query("q" + std::to_string(g), Expr(g)));
  for (auto _ : state) {
    auto res = env.executor->Execute(base::Context(), req);
    for (const auto& [ref, r] : res.responses) {
      if (r.frames.size() != kSeries / kGroups) return state.SkipWithError("wrong frames");
    }
  }
}

// Argument 0 asks for no compression and 1 for gzip; Finalize looks the two up as "/0" and "/1".
// Wall time is used because much of the work is done by the server, outside this thread's CPU
// time.
BENCHMARK(BM_Reference_CurlSimdjson)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Execute)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// DenseRange includes both ends, hence the - 1: groups 0 to 9.
BENCHMARK(BM_SingleGroupQuery)
    ->DenseRange(0, kGroups - 1)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_TenParallelFetches)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenGroupQueries)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints the benchmark table and, at the end, the two ratios of medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Medians arrive as aggregate runs, which the library produces only when a benchmark is
  // repeated. They are stored on the way through, and the base class still prints the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // Built from the function name and arguments alone, as in "BM_SingleGroupQuery/3", so the
        // iteration and repetition suffixes of the full name do not get into the lookups. The
        // times are in each benchmark's own unit; all here use milliseconds, which the printed
        // text relies on.
        medians_[r.run_name.function_name +
                 (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Looking up a benchmark that was filtered out inserts 0, and the tests for positive values
    // below then leave out its ratio instead of dividing by zero.
    double exec = medians_["BM_Execute"];
    for (const char* arg : {"0", "1"}) {
      double ref = medians_[std::string("BM_Reference_CurlSimdjson/") + arg];
      if (ref <= 0 || exec <= 0) continue;
      std::printf("reference %s: ", arg[0] == '1' ? "with gzip (as the plugin's transport asks)"
                                                  : "identity encoding");
      std::printf(
          "end-to-end 1000x1000: Execute %.1f ms / curl+simdjson %.1f ms = %.3f (target <= 1.15)\n",
          exec, ref, exec / ref);
    }
    // If the slowest group takes 26 ms and the ten-query request 30 ms, the ratio is 30 / 26 =
    // 1.154. Queries run one after another would come out near the sum of the ten times instead.
    double slowest = 0;
    for (int g = 0; g < kGroups; ++g) {
      slowest = std::max(slowest, medians_["BM_SingleGroupQuery/" + std::to_string(g)]);
    }
    double ten = medians_["BM_TenGroupQueries"];
    if (slowest > 0 && ten > 0) {
      std::printf(
          "10 queries x 100 series: %.1f ms / slowest single %.1f ms = %.3f (target <= 1.3)\n", ten,
          slowest, ten / slowest);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

// Written out because BENCHMARK_MAIN would not use the custom reporter.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
