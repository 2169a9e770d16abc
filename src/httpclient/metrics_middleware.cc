// The "datasource_metrics" middleware: counts, times and sizes outgoing requests.
#include <chrono>
#include <mutex>

#include "httpclient/default_middlewares.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace tarnix::httpclient {

namespace {

struct OutgoingMetrics {
  std::shared_ptr<metrics::CounterVec> request_total;
  std::shared_ptr<metrics::HistogramVec> request_duration;
  std::shared_ptr<metrics::HistogramVec> response_size_bytes;
  std::shared_ptr<metrics::GaugeVec> response_size;
  std::shared_ptr<metrics::GaugeVec> in_flight;
};

const OutgoingMetrics& Metrics() {
  static const OutgoingMetrics m = [] {
    const std::vector<std::string> full = {"datasource_type", "code", "method",
                                           "secure_socks_ds_proxy_enabled", "endpoint"};
    const std::vector<std::string> short_labels = {"datasource_type",
                                                   "secure_socks_ds_proxy_enabled", "endpoint"};
    auto& reg = metrics::DefaultRegisterer();
    OutgoingMetrics out;
    metrics::Opts total;
    total.ns = "plugins";
    total.name = "datasource_request_total";
    total.help = "A counter for outgoing requests for an external data source";
    out.request_total = reg.GetOrRegister(metrics::NewCounterVec(total, full));

    metrics::HistogramOpts duration;
    duration.ns = "plugins";
    duration.name = "datasource_request_duration_seconds";
    duration.help =
        "histogram of durations of outgoing external data source requests sent from Orvella";
    duration.buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100};
    out.request_duration = reg.GetOrRegister(metrics::NewHistogramVec(duration, full));

    metrics::HistogramOpts size_bytes;
    size_bytes.ns = "plugins";
    size_bytes.name = "datasource_response_size_bytes";
    size_bytes.help = "histogram of external data source response sizes returned to Orvella";
    size_bytes.buckets = metrics::ExponentialBuckets(128, 2, 27);
    size_bytes.native_histogram_bucket_factor = 1.1;
    size_bytes.native_histogram_max_bucket_number = 100;
    size_bytes.native_histogram_min_reset_duration = std::chrono::hours(1);
    out.response_size_bytes = reg.GetOrRegister(metrics::NewHistogramVec(size_bytes, short_labels));

    metrics::Opts size;
    size.ns = "plugins";
    size.name = "datasource_response_size";
    size.help = "gauge of data source response sizes returned to Orvella in bytes";
    out.response_size = reg.GetOrRegister(metrics::NewGaugeVec(size, short_labels));

    metrics::Opts in_flight;
    in_flight.ns = "plugins";
    in_flight.name = "datasource_request_in_flight";
    in_flight.help =
        "A gauge of outgoing external data source requests currently being sent by Orvella";
    out.in_flight = reg.GetOrRegister(metrics::NewGaugeVec(in_flight, short_labels));
    return out;
  }();
  return m;
}

// The metrics exist from process start, whether or not a client is ever made.
const bool kRegistered = (Metrics(), true);

std::mutex& EndpointMu() {
  static std::mutex mu;
  return mu;
}
EndpointFromContextFunc& EndpointFunc() {
  static EndpointFromContextFunc fn;
  return fn;
}

std::string EndpointOf(const base::Context& ctx) {
  EndpointFromContextFunc fn;
  {
    std::lock_guard<std::mutex> lock(EndpointMu());
    fn = EndpointFunc();
  }
  return fn ? fn(ctx) : std::string();
}

std::string LowerMethod(const std::string& m) {
  std::string out = m;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

RoundTripperPtr ExecuteMiddleware(RoundTripperPtr next, std::string ds_type, std::string proxy) {
  (void)kRegistered;
  return MakeRoundTripper([next, ds_type, proxy](Request& req) -> Result<ResponsePtr> {
    const OutgoingMetrics& m = Metrics();
    std::string endpoint = EndpointOf(req.context);
    auto in_flight = m.in_flight->WithLabelValues(ds_type, proxy, endpoint);
    auto start = std::chrono::steady_clock::now();
    in_flight->Inc();
    Result<ResponsePtr> result = next->RoundTrip(req);
    in_flight->Dec();
    if (!result.ok()) return result;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ResponsePtr& resp = *result;
    std::string code = std::to_string(resp ? resp->status_code : 0);
    std::string method = LowerMethod(req.method);
    m.request_total->WithLabelValues(ds_type, code, method, proxy, endpoint)->Inc();
    m.request_duration->WithLabelValues(ds_type, code, method, proxy, endpoint)->Observe(seconds);
    if (resp && resp->status_code != 101 && resp->body) {
      auto size_bytes = m.response_size_bytes->WithLabelValues(ds_type, proxy, endpoint);
      auto size = m.response_size->WithLabelValues(ds_type, proxy, endpoint);
      resp->body = CountBytesReader(std::move(resp->body), [size_bytes, size](int64_t n) {
        size_bytes->Observe(static_cast<double>(n));
        size->Set(static_cast<double>(n));
      });
    }
    return result;
  });
}

}  // namespace

void SetEndpointFromContextFunc(EndpointFromContextFunc fn) {
  std::lock_guard<std::mutex> lock(EndpointMu());
  EndpointFunc() = std::move(fn);
}

MiddlewarePtr DataSourceMetricsMiddleware() {
  return NamedMiddlewareFunc(
      std::string(kDataSourceMetricsMiddlewareName),
      [](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
        auto it = opts.labels.find("datasource_type");
        if (it == opts.labels.end()) return next;
        auto cleaned = SanitizeLabelName(it->second);
        if (!cleaned.ok()) {
          log::DefaultLogger()->Error("failed to sanitize datasource type", "error",
                                      cleaned.error());
          return next;
        }
        std::string proxy = opts.proxy_options && opts.proxy_options->enabled ? "true" : "false";
        return ExecuteMiddleware(std::move(next), *cleaned, proxy);
      });
}

}  // namespace tarnix::httpclient
