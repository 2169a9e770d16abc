// The shipped plugin end to end, against a real local Prometheus holding 1,000 series of 1,000
// points: `build/bin/tarnix-plugin` started as the host starts it, a QueryData call over its
// gRPC socket and the Arrow frames of the reply decoded in this process (the host's side), set
// against the same range query fetched and parsed directly (libcurl, gzip asked as the plugin's
// transport asks, simdjson DOM parse and a walk of every sample). Two figures, each measured
// in this run:
//   1. median plugin round trip / median direct fetch and parse (target <= 1.15);
//   2. the plugin's peak resident memory (VmHWM) / the Arrow bytes of one reply (target <= 2),
//      with the resident memory before the first query beside it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <grpcpp/client_context.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "backend.grpc.pb.h"
#include "base/json.h"
#include "common/prometheus_fixture.h"
#include "data/arrow.h"
#include "host/host_lib.h"
#include "querydata_bench_data.h"
#include "reference_fetch.h"

namespace {

using namespace tarnix;
using bench::kPoints;
using bench::kSeries;
using bench::kStep;
using bench::kT0;
constexpr int kReps = 9;
constexpr const char* kExpr = "bench_metric";

struct Env {
  std::unique_ptr<testing::PrometheusFixture> server;
  std::unique_ptr<host::PluginProcess> plugin;
  std::unique_ptr<pluginv2::Data::Stub> stub;
  int64_t rss_before_kb = 0;
  int64_t arrow_bytes = 0;
  std::string error;
};

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), or -1.
int64_t StatusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

Env& GetEnv() {
  static Env* env = [] {
    auto* e = new Env;
    testing::PrometheusOptions opts;
    opts.openmetrics = bench::OpenMetrics();
    auto started = testing::PrometheusFixture::Start(std::move(opts));
    if (!started.ok()) {
      e->error = "prometheus: " + started.error().Message();
      return e;
    }
    e->server = std::move(started).value();
    host::PluginProcessOptions popts;
    // TARNIX_E2E_PLUGIN names another executable (for instance a build of another revision or
    // a wrapper that runs the plugin under a memory profiler); the built plugin otherwise.
    const char* other = std::getenv("TARNIX_E2E_PLUGIN");
    popts.executable = other != nullptr && *other != '\0'
                           ? std::string(other)
                           : std::string(TARNIX_BINARY_DIR) + "/bin/tarnix-plugin";
    auto plugin = host::PluginProcess::Start(popts);
    if (!plugin.ok()) {
      e->error = "plugin: " + plugin.error().Message();
      return e;
    }
    e->plugin = std::move(plugin).value();
    e->stub = pluginv2::Data::NewStub(e->plugin->channel());
    e->rss_before_kb = StatusKB(e->plugin->pid(), "VmRSS");
    return e;
  }();
  return *env;
}

pluginv2::QueryDataRequest Request(const std::string& url) {
  pluginv2::QueryDataRequest req;
  pluginv2::PluginContext* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("orvella-tarnix-datasource");
  pluginv2::DataSourceInstanceSettings* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_name("bench");
  ds->set_url(url);
  ds->set_jsondata(R"({"httpMethod":"GET"})");
  ds->set_lastupdatedms(1);
  pluginv2::DataQuery* q = req.add_queries();
  q->set_refid("A");
  q->set_maxdatapoints(kPoints);
  q->set_intervalms(kStep * 1000);
  q->mutable_timerange()->set_fromepochms(kT0 * 1000);
  q->mutable_timerange()->set_toepochms((kT0 + (kPoints - 1) * kStep) * 1000);
  q->set_json(base::JSON({{"expr", kExpr}, {"range", true}, {"interval", "15s"}}).dump());
  return req;
}

// The CPU time the plugin process has used so far, in milliseconds.
double PluginCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int field = 3; field <= 15 && rest >> f; field++) {
    if (field == 14) utime = std::stod(f);
    if (field == 15) stime = std::stod(f);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_Reference_CurlSimdjson(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.server) return state.SkipWithError(env.error.c_str());
  const std::string url = bench::RangeURL(env.server->base_url(), kExpr);
  CURL* curl = curl_easy_init();
  simdjson::dom::parser parser;
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  std::string body;
  for (auto _ : state) {
    std::string failed = bench::FetchParseAndWalk(curl, parser, url, true, body);
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
  }
  bench::SetCPUCounter(state, before, "host_cpu_ms");
  curl_easy_cleanup(curl);
}

void BM_PluginQueryData(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.plugin) return state.SkipWithError(env.error.c_str());
  const pluginv2::QueryDataRequest req = Request(env.server->base_url());
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  double plugin_cpu_before = PluginCpuMs(env.plugin->pid());
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pluginv2::QueryDataResponse reply;
    grpc::Status st = env.stub->QueryData(&ctx, req, &reply);
    if (!st.ok()) return state.SkipWithError(("QueryData: " + st.error_message()).c_str());
    const auto it = reply.responses().find("A");
    if (it == reply.responses().end() || !it->second.error().empty()) {
      return state.SkipWithError("the query failed");
    }
    // Decode every frame, as the host does before it shows them.
    int64_t bytes = 0;
    size_t rows = 0;
    for (const std::string& f : it->second.frames()) {
      base::Result<data::Frame> frame = data::UnmarshalArrow(f);
      if (!frame.ok()) return state.SkipWithError(frame.error().Message().c_str());
      rows += frame->Rows();
      bytes += static_cast<int64_t>(f.size());
    }
    if (it->second.frames_size() != kSeries || rows != size_t{kSeries} * kPoints) {
      return state.SkipWithError("wrong frames");
    }
    env.arrow_bytes = bytes;
  }
  bench::SetCPUCounter(state, before, "host_cpu_ms");
  state.counters["plugin_cpu_ms"] = benchmark::Counter(
      PluginCpuMs(env.plugin->pid()) - plugin_cpu_before, benchmark::Counter::kAvgIterations);
  state.counters["arrow_MB"] = static_cast<double>(env.arrow_bytes) / 1e6;
}

BENCHMARK(BM_Reference_CurlSimdjson)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginQueryData)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double plugin = medians_["BM_PluginQueryData"];
    double ref = medians_["BM_Reference_CurlSimdjson"];
    if (plugin > 0 && ref > 0) {
      std::printf(
          "end-to-end 1000x1000 through gRPC: plugin QueryData + Arrow decode %.1f ms / "
          "curl+gzip+simdjson %.1f ms = %.3f (target <= 1.15)\n",
          plugin, ref, plugin / ref);
    }
    Env& env = GetEnv();
    if (env.plugin && env.arrow_bytes > 0) {
      int64_t hwm = StatusKB(env.plugin->pid(), "VmHWM");
      double arrow_kb = static_cast<double>(env.arrow_bytes) / 1024.0;
      std::printf(
          "plugin peak RSS (VmHWM) %.1f MiB / Arrow bytes of one reply %.1f MiB = %.3f "
          "(target <= 2); RSS before the first query %.1f MiB, peak growth / Arrow bytes = "
          "%.3f\n",
          hwm / 1024.0, arrow_kb / 1024.0, hwm / arrow_kb, env.rss_before_kb / 1024.0,
          (hwm - env.rss_before_kb) / arrow_kb);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Env& env = GetEnv();
  if (env.plugin) (void)env.plugin->Shutdown(std::chrono::seconds(10));
  env.plugin.reset();
  env.server.reset();
  return 0;
}
