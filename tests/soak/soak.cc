// tarnix-soak: the shipped plugin under load and faults, with figures. Started as the host
// starts it, the plugin answers range queries against a canned loopback server:
//   0. a warm-up of the load of phase 1 for SOAK_WARMUP_SECONDS (its calls are counted, its
//      process figures are not);
//   1. 1,000 concurrent QueryData calls for SOAK_SECONDS;
//   2. the same with 200 concurrent CallResource and CheckHealth calls mixed in, SOAK_SECONDS;
//   3. the fault list once (cut, stalled, reset, unresolvable, untrusted, oversized, endless and
//      trickling replies, and a host cancel measured at the server).
// It prints failed calls, throughput and p50/p99 latency per phase, the plugin's resident
// memory, threads and open descriptors after warm-up (read from /proc; each phase's first tenth,
// at most 30 s, is left out for its own change of load), and the fault table;
// it exits with status 1 when something did not hold. Every loop is bounded by the phase's
// end and by SOAK_MAX_CALLS calls per worker; all traffic stays on 127.0.0.1.
//
// Settings (environment): SOAK_SECONDS (600), SOAK_WARMUP_SECONDS (60),
// SOAK_QUERY_CONCURRENCY (1000), SOAK_MIXED_CONCURRENCY (200), SOAK_SAMPLE_SECONDS (2),
// SOAK_MAX_CALLS (10000000), SOAK_SKIP_FAULTS (unset).
#include <grpcpp/client_context.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/canned_server.h"
#include "integration/fault_cases.h"
#include "integration/plugin_harness.h"

namespace tarnix::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

int64_t EnvInt(const char* name, int64_t dflt) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return dflt;
  return std::strtoll(v, nullptr, 10);
}

// Latencies of one kind of call, in microseconds, gathered from many workers.
struct Series {
  std::mutex mu;
  std::vector<uint32_t> micros;  // Guarded by mu.
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> failed{0};
  std::string first_failure;  // Guarded by mu.

  void Merge(std::vector<uint32_t>& part) {
    std::lock_guard<std::mutex> lock(mu);
    micros.insert(micros.end(), part.begin(), part.end());
  }
  void Fail(const std::string& why) {
    failed.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu);
    if (first_failure.empty()) first_failure = why;
  }
  double Percentile(double p) {
    if (micros.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(micros.size() - 1));
    std::nth_element(micros.begin(), micros.begin() + static_cast<ptrdiff_t>(k), micros.end());
    return micros[k] / 1000.0;
  }
  double Max() {
    return micros.empty() ? 0 : *std::max_element(micros.begin(), micros.end()) / 1000.0;
  }
};

struct Sample {
  double at_s;
  ProcessFigures f;
};

