// The two round-trip middlewares of the Prometheus client. CustomQueryParameters adds the data
// source's configured query parameters, sample thresholds and the statistics switch to every
// request's URL; ForceHttpGet answers any POST with a local 405 reply so that a data source set
// to GET never sends one. Both hold only immutable configuration and rewrite each request on
// that request's own copy, so they are safe for concurrent use.
#pragma once

#include <string_view>

#include "httpclient/middleware.h"
#include "log/log.h"
#include "prometheus/models/options.h"

namespace tarnix::prometheus::client {

inline constexpr std::string_view kCustomQueryParametersMiddlewareName =
    "prom-custom-query-parameters";
inline constexpr std::string_view kForceHttpGetMiddlewareName = "force-http-get";

// The named middleware "prom-custom-query-parameters". Active when "customQueryParameters" is
// not empty, a sample threshold is not 0 or "queryStatsEnabled" is set; a parameter text that
// does not parse is logged ("Failed to parse custom query parameters, skipping middleware")
// and the middleware then passes requests through untouched.
httpclient::MiddlewareConstSharedPtr CustomQueryParameters(const models::PromOptions& options,
                                                           log::LoggerSharedPtr logger);

// The named middleware "force-http-get": a request whose method is exactly "POST" gets a
// status 405 response with an empty body without being sent.
httpclient::MiddlewareConstSharedPtr ForceHttpGet();

}  // namespace tarnix::prometheus::client
