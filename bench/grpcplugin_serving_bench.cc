// QueryData through the whole serving stack (gRPC interceptors, adapter, handler chain,
// instance management, a handler answering one small frame, Arrow encoding) against a bare
// gRPC unary call of the same service in the same run: 64 concurrent clients each, over one
// connection and over eight. Then the adapter's QueryData without gRPC, with and without the
// handler middlewares, on 1 to 8 threads. Last, what 1,000 idle in-flight calls cost the
// process (their cancellation watching) against the same server without calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "data/arrow.h"
#include "grpcplugin/serving_fixture.h"  // tests/grpcplugin

namespace {

using namespace tarnix;

constexpr int kClients = 64;
constexpr int kCallsPerClient = 100;
constexpr int kRounds = 7;

// The reference: the same service answering a prepared reply (the frame the chain's handler
// returns, already Arrow-encoded), optionally behind the serving layer's gRPC interceptors.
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
  std::string address;
  std::string dir;
  explicit Bare(bool with_interceptors) {
    char tmpl[] = "/tmp/tarnix-bare-XXXXXX";
    dir = ::mkdtemp(tmpl);
    address = "unix:" + dir + "/bare.sock";
    grpc::ServerBuilder b;
    b.RegisterService(&service);
    if (with_interceptors) grpcplugin::DefaultGRPCMiddlewares(grpcplugin::ServeOpts{}, b);
    b.AddListeningPort(address, grpc::InsecureServerCredentials());
    server = b.BuildAndStart();
  }
  ~Bare() {
    server->Shutdown();
    std::filesystem::remove_all(dir);
  }
};

struct Outcome {
  double calls_per_second = 0;
  double p50_us = 0, p99_us = 0;
  // Process CPU time (clients and server together) per call.
  double cpu_us_per_call = 0;
};

double ProcessCpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

pluginv2::QueryDataRequest BenchRequest() {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = testing_support::TestPluginContext();
  testing_support::AddQuery(req, "A", "{}");
  return req;
}

