// Outgoing HTTP client benchmarks against the loopback test server, each measured against a
// bare libcurl easy handle in the same iteration:
//   BM_Throughput: a 100 MB body read through the full default chain vs. bare libcurl
//     (counter ratio = chain rate / bare rate), with the peak RSS growth while streaming.
//   BM_KeepAliveLatency: 10,000 small GETs over keep-alive through the full chain vs. bare
//     libcurl reusing one handle (ratio = chain request rate / bare rate), alternating in
//     batches of 100, with the client thread's CPU per request and the number of connections
//     the chain opened.
//   BM_ChainOverhead: the client and the default chain over a transport answering from memory.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "httpclient/default_middlewares.h"
#include "httpclient/provider.h"
#include "httpclient/test_server.h"

namespace {

using tarnix::httpclient::ClientSharedPtr;
using tarnix::httpclient::Options;
using tarnix::testing::Reply;
using tarnix::testing::ServerRequest;
using tarnix::testing::TestServer;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBigBody = 100LL * 1024 * 1024;
constexpr int kSmallRequests = 10000;

TestServer& Server() {
  static TestServer* server = new TestServer([](const ServerRequest& r) {
    Reply rep;
    if (r.path == "/big") {
      rep.generated_size = kBigBody;
      rep.chunk_size = 256 * 1024;
    } else {
      rep.body = "{\"status\":\"success\"}";
    }
    return rep;
  });
  return *server;
}

ClientSharedPtr ChainClient() {
  Options opts;
  opts.labels = {
      {"datasource_type", "prometheus"}, {"datasource_uid", "bench"}, {"datasource_name", "bench"}};
  auto c = tarnix::httpclient::New(opts);
  if (!c.ok()) std::abort();
  return *c;
}

struct Sink {
  char buf[64 * 1024];
  int64_t total = 0;
};

size_t BareWrite(char* data, size_t size, size_t n, void* ud) {
  auto* sink = static_cast<Sink*>(ud);
  size_t len = size * n;
  // Hand the bytes to a consumer buffer, as a reader of the chain gets them.
  for (size_t off = 0; off < len; off += sizeof sink->buf) {
    size_t k = std::min(sizeof sink->buf, len - off);
    std::memcpy(sink->buf, data + off, k);
    benchmark::DoNotOptimize(sink->buf[0]);
  }
  sink->total += static_cast<int64_t>(len);
  return len;
}

long KiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

void BM_Throughput(benchmark::State& state) {
  TestServer& server = Server();
  std::string url = server.url() + "/big";
  CURL* bare = curl_easy_init();
  // The same receive buffer as the transport uses.
  curl_easy_setopt(bare, CURLOPT_BUFFERSIZE, 64L * 1024);
  ClientSharedPtr chain = ChainClient();
  Sink sink;
  double max_rss_growth_mb = 0;
  for (auto _ : state) {
    // Bare libcurl.
    sink.total = 0;
    curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
    curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, &BareWrite);
    curl_easy_setopt(bare, CURLOPT_WRITEDATA, &sink);
    auto t0 = Clock::now();
    if (curl_easy_perform(bare) != CURLE_OK || sink.total != kBigBody) {
      state.SkipWithError("bare transfer failed");
      break;
    }
    double bare_s = std::chrono::duration<double>(Clock::now() - t0).count();

    // The full chain, with the peak RSS growth over the start of the transfer.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long base_kib = KiB("VmRSS:");
    auto t1 = Clock::now();
    auto resp = chain->Get(tarnix::base::Context(), url);
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    int64_t total = 0;
    for (;;) {
      auto r = (*resp)->body->Read(sink.buf, sizeof sink.buf);
      total += static_cast<int64_t>(r.n);
      if (!r.err.ok()) break;
    }
    (*resp)->body->Close();
    double chain_s = std::chrono::duration<double>(Clock::now() - t1).count();
    long peak_kib = KiB("VmHWM:");
    if (total != kBigBody) {
      state.SkipWithError("chain transfer short");
      break;
    }
    max_rss_growth_mb = std::max(max_rss_growth_mb, (peak_kib - base_kib) / 1024.0);
    state.counters["bare_MBps"] = kBigBody / bare_s / 1e6;
    state.counters["chain_MBps"] = kBigBody / chain_s / 1e6;
    state.counters["ratio"] = bare_s / chain_s;
  }
  state.counters["rss_growth_MB"] = max_rss_growth_mb;
  curl_easy_cleanup(bare);
}
BENCHMARK(BM_Throughput)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Bare and chain requests alternate in batches so that load changes on the machine affect
// both alike.
void BM_KeepAliveLatency(benchmark::State& state) {
  TestServer& server = Server();
  std::string url = server.url() + "/small";
  CURL* bare = curl_easy_init();
  Sink sink;
  curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
  curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, &BareWrite);
  curl_easy_setopt(bare, CURLOPT_WRITEDATA, &sink);
  constexpr int kBatch = 100;
  for (auto _ : state) {
    ClientSharedPtr chain = ChainClient();
    int64_t chain_conns = 0;
    double bare_s = 0, chain_s = 0, bare_cpu = 0, chain_cpu = 0;
    char buf[4096];
    for (int done = 0; done < kSmallRequests; done += kBatch) {
      double c0 = ThreadCpuSeconds();
      auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        if (curl_easy_perform(bare) != CURLE_OK) {
          state.SkipWithError("bare request failed");
          return;
        }
      }
      bare_s += std::chrono::duration<double>(Clock::now() - t0).count();
      double c1 = ThreadCpuSeconds();
      bare_cpu += c1 - c0;
      int64_t conns_mid = server.connections();
      auto t1 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto resp = chain->Get(tarnix::base::Context(), url);
        if (!resp.ok()) {
          state.SkipWithError(resp.error().Message().c_str());
          return;
        }
        for (;;) {
          auto r = (*resp)->body->Read(buf, sizeof buf);
          if (!r.err.ok()) break;
        }
        (*resp)->body->Close();
      }
      chain_s += std::chrono::duration<double>(Clock::now() - t1).count();
      chain_cpu += ThreadCpuSeconds() - c1;
      chain_conns += server.connections() - conns_mid;
    }
    state.counters["bare_req_per_s"] = kSmallRequests / bare_s;
    state.counters["chain_req_per_s"] = kSmallRequests / chain_s;
    state.counters["ratio"] = bare_s / chain_s;
    state.counters["bare_cpu_us_per_req"] = bare_cpu / kSmallRequests * 1e6;
    state.counters["chain_cpu_us_per_req"] = chain_cpu / kSmallRequests * 1e6;
    state.counters["connections_opened"] = static_cast<double>(chain_conns);
    state.counters["transport_connections"] =
        static_cast<double>(chain->base_transport()->ConnectionsOpened());
  }
  curl_easy_cleanup(bare);
}
BENCHMARK(BM_KeepAliveLatency)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The cost of the default chain and the client alone: requests over a transport that answers
// from memory.
void BM_ChainOverhead(benchmark::State& state) {
  Options opts;
  opts.labels = {{"datasource_type", "prometheus"}, {"datasource_uid", "bench"}};
  opts.configure_transport = nullptr;
  auto fake = tarnix::httpclient::MakeRoundTripper(
      [](tarnix::httpclient::Request&) -> tarnix::base::Result<tarnix::httpclient::ResponsePtr> {
        auto resp = std::make_unique<tarnix::httpclient::Response>();
        resp->status_code = 200;
        resp->status = "200 OK";
        resp->header.Set("Content-Type", "application/json");
        resp->body = tarnix::httpclient::StringBody("{}");
        return resp;
      });
  auto defaults = tarnix::httpclient::DefaultMiddlewares();
  opts.middlewares = defaults;
  auto rt = tarnix::httpclient::RoundTripperFromMiddlewares(defaults, fake, opts);
  tarnix::httpclient::Client client(*rt, std::chrono::seconds(30));
  char buf[256];
  for (auto _ : state) {
    auto resp = client.Get(tarnix::base::Context(), "http://127.0.0.1:9090/api/v1/query?query=up");
    for (;;) {
      auto r = (*resp)->body->Read(buf, sizeof buf);
      if (!r.err.ok()) break;
    }
    (*resp)->body->Close();
  }
}
BENCHMARK(BM_ChainOverhead);

}  // namespace

BENCHMARK_MAIN();
