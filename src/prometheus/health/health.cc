/*
 * Runs one trivial query through the query executor and turns the outcome into a health result.
 * CheckHealth builds the request with HealthCheckRequest, looks up the answer under the same
 * reference ID, lets HealthResult word the verdict, and then adds the server heuristics as an
 * optional extra.
 */
#include "prometheus/health/health.h"

#include <chrono>

#include "prometheus/health/buildinfo.h"

namespace tarnix::prometheus::health {

namespace {
constexpr std::string_view kQueryFailed =
    "There was an error returned querying the Prometheus API.";
constexpr std::string_view kQueryWorked = "Successfully queried the Prometheus API.";
}  // namespace

backend::QueryDataRequest HealthCheckRequest(const config::PluginContext& pc) {
  backend::DataQuery q;
  q.ref_id = std::string(kHealthCheckRefID);
  q.json = std::string(kHealthCheckQueryJSON);
  q.max_data_points = 0;
  q.interval = base::Duration(0);
  // "1+1" selects no series, so its value is the same for whatever range is given; a small fixed
  // one makes the request identical on every check.
  q.time_range.from = base::Time(std::chrono::seconds(1));
  q.time_range.to = base::Time(std::chrono::seconds(4));
  backend::QueryDataRequest req;
  req.plugin_context = pc;
  req.queries.push_back(std::move(q));
  return req;
}

// The error text comes first and the general message last: an error "timeout" with kQueryFailed
// gives "timeout - There was an error returned querying the Prometheus API."
backend::CheckHealthResult HealthResult(std::string_view message, const base::Error& err) {
  backend::CheckHealthResult out;
  if (err.ok()) {
    out.status = backend::HealthStatus::kOk;
    out.message = std::string(message);
  } else {
    out.status = backend::HealthStatus::kError;
    out.message = err.Message() + " - " + std::string(message);
  }
  return out;
}

backend::CheckHealthResult CheckHealth(const base::Context& ctx,
                                       const backend::CheckHealthRequest& req,
                                       const querydata::QueryData& query_data,
                                       const resource::Resource& resource,
                                       const log::Logger& logger) {
  backend::QueryDataResponse res = query_data.Execute(ctx, HealthCheckRequest(req.plugin_context));
  backend::CheckHealthResult result;
  auto it = res.responses.find(std::string(kHealthCheckRefID));
  // The end() test must stay first, as `it->second` may not be read without an entry.
  if (it == res.responses.end() || it->second.error.ok()) {
    result = HealthResult(kQueryWorked, base::Error());
  } else {
    result = HealthResult(kQueryFailed, it->second.error);
  }

  log::LoggerSharedPtr ctx_logger = logger.FromContext(ctx);
  base::Result<Heuristics> heuristics =
      GetHeuristics(ctx, resource, req.plugin_context, *ctx_logger);
  // A failed lookup is only logged: the status and message set by the query stand, and
  // `json_details` is left unset. The lookup also runs after a failed query.
  if (!heuristics.ok()) {
    ctx_logger->Warn("Failed to get prometheus heuristics", "err", heuristics.error().Message());
  } else {
    result.json_details = heuristics->MarshalJSON();
  }
  return result;
}

}  // namespace tarnix::prometheus::health