// kClients threads, each making kCallsPerClient calls in a row, spread over `channels`
// connections (one connection is what the host opens; more show whether the server side scales).
Outcome Drive(const std::string& address, int channels) {
  std::vector<std::shared_ptr<grpc::Channel>> conns;
  for (int i = 0; i < channels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    conns.push_back(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  }
  pluginv2::QueryDataRequest req = BenchRequest();
  std::vector<std::vector<double>> lat(kClients);
  auto start = std::chrono::steady_clock::now();
  double cpu_start = ProcessCpuSeconds();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto stub = pluginv2::Data::NewStub(conns[c % channels]);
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
  double cpu_seconds = ProcessCpuSeconds() - cpu_start;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Outcome o;
  o.calls_per_second = static_cast<double>(all.size()) / seconds;
  o.p50_us = all[all.size() / 2];
  o.p99_us = all[all.size() * 99 / 100];
  o.cpu_us_per_call = cpu_seconds * 1e6 / static_cast<double>(all.size());
  return o;
}

double Median(std::vector<Outcome> v, double Outcome::*f) {
  std::sort(v.begin(), v.end(), [f](const Outcome& a, const Outcome& b) { return a.*f < b.*f; });
  return v[v.size() / 2].*f;
}

// The chain's log lines go to /dev/null (written, as they would be) while a benchmark runs.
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

// Rounds of: bare call, bare call behind the gRPC interceptors, full chain (interleaved, so
// that the machine's load affects all three alike). Medians over the rounds.
void BM_QueryData64Clients(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  NullLog null_log;
  testing_support::InProcessServer chain(false);
  Bare bare(false);
  Bare intercepted(true);
  Drive(chain.address(), channels);  // warm-up: builds the instance
  Drive(bare.address, channels);
  Drive(intercepted.address, channels);
  std::vector<Outcome> chain_runs, bare_runs, intercepted_runs;
  for (auto _ : state) {
    bare_runs.push_back(Drive(bare.address, channels));
    intercepted_runs.push_back(Drive(intercepted.address, channels));
    chain_runs.push_back(Drive(chain.address(), channels));
  }
  auto& c = state.counters;
  c["chain_calls_per_s"] = Median(chain_runs, &Outcome::calls_per_second);
  c["bare_calls_per_s"] = Median(bare_runs, &Outcome::calls_per_second);
  c["chain_p50_us"] = Median(chain_runs, &Outcome::p50_us);
  c["chain_p99_us"] = Median(chain_runs, &Outcome::p99_us);
  c["bare_p50_us"] = Median(bare_runs, &Outcome::p50_us);
  c["bare_p99_us"] = Median(bare_runs, &Outcome::p99_us);
  c["chain_cpu_us_per_call"] = Median(chain_runs, &Outcome::cpu_us_per_call);
  c["bare_cpu_us_per_call"] = Median(bare_runs, &Outcome::cpu_us_per_call);
  c["intercepted_cpu_us_per_call"] = Median(intercepted_runs, &Outcome::cpu_us_per_call);
  // How much the chain adds to a bare call: throughput and median latency ratios, and the
  // ratio of the bare call behind the interceptors alone.
  c["throughput_ratio"] = c["chain_calls_per_s"].value / c["bare_calls_per_s"].value;
  c["p50_ratio"] = c["chain_p50_us"].value / c["bare_p50_us"].value;
  c["intercepted_throughput_ratio"] =
      Median(intercepted_runs, &Outcome::calls_per_second) / c["bare_calls_per_s"].value;
}
BENCHMARK(BM_QueryData64Clients)
    ->ArgName("channels")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(kRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same call without gRPC: the data adapter's QueryData on a request message, with the
// default middlewares (chain) and with none (reference: conversion, instance lookup, the
// handler and the Arrow encoding only). The difference is what the middlewares cost.
std::shared_ptr<backend::DataSDKAdapter> Adapter(bool with_middlewares) {
  grpcplugin::ServeOpts opts;
  auto manager = std::make_shared<grpcplugin::Manager>(
      backend::instancemgmt::NewInstanceManager(testing_support::TestFactory()));
  opts.query_data_handler = manager;
  if (with_middlewares) opts.handler_middlewares = backend::DefaultHandlerMiddlewares();
  return grpcplugin::GRPCServeOpts(opts)->data;
}

void RunAdapter(benchmark::State& state, bool with_middlewares) {
  static const auto chain = Adapter(true);
  static const auto plain = Adapter(false);
  static NullLog* const null_log = new NullLog();
  (void)null_log;
  const auto& adapter = with_middlewares ? chain : plain;
  pluginv2::QueryDataRequest req = BenchRequest();
  for (auto _ : state) {
    pluginv2::QueryDataResponse reply;
    if (!adapter->QueryData(base::Context(), req, &reply).ok()) std::abort();
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_AdapterWithMiddlewares(benchmark::State& state) { RunAdapter(state, true); }
void BM_AdapterWithoutMiddlewares(benchmark::State& state) { RunAdapter(state, false); }
BENCHMARK(BM_AdapterWithoutMiddlewares)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_AdapterWithMiddlewares)->ThreadRange(1, 8)->UseRealTime();

// A QueryData handler that holds every call until released.
class HoldingHandler final : public backend::QueryDataHandler {
 public:
  base::Result<backend::QueryDataResponse> QueryData(const base::Context&,
                                                     const backend::QueryDataRequest&) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return backend::QueryDataResponse();
  }
  void WaitHeld(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;           // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
};

double ProcessCPUSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads named `name` (from /proc/self/task).
double ThreadCPUSeconds(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(f);
    }
    total += ticks / ::sysconf(_SC_CLK_TCK);
  }
  return total;
}

// Process CPU over `window` of wall time, in percent of one core.
double CPUPercentOver(std::chrono::milliseconds window) {
  double cpu0 = ProcessCPUSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100 * (ProcessCPUSeconds() - cpu0) / wall;
}

void BM_IdleInFlightCalls(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto handler = std::make_shared<HoldingHandler>();
    backend::DataSDKAdapter adapter(handler, nullptr);
    char tmpl[] = "/tmp/tarnix-idle-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string address = "unix:" + dir + "/idle.sock";
    grpc::ServerBuilder b;
    b.RegisterService(&adapter);
    b.AddListeningPort(address, grpc::InsecureServerCredentials());
    std::unique_ptr<grpc::Server> server = b.BuildAndStart();
    auto stub =
        pluginv2::Data::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    // Reference: the server and channel without calls.
    double reference = CPUPercentOver(std::chrono::seconds(1));

    grpc::CompletionQueue cq;
    struct Call {
      grpc::ClientContext ctx;
      pluginv2::QueryDataResponse reply;
      grpc::Status status;
      std::unique_ptr<grpc::ClientAsyncResponseReader<pluginv2::QueryDataResponse>> rpc;
    };
    std::vector<std::unique_ptr<Call>> inflight;
    pluginv2::QueryDataRequest req;
    for (int i = 0; i < calls; ++i) {
      auto c = std::make_unique<Call>();
      c->rpc = stub->AsyncQueryData(&c->ctx, req, &cq);
      c->rpc->Finish(&c->reply, &c->status, c.get());
      inflight.push_back(std::move(c));
    }
    handler->WaitHeld(calls);
    double watcher0 = ThreadCPUSeconds("tarnix-cancel");
    auto w0 = std::chrono::steady_clock::now();
    double idle = CPUPercentOver(std::chrono::seconds(2));
    double watcher = 100 * (ThreadCPUSeconds("tarnix-cancel") - watcher0) /
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();

    handler->Release();
    for (int i = 0; i < calls; ++i) {
      void* tag;
      bool ok;
      cq.Next(&tag, &ok);
    }
    server->Shutdown();
    cq.Shutdown();
    ::rmdir(dir.c_str());
    state.counters["idle_cpu_pct_of_core"] = idle;
    state.counters["reference_cpu_pct_of_core"] = reference;
    state.counters["added_cpu_pct_of_core"] = idle - reference;
    state.counters["watcher_cpu_pct_of_core"] = watcher;
  }
}
BENCHMARK(BM_IdleInFlightCalls)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
