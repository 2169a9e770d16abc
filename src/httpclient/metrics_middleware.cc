// The "datasource_metrics" middleware: counts, times and sizes outgoing requests.
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include "config/endpoint.h"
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

// The first call builds and registers the metric families, and later calls return the same object.
// A function-local static is initialised once even when threads race, so no lock is needed here.
const OutgoingMetrics& Metrics() {
  static const OutgoingMetrics m = [] {
    // Label order is a contract with SeriesCache, which passes values by position: Code gives
    // type, code, method, proxy, endpoint, and Endpoint gives type, proxy, endpoint. Reordering a
    // list here without changing those calls would file values under the wrong labels.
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
    // Upper bounds start at 128 bytes and double 26 times: 128, 256, 512 and so on up to 128 *
    // 2^26 = 8589934592 bytes (8 GiB).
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

// The endpoint label is taken from the call's context, not from the request's URL.
std::string EndpointOf(const base::Context& ctx) {
  return config::EndpointFromContext(ctx).String();
}

// Gives the method label one spelling, so "GET" and "get" share a series. The cast to unsigned
// char is needed because std::tolower is undefined for negative char values.
std::string LowerMethod(const std::string& m) {
  std::string out = m;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The series a round tripper updates, looked up once per label combination.
class SeriesCache {
 public:
  SeriesCache(std::string ds_type, std::string proxy)
      : ds_type_(std::move(ds_type)), proxy_(std::move(proxy)) {}

  struct PerEndpoint {
    std::shared_ptr<metrics::Gauge> in_flight;
    std::shared_ptr<metrics::Histogram> size_bytes;
    std::shared_ptr<metrics::Gauge> size;
  };
  struct PerCode {
    std::shared_ptr<metrics::Counter> total;
    std::shared_ptr<metrics::Histogram> duration;
  };

  // Finds or creates the series of one endpoint. Lookup and insertion happen under one lock, so
  // two threads that miss the same endpoint cannot both insert it. Entries are not erased, which
  // callers rely on: they keep using the returned reference after the lock is gone.
  const PerEndpoint& Endpoint(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(endpoint);
    if (it != endpoints_.end()) return it->second;
    const OutgoingMetrics& m = Metrics();
    PerEndpoint e{m.in_flight->WithLabelValues(ds_type_, proxy_, endpoint),
                  m.response_size_bytes->WithLabelValues(ds_type_, proxy_, endpoint),
                  m.response_size->WithLabelValues(ds_type_, proxy_, endpoint)};
    return endpoints_.emplace(endpoint, std::move(e)).first->second;
  }

  // Same scheme as Endpoint, but keyed by three values. A hit compares views and allocates
  // nothing; the label strings are made only on the first request of a combination.
  const PerCode& Code(int status, std::string_view method, std::string_view endpoint) {
    CodeKeyView key{status, method, endpoint};
    std::lock_guard<std::mutex> lock(mu_);
    auto it = codes_.find(key);
    if (it != codes_.end()) return it->second;
    const OutgoingMetrics& m = Metrics();
    std::string code = std::to_string(status);
    std::string method_label(method), endpoint_label(endpoint);
    PerCode c{
        m.request_total->WithLabelValues(ds_type_, code, method_label, proxy_, endpoint_label),
        m.request_duration->WithLabelValues(ds_type_, code, method_label, proxy_, endpoint_label)};
    // The stored key owns its strings, because the views passed in point at the caller's
    // temporaries. Moving the labels is fine here as the series lookups above are done with them.
    return codes_
        .emplace(CodeKey{status, std::move(method_label), std::move(endpoint_label)}, std::move(c))
        .first->second;
  }

 private:
  // The series of one status code, method and endpoint; looked up without building a key.
  struct CodeKey {
    int status;
    std::string method;
    std::string endpoint;
  };
  struct CodeKeyView {
    int status;
    std::string_view method;
    std::string_view endpoint;
  };
  // Orders keys by status, then method, then endpoint, so {200, "get", "b"} comes before {200,
  // "post", "a"}. is_transparent lets find() accept a CodeKeyView; both Tie overloads must yield
  // the same field order, or lookups would miss stored entries.
  struct CodeLess {
    using is_transparent = void;
    static auto Tie(const CodeKey& k) {
      return std::make_tuple(k.status, std::string_view(k.method), std::string_view(k.endpoint));
    }
    static auto Tie(const CodeKeyView& k) {
      return std::make_tuple(k.status, k.method, k.endpoint);
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return Tie(a) < Tie(b);
    }
  };

  std::string ds_type_;
  std::string proxy_;
  std::mutex mu_;
  // Node-based maps: references handed out stay valid. Guarded by mu_ (the maps; the series
  // they hold are thread-safe on their own).
  std::map<std::string, PerEndpoint> endpoints_;
  std::map<CodeKey, PerCode, CodeLess> codes_;
};

RoundTripperSharedPtr ExecuteMiddleware(RoundTripperSharedPtr next, std::string ds_type,
                                        std::string proxy) {
  (void)kRegistered;
  // One cache serves each round tripper made here. It is held by shared_ptr because the lambda may
  // be copied, while a SeriesCache contains a mutex and cannot be.
  auto cache = std::make_shared<SeriesCache>(std::move(ds_type), std::move(proxy));
  return MakeRoundTripper([next, cache](Request& req) -> Result<ResponsePtr> {
    std::string endpoint = EndpointOf(req.context);
    // The reference stays valid during the call because the lambda itself holds the cache.
    const SeriesCache::PerEndpoint& series = cache->Endpoint(endpoint);
    auto start = std::chrono::steady_clock::now();
    series.in_flight->Inc();
    Result<ResponsePtr> result = next->RoundTrip(req);
    // Decremented before the result is examined, so a failed request leaves the gauge too.
    series.in_flight->Dec();
    // A transport failure has no status code; it touches only the in-flight gauge and adds no
    // count, duration or size.
    if (!result.ok()) return result;
    // The time runs until the next round tripper returns, so reading the body later is not
    // included.
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ResponsePtr& resp = *result;
    // A successful result with a null response is counted under code "0".
    const SeriesCache::PerCode& per_code =
        cache->Code(resp ? resp->status_code : 0, LowerMethod(req.method), endpoint);
    per_code.total->Inc();
    per_code.duration->Observe(seconds);
    // After 101 Switching Protocols the body stands for the upgraded connection, not a sized
    // response, so it is left unwrapped.
    if (resp && resp->status_code != 101 && resp->body) {
      // Sizes are recorded from the callback, not here. It captures the two shared_ptrs by value,
      // so a body may outlive the round tripper and its cache.
      resp->body = CountBytesReader(
          std::move(resp->body), [size_bytes = series.size_bytes, size = series.size](int64_t n) {
            size_bytes->Observe(static_cast<double>(n));
            size->Set(static_cast<double>(n));
          });
    }
    return result;
  });
}

}  // namespace

// The label checks run when a client's chain is built, not per request. Returning next unchanged
// leaves this middleware out of the chain altogether.
MiddlewareConstSharedPtr DataSourceMetricsMiddleware() {
  return NamedMiddlewareFunc(
      std::string(kDataSourceMetricsMiddlewareName),
      [](const Options& opts, RoundTripperSharedPtr next) -> RoundTripperSharedPtr {
        auto it = opts.labels.find("datasource_type");
        if (it == opts.labels.end()) return next;
        auto cleaned = SanitizeLabelName(it->second);
        // An unusable type costs the client its metrics, not its creation: the error is logged and
        // the chain goes on.
        if (!cleaned.ok()) {
          log::DefaultLogger()->Error("failed to sanitize datasource type", "error",
                                      cleaned.error());
          return next;
        }
        // Absent proxy options and disabled ones both give "false"; the value is fixed for the
        // life of the round tripper.
        std::string proxy = opts.proxy_options && opts.proxy_options->enabled ? "true" : "false";
        return ExecuteMiddleware(std::move(next), *cleaned, proxy);
      });
}

}  // namespace tarnix::httpclient
