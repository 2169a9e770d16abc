// The shipped plugin under load: build/bin/tarnix-plugin, started as the host starts it
// (handshake, Unix socket, one gRPC connection), answering QueryData of a small range query
// from 64 concurrent clients, each call fetching a canned matrix reply from a loopback server.
// The reference, measured in the same run and interleaved round by round: the same query
// executor (QueryData::Execute over the same HTTP client options) called in this process by 64
// threads, without gRPC. The ratio of the two throughputs is what the whole serving chain
// costs (gRPC, adapters, handler middlewares, instance lookup, Arrow encoding); target >= 0.8.
// Reported: medians over the rounds of calls per second, p50 and p99 latency, and CPU per
// call (the plugin process's own, and this process's: clients, canned server, log reader).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "backend/convert.h"
#include "base/json.h"
#include "host/host_lib.h"
#include "httpclient/provider.h"
#include "httpclient/test_server.h"
#include "log/log.h"
#include "prometheus/client/transport_options.h"
#include "prometheus/querydata/querydata.h"

namespace {

using namespace tarnix;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kCallsPerClient = 50;
constexpr int kRounds = 7;
constexpr int64_t kT0 = 1700000000;  // seconds, a multiple of the step
constexpr int kStep = 15;
constexpr int kSeries = 3;
constexpr int kPoints = 60;

// A small range query reply: kSeries series of kPoints points.
std::string CannedReply() {
  std::string out = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < kSeries; ++s) {
    if (s > 0) out += ',';
    out += R"({"metric":{"__name__":"http_requests_total","job":"api","instance":"10.0.0.)" +
           std::to_string(s + 1) + R"(:9090"},"values":[)";
    for (int p = 0; p < kPoints; ++p) {
      if (p > 0) out += ',';
      out += "[" + std::to_string(kT0 + p * kStep) + ",\"" + std::to_string((s + 1) * 100 + p) +
             ".5\"]";
    }
    out += "]}";
  }
  out += "]}}";
  return out;
}

pluginv2::QueryDataRequest ProtoRequest(const std::string& url) {
  pluginv2::QueryDataRequest req;
  pluginv2::PluginContext& pc = *req.mutable_plugincontext();
  pc.set_orgid(1);
  pc.set_pluginid("orvella-tarnix-datasource");
  pc.set_pluginversion("0.1.0");
  pc.set_useragent("Orvella/11.0.0 (linux; amd64)");
  pc.mutable_user()->set_login("admin");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("ds-1");
  ds->set_name("prom-1");
  ds->set_url(url);
  ds->set_jsondata(R"({"httpMethod":"GET"})");
  ds->set_lastupdatedms(1000);
  pluginv2::DataQuery& q = *req.add_queries();
  q.set_refid("A");
  q.set_maxdatapoints(1000);
  q.set_intervalms(kStep * 1000);
  q.mutable_timerange()->set_fromepochms(kT0 * 1000);
  q.mutable_timerange()->set_toepochms((kT0 + (kPoints - 1) * kStep) * 1000);
  q.set_json(base::JSON({{"expr", "rate(http_requests_total[5m])"},
                         {"range", true},
                         {"interval", "15s"},
                         {"refId", "A"}})
                 .dump());
  return req;
}

struct Outcome {
  double calls_per_second = 0;
  double p50_us = 0, p99_us = 0;
  double cpu_us_per_call = 0;         // this process
  double plugin_cpu_us_per_call = 0;  // the plugin process (0 for the in-process reference)
};

double SelfCPUSeconds() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User plus system CPU seconds of process `pid` (from /proc/<pid>/stat).
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs kClients threads of kCallsPerClient calls of `call` each (true: success).
template <class Call>
Outcome Drive(Call call, pid_t plugin_pid) {
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<int> failures{0};
  double cpu0 = SelfCPUSeconds();
  double plugin_cpu0 = plugin_pid > 0 ? ProcessCPUSeconds(plugin_pid) : 0;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(kCallsPerClient);
      for (int i = 0; i < kCallsPerClient; ++i) {
        auto t0 = Clock::now();
        if (!call()) ++failures;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() != 0) {
    std::fprintf(stderr, "%d calls failed\n", failures.load());
    std::abort();
  }
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const double n = static_cast<double>(all.size());
  Outcome o;
  o.calls_per_second = n / seconds;
  o.p50_us = all[all.size() / 2];
  o.p99_us = all[all.size() * 99 / 100];
  o.cpu_us_per_call = (SelfCPUSeconds() - cpu0) * 1e6 / n;
  if (plugin_pid > 0)
    o.plugin_cpu_us_per_call = (ProcessCPUSeconds(plugin_pid) - plugin_cpu0) * 1e6 / n;
  return o;
}

double Median(std::vector<Outcome> v, double Outcome::*f) {
  std::sort(v.begin(), v.end(), [f](const Outcome& a, const Outcome& b) { return a.*f < b.*f; });
  return v[v.size() / 2].*f;
}

// This process's log lines (the reference executor's) go to /dev/null while the benchmark runs.
class NullLog {
 public:
  NullLog() : fd_(::open("/dev/null", O_WRONLY)), previous_(log::SetOutputFd(fd_)) {}
  ~NullLog() {
    log::SetOutputFd(previous_);
    ::close(fd_);
  }

 private:
  int fd_;
  int previous_;
};

