// The HTTP client options of a Prometheus data source: those of its HTTP settings, the two
// Prometheus middlewares and forwarding of the host's HTTP headers. A pure function of its
// inputs and the host configuration in the context; thread-safe.
#pragma once

#include "backend/records.h"
#include "base/context.h"
#include "base/result.h"
#include "httpclient/options.h"
#include "log/log.h"

namespace tarnix::prometheus::client {

// Fails with "error getting HTTP options: %w" or "error reading settings: %w". The middleware
// list is exactly "prom-custom-query-parameters", then "force-http-get" when the method is GET.
base::Result<httpclient::Options> CreateTransportOptions(
    const base::Context& ctx, const config::DataSourceInstanceSettings& settings,
    const log::LoggerSharedPtr& logger);

}  // namespace tarnix::prometheus::client
