// The health check of a Prometheus data source: the instant query "1+1" sent through the normal
// query path (so the URL, authentication, signing and decoding are exercised as dashboards
// exercise them), then the server's flavour attached as JSON details. The check never fails as a
// call: every problem is reported in the result. Thread-safe.
#pragma once

#include <string_view>

#include "backend/records.h"
#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "prometheus/querydata/querydata.h"
#include "prometheus/resource/resource.h"

namespace tarnix::prometheus::health {

inline constexpr std::string_view kHealthCheckRefID = "__healthcheck__";
inline constexpr std::string_view kHealthCheckQueryJSON =
    R"({"expr":"1+1","instant":true,"refId":"__healthcheck__"})";

// The request of the health check query for the plugin context `pc`.
backend::QueryDataRequest HealthCheckRequest(const config::PluginContext& pc);

// Status OK with `message` when `err` is empty; otherwise status error with
// "<error text> - <message>".
backend::CheckHealthResult HealthResult(std::string_view message, const base::Error& err);

// Runs the health check with the instance's executors.
backend::CheckHealthResult CheckHealth(const base::Context& ctx,
                                       const backend::CheckHealthRequest& req,
                                       const querydata::QueryData& query_data,
                                       const resource::Resource& resource,
                                       const log::Logger& logger);

}  // namespace tarnix::prometheus::health
