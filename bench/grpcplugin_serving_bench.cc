// QueryData through the whole serving stack (gRPC interceptors, adapter, handler chain,
// instance management, a handler answering one small frame, Arrow encoding) against a bare
// gRPC unary call of the same service in the same run: 64 concurrent clients each.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "data/arrow.h"
#include "grpcplugin/serving_fixture.h"  // tests/grpcplugin

namespace {

using namespace tarnix;

constexpr int kClients = 64;
constexpr int kCallsPerClient = 100;

// The reference: the same service answering a prepared reply.
class BareData final : public pluginv2::Data::Service {
 public:
  BareData() {
    auto frame =
        data::NewFrame("result", data::NewField("instance", std::nullopt, std::vector<int64_t>{1}));
    auto& dr = (*reply_.mutable_responses())["A"];
    dr.add_frames(*data::MarshalArrow(*frame));
    dr.set_status(200);
  }
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest*,
                         pluginv2::QueryDataResponse* reply) override {
    *reply = reply_;
    return grpc::Status::OK;
  }

 private:
  pluginv2::QueryDataResponse reply_;
};

struct Bare {
  BareData service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::string dir;
  Bare() {
    char tmpl[] = "/tmp/tarnix-bare-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string address = "unix:" + dir + "/bare.sock";
    grpc::ServerBuilder b;
    b.RegisterService(&service);
    b.AddListeningPort(address, grpc::InsecureServerCredentials());
    server = b.BuildAndStart();
    channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }
  ~Bare() {
    server->Shutdown();
    std::filesystem::remove_all(dir);
  }
};

struct Outcome {
  double calls_per_second = 0;
  double p50_us = 0, p99_us = 0, mean_us = 0;
};

Outcome Drive(const std::shared_ptr<grpc::Channel>& channel) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = testing_support::TestPluginContext();
  testing_support::AddQuery(req, "A", "{}");
  std::vector<std::vector<double>> lat(kClients);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto stub = pluginv2::Data::NewStub(channel);
      lat[c].reserve(kCallsPerClient);
      for (int i = 0; i < kCallsPerClient; ++i) {
        grpc::ClientContext ctx;
        pluginv2::QueryDataResponse resp;
        auto t0 = std::chrono::steady_clock::now();
        grpc::Status st = stub->QueryData(&ctx, req, &resp);
        auto t1 = std::chrono::steady_clock::now();
        if (!st.ok()) std::abort();
        lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Outcome o;
  o.calls_per_second = all.size() / seconds;
  o.p50_us = all[all.size() / 2];
  o.p99_us = all[all.size() * 99 / 100];
  o.mean_us = std::accumulate(all.begin(), all.end(), 0.0) / all.size();
  return o;
}

void BM_QueryData64Clients(benchmark::State& state) {
  // The chain's two log lines per call go to /dev/null (written, as they would be).
  int null_fd = ::open("/dev/null", O_WRONLY);
  int previous = log::SetOutputFd(null_fd);
  {
    testing_support::InProcessServer chain(false);
    Bare bare;
    Drive(chain.channel());  // warm-up: builds the instance
    Drive(bare.channel);
    std::vector<Outcome> chain_runs, bare_runs;
    for (auto _ : state) {
      bare_runs.push_back(Drive(bare.channel));
      chain_runs.push_back(Drive(chain.channel()));
    }
    auto median = [](std::vector<Outcome> v, double Outcome::*f) {
      std::sort(v.begin(), v.end(),
                [f](const Outcome& a, const Outcome& b) { return a.*f < b.*f; });
      return v[v.size() / 2].*f;
    };
    state.counters["chain_calls_per_s"] = median(chain_runs, &Outcome::calls_per_second);
    state.counters["bare_calls_per_s"] = median(bare_runs, &Outcome::calls_per_second);
    state.counters["chain_p50_us"] = median(chain_runs, &Outcome::p50_us);
    state.counters["chain_p99_us"] = median(chain_runs, &Outcome::p99_us);
    state.counters["bare_p50_us"] = median(bare_runs, &Outcome::p50_us);
    state.counters["bare_p99_us"] = median(bare_runs, &Outcome::p99_us);
    // How much the chain adds to a bare call: throughput and median latency ratios.
    state.counters["throughput_ratio"] =
        state.counters["chain_calls_per_s"].value / state.counters["bare_calls_per_s"].value;
    state.counters["p50_ratio"] =
        state.counters["chain_p50_us"].value / state.counters["bare_p50_us"].value;
  }
  log::SetOutputFd(previous);
  ::close(null_fd);
}
BENCHMARK(BM_QueryData64Clients)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
