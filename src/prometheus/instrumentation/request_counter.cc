/*
 * Counts query calls in one shared metric, labelled by outcome and by where a failure came from.
 * CountQueryData fetches the counter from RequestCounter and takes the source label from
 * QueryDataErrorSource.
 */
#include "prometheus/instrumentation/request_counter.h"

#include "metrics/registry.h"

namespace tarnix::prometheus::instrumentation {

const std::shared_ptr<metrics::CounterVec>& RequestCounter() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. The order of the label names here must match the order of the values in
  // CountQueryData.
  static const std::shared_ptr<metrics::CounterVec> counter = [] {
    metrics::Opts opts;
    opts.ns = "orvella";
    opts.name = "prometheus_plugin_backend_request_count";
    opts.help = "The total amount of prometheus backend plugin requests";
    return metrics::DefaultRegisterer().GetOrRegister(
        metrics::NewCounterVec(opts, {"endpoint", "status", "errorSource"}));
  }();
  return counter;
}

std::string QueryDataErrorSource(const backend::QueryDataResponse* response,
                                 const base::Error& err) {
  if (!err.ok()) return "plugin";
  // Within the loop the value only rises, from "none" over "external" to "database"; "plugin"
  // returns at once. So 403 and 500 give "database" in either order.
  std::string source = "none";
  if (response == nullptr) return source;
  for (const auto& [ref_id, res] : response->responses) {
    int status = res.status.code();
    if (!res.error.ok()) return "plugin";
    if (status >= 500) {
      source = "database";
    } else if (status < 400) {
      continue;
    } else if (status == 401 || status == 402 || status == 403 || status == 407) {
      if (source == "none") source = "external";
    } else {
      return "plugin";
    }
  }
  return source;
}

// The status label follows the call error alone: a call that succeeds but holds a response with
// status 503 and no error value counts as "ok" with source "database".
void CountQueryData(const backend::QueryDataResponse* response, const base::Error& err) {
  RequestCounter()
      ->WithLabelValues("queryData", err.ok() ? "ok" : "error", QueryDataErrorSource(response, err))
      ->Inc();
}

}  // namespace tarnix::prometheus::instrumentation