bool GoodResponse(const backend::DataResponse& r) {
  return r.error.ok() && r.frames.size() == kSeries && r.frames[0]->Rows() == kPoints;
}

void BM_PluginQueryData64Clients(benchmark::State& state) {
  NullLog null_log;
  const std::string body = CannedReply();
  tarnix::testing::TestServer server([&body](const tarnix::testing::ServerRequest&) {
    tarnix::testing::Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
  });
  const pluginv2::QueryDataRequest proto_req = ProtoRequest(server.url());

  // The shipped plugin, as the host starts it.
  host::PluginProcessOptions po;
  po.executable = TARNIX_BINARY_DIR "/bin/tarnix-plugin";
  auto plugin = host::PluginProcess::Start(std::move(po));
  if (!plugin.ok()) return state.SkipWithError(plugin.error().Message().c_str());
  auto stub = pluginv2::Data::NewStub((*plugin)->channel());
  auto plugin_call = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&ctx, proto_req, &resp);
    if (!st.ok()) return false;
    auto it = resp.responses().find("A");
    return it != resp.responses().end() && it->second.error().empty() &&
           it->second.frames_size() == kSeries;
  };

  // The reference: the same executor over the same HTTP client options, in this process.
  const backend::QueryDataRequest req = backend::ConvertFromProtobuf::QueryDataRequest(proto_req);
  const config::DataSourceInstanceSettings& settings =
      *req.plugin_context.data_source_instance_settings;
  log::LoggerSharedPtr logger = log::NewLogger("logger", "tsdb.tarnix");
  auto topts = prometheus::client::CreateTransportOptions(base::Context(), settings, logger);
  if (!topts.ok()) return state.SkipWithError(topts.error().Message().c_str());
  auto http_client = httpclient::NewProvider()->New(*topts);
  if (!http_client.ok()) return state.SkipWithError(http_client.error().Message().c_str());
  auto executor = prometheus::querydata::QueryData::New(*http_client, config::FeatureToggles(),
                                                        settings, logger);
  if (!executor.ok()) return state.SkipWithError(executor.error().Message().c_str());
  auto inproc_call = [&] {
    backend::QueryDataResponse resp = (*executor)->Execute(base::Context(), req);
    auto it = resp.responses.find("A");
    return it != resp.responses.end() && GoodResponse(it->second);
  };

  const pid_t pid = (*plugin)->pid();
  Drive(plugin_call, pid);  // warm-up: the plugin builds its instance, connections open
  Drive(inproc_call, 0);
  std::vector<Outcome> plugin_runs, ref_runs;
  // Connections the canned server accepted during the measured rounds: with keep-alive both
  // sides stay near one per client, whatever the number of calls.
  int64_t plugin_conns = 0, ref_conns = 0;
  for (auto _ : state) {
    int64_t c0 = server.connections();
    ref_runs.push_back(Drive(inproc_call, 0));
    int64_t c1 = server.connections();
    plugin_runs.push_back(Drive(plugin_call, pid));
    ref_conns += c1 - c0;
    plugin_conns += server.connections() - c1;
  }
  (*plugin)->Stop();

  auto& c = state.counters;
  c["plugin_calls_per_s"] = Median(plugin_runs, &Outcome::calls_per_second);
  c["inproc_calls_per_s"] = Median(ref_runs, &Outcome::calls_per_second);
  c["throughput_ratio"] = c["plugin_calls_per_s"].value / c["inproc_calls_per_s"].value;
  c["plugin_p50_us"] = Median(plugin_runs, &Outcome::p50_us);
  c["plugin_p99_us"] = Median(plugin_runs, &Outcome::p99_us);
  c["inproc_p50_us"] = Median(ref_runs, &Outcome::p50_us);
  c["inproc_p99_us"] = Median(ref_runs, &Outcome::p99_us);
  c["plugin_cpu_us_per_call"] = Median(plugin_runs, &Outcome::plugin_cpu_us_per_call);
  c["plugin_client_cpu_us_per_call"] = Median(plugin_runs, &Outcome::cpu_us_per_call);
  c["inproc_cpu_us_per_call"] = Median(ref_runs, &Outcome::cpu_us_per_call);
  c["plugin_new_connections"] = static_cast<double>(plugin_conns);
  c["inproc_new_connections"] = static_cast<double>(ref_conns);
  std::printf(
      "plugin QueryData, %d clients, small range query: %.0f calls/s (p50 %.0f us, p99 %.0f "
      "us) / in-process Execute %.0f calls/s (p50 %.0f us, p99 %.0f us) = %.3f (target >= "
      "0.8); CPU per call: plugin %.0f us + clients and server %.0f us, in-process %.0f us; new "
      "server connections over %d rounds of %d calls: plugin %.0f, "
      "in-process %.0f\n",
      kClients, c["plugin_calls_per_s"].value, c["plugin_p50_us"].value, c["plugin_p99_us"].value,
      c["inproc_calls_per_s"].value, c["inproc_p50_us"].value, c["inproc_p99_us"].value,
      c["throughput_ratio"].value, c["plugin_cpu_us_per_call"].value,
      c["plugin_client_cpu_us_per_call"].value, c["inproc_cpu_us_per_call"].value, kRounds,
      kClients * kCallsPerClient, c["plugin_new_connections"].value,
      c["inproc_new_connections"].value);
}
BENCHMARK(BM_PluginQueryData64Clients)
    ->Iterations(kRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
