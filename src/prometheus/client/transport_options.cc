/*
 * Builds the client options in three steps: the generic HTTP options, the parsed Prometheus
 * settings, then the middleware list, where the first failure ends the work with a wrapped error.
 */
#include "prometheus/client/transport_options.h"

#include "base/format.h"
#include "httpclient/settings.h"
#include "prometheus/client/middlewares.h"
#include "prometheus/models/options.h"

namespace tarnix::prometheus::client {

base::Result<httpclient::Options> CreateTransportOptions(
    const base::Context& ctx, const config::DataSourceInstanceSettings& settings,
    const log::LoggerSharedPtr& logger) {
  auto opts = httpclient::HTTPClientOptions(settings, ctx);
  if (!opts.ok()) return errors::Errorf("error getting HTTP options: %w", opts.error());
  auto prom = models::ParsePromOptions(settings);
  if (!prom.ok()) return errors::Errorf("error reading settings: %w", prom.error());
  httpclient::MiddlewareList list;
  list.push_back(CustomQueryParameters(*prom, logger));
  if (prom->http_method == "GET") list.push_back(ForceHttpGet());
  // The assignment replaces any middlewares the generic options held; it does not append to them.
  opts->middlewares = std::move(list);
  opts->forward_http_headers = true;
  return std::move(opts).value();
}

}  // namespace tarnix::prometheus::client