// Reads the plugin's figures every `every` until stopped.
class Sampler {
 public:
  Sampler(pid_t pid, milliseconds every) : pid_(pid), every_(every) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Sample> samples() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }

 private:
  void Run() {
    Clock::time_point start = Clock::now();
    while (!stop_.load()) {
      Sample s{std::chrono::duration<double>(Clock::now() - start).count(),
               ReadProcessFigures(pid_)};
      {
        std::lock_guard<std::mutex> lock(mu_);
        samples_.push_back(s);
      }
      for (auto slept = milliseconds(0); slept < every_ && !stop_.load();
           slept += milliseconds(50)) {
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
  }
  pid_t pid_;
  milliseconds every_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Sample> samples_;  // Guarded by mu_.
};

// The figures of one kind after warm-up: range, and the mean of the first and second half of the
// samples (growth: how much the second half is above the first).
struct Flatness {
  int64_t min = 0, max = 0, first = 0, last = 0;
  double mean1 = 0, mean2 = 0;
  double spread = 0;  // (max - min) / min
  double growth = 0;  // mean2 / mean1 - 1
};

Flatness Flat(const std::vector<Sample>& samples, double from_s, int64_t ProcessFigures::*m) {
  Flatness f;
  std::vector<int64_t> v;
  for (const Sample& s : samples) {
    if (s.at_s >= from_s && s.f.*m >= 0) v.push_back(s.f.*m);
  }
  if (v.empty()) return f;
  f.first = v.front();
  f.last = v.back();
  f.min = *std::min_element(v.begin(), v.end());
  f.max = *std::max_element(v.begin(), v.end());
  size_t half = v.size() / 2;
  double sum1 = 0, sum2 = 0;
  for (size_t i = 0; i < v.size(); ++i) (i < half ? sum1 : sum2) += static_cast<double>(v[i]);
  f.mean1 = half > 0 ? sum1 / static_cast<double>(half) : static_cast<double>(v.front());
  f.mean2 = sum2 / static_cast<double>(v.size() - half);
  if (f.min > 0) f.spread = static_cast<double>(f.max - f.min) / static_cast<double>(f.min);
  if (f.mean1 > 0) f.growth = f.mean2 / f.mean1 - 1;
  return f;
}

struct PhaseResult {
  std::string name;
  double seconds = 0;
  std::vector<Sample> samples;
  double warmup_s = 0;
};

struct Config {
  int64_t seconds, warmup, query_workers, mixed_workers, sample_s, max_calls;
};

void QueryWorker(PluginClient& plugin, const pluginv2::QueryDataRequest& req, Clock::time_point end,
                 int64_t max_calls, Series& series) {
  std::vector<uint32_t> part;
  for (int64_t i = 0; i < max_calls && Clock::now() < end; ++i) {
    pluginv2::QueryDataResponse res;
    Clock::time_point t0 = Clock::now();
    grpc::Status st = plugin.QueryData(req, &res, seconds(30));
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    part.push_back(static_cast<uint32_t>(us));
    series.calls.fetch_add(1);
    std::string err = FirstError(st, res);
    if (err.empty() &&
        (res.responses().count("A") == 0 || res.responses().at("A").frames_size() == 0)) {
      err = "no frames";
    }
    if (!err.empty()) series.Fail(err);
  }
  series.Merge(part);
}

void MixedWorker(PluginClient& plugin, const pluginv2::PluginContext& pc, int index,
                 Clock::time_point end, int64_t max_calls, Series& resources, Series& health) {
  std::vector<uint32_t> rpart, hpart;
  const auto resource = ResourceRequest(pc, "api/v1/labels");
  const auto check = HealthRequest(pc);
  for (int64_t i = 0; i < max_calls && Clock::now() < end; ++i) {
    bool is_resource = (i + index) % 2 == 0;
    Clock::time_point t0 = Clock::now();
    std::string err;
    if (is_resource) {
      std::vector<pluginv2::CallResourceResponse> replies;
      grpc::Status st = plugin.CallResource(resource, &replies, seconds(30));
      if (!st.ok()) {
        err = st.error_message();
      } else if (replies.empty() || replies[0].code() != 200) {
        err = "resource reply " +
              (replies.empty() ? std::string("missing") : std::to_string(replies[0].code()));
      }
    } else {
      pluginv2::CheckHealthResponse res;
      grpc::Status st = plugin.CheckHealth(check, &res, seconds(30));
      if (!st.ok()) {
        err = st.error_message();
      } else if (res.status() != pluginv2::CheckHealthResponse::OK) {
        err = "health: " + res.message();
      }
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    Series& s = is_resource ? resources : health;
    (is_resource ? rpart : hpart).push_back(static_cast<uint32_t>(us));
    s.calls.fetch_add(1);
    if (!err.empty()) s.Fail(err);
  }
  resources.Merge(rpart);
  health.Merge(hpart);
}

// One load phase: `query_workers` QueryData workers and `mixed_workers` resource/health
// workers for the configured time.
PhaseResult RunPhase(const std::string& name, PluginClient& plugin, const CannedServer& server,
                     const Config& cfg, int64_t mixed_workers, Series& queries, Series& resources,
                     Series& health) {
  PhaseResult r;
  r.name = name;
  r.warmup_s = std::min(30.0, static_cast<double>(cfg.seconds) / 10);
  const auto pc = DataSourceContext(server.url(), R"({"timeInterval":"60s"})", 1);
  const auto req = QueryRequest(pc, {RangeQuery("A", "sum by (job) (up)")});
  Sampler sampler(plugin.pid(), seconds(cfg.sample_s));
  Clock::time_point start = Clock::now();
  Clock::time_point end = start + seconds(cfg.seconds);
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(cfg.query_workers + mixed_workers));
  for (int64_t i = 0; i < cfg.query_workers; ++i) {
    workers.emplace_back([&, end] { QueryWorker(plugin, req, end, cfg.max_calls, queries); });
  }
  for (int64_t i = 0; i < mixed_workers; ++i) {
    workers.emplace_back([&, end, i] {
      MixedWorker(plugin, pc, static_cast<int>(i), end, cfg.max_calls, resources, health);
    });
  }
  for (auto& w : workers) w.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sampler.Stop();
  r.samples = sampler.samples();
  return r;
}

void PrintSeries(const char* label, Series& s, double secs) {
  std::printf("  %-34s %10lld %7lld %9.0f %8.2f %8.2f %8.2f\n", label,
              static_cast<long long>(s.calls.load()), static_cast<long long>(s.failed.load()),
              static_cast<double>(s.calls.load()) / secs, s.Percentile(0.50), s.Percentile(0.99),
              s.Max());
  if (s.failed.load() > 0) std::printf("    first failure: %s\n", s.first_failure.c_str());
}

// Prints the process figures of a phase after warm-up; false when one grows: resident memory
// and descriptors when the mean of the second half of the samples is more than 10% above the
// first half (descriptors: and by more than 4); threads, which the gRPC server adds and
// retires with the calls in flight, when they exceed `thread_bound`.
bool PrintFlatness(const PhaseResult& r, int64_t thread_bound) {
  bool held = true;
  struct Row {
    const char* name;
    int64_t ProcessFigures::*m;
    double abs;  // growth tolerated in absolute terms
  };
  const Row rows[] = {{"RSS KiB", &ProcessFigures::rss_kib, 0},
                      {"threads", &ProcessFigures::threads, 4},
                      {"open fds", &ProcessFigures::fds, 4}};
  std::printf("  %-13s %9s %9s %9s %9s %9s %9s %8s %8s  %s\n", "after warm-up", "first", "min",
              "max", "last", "mean 1st", "mean 2nd", "growth", "spread", "flat");
  for (const Row& row : rows) {
    Flatness f = Flat(r.samples, r.warmup_s, row.m);
    bool ok = row.m == &ProcessFigures::threads
                  ? f.max <= thread_bound
                  : f.growth <= 0.10 || (f.mean2 - f.mean1) <= row.abs;
    held &= ok;
    std::printf("  %-13s %9lld %9lld %9lld %9lld %9.0f %9.0f %7.1f%% %7.1f%%  %s\n", row.name,
                static_cast<long long>(f.first), static_cast<long long>(f.min),
                static_cast<long long>(f.max), static_cast<long long>(f.last), f.mean1, f.mean2,
                100 * f.growth, 100 * f.spread, ok ? "yes" : "NO");
    if (row.m == &ProcessFigures::rss_kib && f.spread > 0.10) {
      std::printf(
          "  note: RSS spread after warm-up %.1f%% > 10%% (growth between the halves "
          "%.1f%%): memory still settling; a longer SOAK_WARMUP_SECONDS tells\n",
          100 * f.spread, 100 * f.growth);
    }
  }
  return held;
}

int Main() {
  Config cfg;
  cfg.seconds = std::max<int64_t>(1, EnvInt("SOAK_SECONDS", 600));
  cfg.warmup = std::max<int64_t>(0, EnvInt("SOAK_WARMUP_SECONDS", 60));
  cfg.query_workers = EnvInt("SOAK_QUERY_CONCURRENCY", 1000);
  cfg.mixed_workers = EnvInt("SOAK_MIXED_CONCURRENCY", 200);
  cfg.sample_s = std::max<int64_t>(1, EnvInt("SOAK_SAMPLE_SECONDS", 2));
  cfg.max_calls = EnvInt("SOAK_MAX_CALLS", 10000000);

  CannedServer server(4);
  auto started = PluginClient::Start();
  if (!started.ok()) {
    std::fprintf(stderr, "soak: cannot start the plugin: %s\n", started.error().Message().c_str());
    return 1;
  }
  PluginClient& plugin = **started;
  ProcessFigures at_start = ReadProcessFigures(plugin.pid());
  std::printf(
      "tarnix-soak: plugin pid %d, %lld s per phase (warm-up %lld s), %lld QueryData "
      "workers, %lld CallResource/CheckHealth workers\n",
      static_cast<int>(plugin.pid()), static_cast<long long>(cfg.seconds),
      static_cast<long long>(cfg.warmup), static_cast<long long>(cfg.query_workers),
      static_cast<long long>(cfg.mixed_workers));
  std::fflush(stdout);
  bool held = true;

  Series q0, unused_r, unused_h;
  if (cfg.warmup > 0) {
    Config warm = cfg;
    warm.seconds = cfg.warmup;
    RunPhase("warm-up", plugin, server, warm, 0, q0, unused_r, unused_h);
  }
  const int64_t conns0 = server.connections(), reqs0 = server.requests();
  Series q1;
  PhaseResult p1 = RunPhase("QueryData", plugin, server, cfg, 0, q1, unused_r, unused_h);
  int64_t conns1 = server.connections() - conns0, reqs1 = server.requests() - reqs0;
  Series q2, r2, h2;
  PhaseResult p2 = RunPhase("mixed", plugin, server, cfg, cfg.mixed_workers, q2, r2, h2);
  int64_t conns2 = server.connections() - conns1 - conns0;
  int64_t reqs2 = server.requests() - reqs1 - reqs0;

  std::printf("\nLoad (calls through the shipped plugin; latency at the host side)\n");
  std::printf("  %-34s %10s %7s %9s %8s %8s %8s\n", "phase / call", "calls", "failed", "calls/s",
              "p50 ms", "p99 ms", "max ms");
  char label[128];
  if (cfg.warmup > 0) {
    std::snprintf(label, sizeof(label), "0. warm-up QueryData x%lld",
                  static_cast<long long>(cfg.query_workers));
    PrintSeries(label, q0, static_cast<double>(cfg.warmup));
  }
  std::snprintf(label, sizeof(label), "1. QueryData x%lld",
                static_cast<long long>(cfg.query_workers));
  PrintSeries(label, q1, p1.seconds);
  std::snprintf(label, sizeof(label), "2. QueryData x%lld (mixed)",
                static_cast<long long>(cfg.query_workers));
  PrintSeries(label, q2, p2.seconds);
  PrintSeries("2. CallResource (mixed)", r2, p2.seconds);
  PrintSeries("2. CheckHealth (mixed)", h2, p2.seconds);
  held &= q0.failed.load() == 0 && q1.failed.load() == 0 && q2.failed.load() == 0 &&
          r2.failed.load() == 0 && h2.failed.load() == 0 && q1.calls.load() > 0 &&
          q2.calls.load() > 0;
  std::printf(
      "  upstream: phase 1 %lld requests on %lld connections, phase 2 %lld requests on "
      "%lld connections\n",
      static_cast<long long>(reqs1), static_cast<long long>(conns1), static_cast<long long>(reqs2),
      static_cast<long long>(conns2));
  std::printf(
      "\nPlugin process, phase 1 (at start, before the warm-up: RSS %lld KiB, %lld threads, %lld "
      "fds)\n",
      static_cast<long long>(at_start.rss_kib), static_cast<long long>(at_start.threads),
      static_cast<long long>(at_start.fds));
  // Each call in flight may hold one server thread; a leak would pass the bound in time.
  const int64_t bound1 = at_start.threads + cfg.query_workers + 64;
  const int64_t bound2 = bound1 + cfg.mixed_workers;
  std::printf(
      "  (threads: flat when at most %lld, the idle count plus the calls in flight plus 64)\n",
      static_cast<long long>(bound1));
  held &= PrintFlatness(p1, bound1);
  std::printf("Plugin process, phase 2 (threads: at most %lld)\n", static_cast<long long>(bound2));
  held &= PrintFlatness(p2, bound2);
  // Once the load is gone, the threads of the calls are retired.
  std::this_thread::sleep_for(seconds(5));
  ProcessFigures idle = ReadProcessFigures(plugin.pid());
  bool retired = idle.threads <= at_start.threads + 16;
  held &= retired;
  std::printf("Idle 5 s after the load: RSS %lld KiB, %lld threads (%s), %lld fds\n",
              static_cast<long long>(idle.rss_kib), static_cast<long long>(idle.threads),
              retired ? "retired" : "NOT RETIRED", static_cast<long long>(idle.fds));
  std::fflush(stdout);

  if (std::getenv("SOAK_SKIP_FAULTS") == nullptr) {
    ProcessFigures before = ReadProcessFigures(plugin.pid());
    std::vector<FaultOutcome> outcomes = RunFaultCases(plugin, server.url());
    std::printf("\nFaults (data source time-out 2 s; each through the shipped plugin)\n%s",
                FaultTable(outcomes).c_str());
    for (const FaultOutcome& o : outcomes) held &= o.held;
    ProcessFigures after = ReadProcessFigures(plugin.pid());
    std::printf(
        "  plugin before/after the faults: RSS %lld/%lld KiB, threads %lld/%lld, fds "
        "%lld/%lld (each fault is a new data source instance)\n",
        static_cast<long long>(before.rss_kib), static_cast<long long>(after.rss_kib),
        static_cast<long long>(before.threads), static_cast<long long>(after.threads),
        static_cast<long long>(before.fds), static_cast<long long>(after.fds));
  }
  bool alive = plugin.Alive();
  held &= alive;
  base::Error err = plugin.process().Shutdown(seconds(10));
  std::printf("\nplugin %s; shutdown: %s\n", alive ? "serving to the end" : "ENDED EARLY",
              err.ok() ? "status 0" : err.Message().c_str());
  held &= err.ok();
  server.Stop();
  std::printf("soak: %s\n", held ? "everything held" : "SOMETHING DID NOT HOLD");
  return held ? 0 : 1;
}

}  // namespace
}  // namespace tarnix::testing

int main() { return tarnix::testing::Main(); }
