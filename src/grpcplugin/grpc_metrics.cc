/*
 * Measures each server RPC through gRPC's interception hooks and records it in the default metrics
 * registry. The factory creates one interceptor per call, which finds its method's counters in a
 * process-wide cache and updates them as the call passes its hook points. The cache and the metric
 * families are built on first use and never destroyed, so the references interceptors hold stay
 * valid. Only the completion counter is looked up per call, because its status code label is
 * unknown until the end.
 */
#include "grpcplugin/grpc_metrics.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "config/error_source.h"
#include "metrics/registry.h"

namespace tarnix::grpcplugin {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

const char* TypeName(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY:
      return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING:
      return "bidi_stream";
  }
  return "unary";
}

// The label children of one method, looked up once.
struct MethodSeries {
  std::string type, service, method;
  std::shared_ptr<metrics::Counter> started;
  std::shared_ptr<metrics::Counter> msg_received;
  std::shared_ptr<metrics::Counter> msg_sent;
  std::shared_ptr<metrics::Histogram> handling_seconds;
};

class SeriesCache {
 public:
  const MethodSeries& For(const std::string& full_method, ServerRpcInfo::Type type) {
    // The type is part of the key, so one method name seen with two types gets two entries. The
    // newline keeps the two parts apart.
    std::string key = full_method + "\n" + TypeName(type);
    {
      std::shared_lock<std::shared_mutex> read(mu_);
      auto it = series_.find(key);
      // The reference outlives the lock because entries are never erased and each is held by
      // pointer, so a rehash does not move it.
      if (it != series_.end()) return *it->second;
    }
    auto s = std::make_unique<MethodSeries>();
    s->type = TypeName(type);
    std::string_view name(full_method);
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // "/plugin.GRPCBroker/StartStream" gives the service "plugin.GRPCBroker" and the method
    // "StartStream". A name without a slash becomes the service, with the method "unknown".
    size_t slash = name.find('/');
    s->service = std::string(slash == std::string_view::npos ? name : name.substr(0, slash));
    s->method = slash == std::string_view::npos ? "unknown" : std::string(name.substr(slash + 1));
    const GRPCServerMetrics& m = DefaultGRPCServerMetrics();
    s->started = m.started->WithLabelValues(s->type, s->service, s->method);
    s->msg_received = m.msg_received->WithLabelValues(s->type, s->service, s->method);
    s->msg_sent = m.msg_sent->WithLabelValues(s->type, s->service, s->method);
    s->handling_seconds = m.handling_seconds->WithLabelValues(s->type, s->service, s->method);
    std::unique_lock<std::shared_mutex> write(mu_);
    // The entry is built without holding the lock, so two threads may both miss and build one.
    // emplace keeps whichever came first and drops the other, and both callers get the stored
    // entry.
    auto [it, inserted] = series_.emplace(key, std::move(s));
    return *it->second;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<MethodSeries>> series_;  // Guarded by mu_.
};

SeriesCache& Cache() {
  // Allocated once and deliberately left undestroyed, so calls still running during process exit
  // can use it.
  static SeriesCache* const kCache = new SeriesCache();
  return *kCache;
}

class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  // The null check matters because constructing a std::string from a null pointer is undefined.
  explicit MetricsInterceptor(ServerRpcInfo* info)
      : series_(Cache().For(info->method() ? info->method() : "", info->type())) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // One batch can carry several hook points, such as a message and the status together, so these
    // are independent tests and not an else chain.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      start_ = std::chrono::steady_clock::now();
      series_.started->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      series_.msg_received->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      series_.msg_sent->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      // Read before Proceed, while the status is still held by the batch.
      grpc::Status status = methods->GetSendStatus();
      DefaultGRPCServerMetrics()
          .handled
          ->WithLabelValues(series_.type, series_.service, series_.method,
                            config::GRPCCodeName(static_cast<int>(status.error_code())))
          ->Inc();
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      series_.handling_seconds->Observe(elapsed.count());
    }
    // Hands the batch on; without this call the RPC would stall at this hook.
    methods->Proceed();
  }

 private:
  const MethodSeries& series_;
  // Set at construction so the elapsed time is defined even if the status is sent before initial
  // metadata was seen; the metadata hook then restarts the clock.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class MetricsInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // gRPC takes ownership of the interceptor and deletes it with the call.
    return new MetricsInterceptor(info);
  }
};

}  // namespace

const GRPCServerMetrics& DefaultGRPCServerMetrics() {
  // Initialisation of a function-local static runs once even under concurrent first calls, so each
  // family is set up here a single time.
  static const GRPCServerMetrics* const kMetrics = [] {
    auto* m = new GRPCServerMetrics();
    // Label values are passed by position, so this order must match the WithLabelValues calls:
    // type, service, method, and then the code for the completion counter.
    std::vector<std::string> labels{"grpc_type", "grpc_service", "grpc_method"};
    auto counter = [&](const char* name, const char* help, std::vector<std::string> l) {
      metrics::Opts o;
      o.name = name;
      o.help = help;
      return metrics::DefaultRegisterer().GetOrRegister(metrics::NewCounterVec(o, std::move(l)));
    };
    m->started =
        counter("grpc_server_started_total", "Total number of RPCs started on the server.", labels);
    std::vector<std::string> with_code = labels;
    with_code.push_back("grpc_code");
    m->handled =
        counter("grpc_server_handled_total",
                "Total number of RPCs completed on the server, regardless of success or failure.",
                with_code);
    m->msg_received =
        counter("grpc_server_msg_received_total",
                "Total number of RPC stream messages received on the server.", labels);
    m->msg_sent = counter("grpc_server_msg_sent_total",
                          "Total number of gRPC stream messages sent by the server.", labels);
    metrics::HistogramOpts h;
    h.name = "grpc_server_handling_seconds";
    h.help =
        "Histogram of response latency (seconds) of gRPC that had been application-level "
        "handled by the server.";
    // Upper bounds in seconds, in ascending order. A call of 0.03 s first fits the 0.05 bucket;
    // one longer than 10 s exceeds every bound listed.
    h.buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    m->handling_seconds =
        metrics::DefaultRegisterer().GetOrRegister(metrics::NewHistogramVec(h, labels));
    return m;
  }();
  return *kMetrics;
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerMetricsInterceptorFactory() {
  return std::make_unique<MetricsInterceptorFactory>();
}

}  // namespace tarnix::grpcplugin
