// The standard handler middlewares and the default chain. Each middleware derives from
// BaseHandler and acts only on the operations listed for it; QueryChunkedData passes every one
// of them untouched.
//
//   tenant ID          stores the first non-empty "tenantid" value of the incoming metadata
//   contextual logger  adds pluginId, pluginVersion, endpoint, traceId, dsName, dsUid, uname and
//                      the host's "loggerParamsCtxMetadata" pairs to the contextual attributes
//   tracing            runs the call inside an "sdk.<endpoint>" span
//   metrics            counts calls in <ns>_plugin_request_total
//   request logger     "Plugin Request Started" / "Plugin Request Completed" (and "Partial data
//                      response error" per failed query)
//   header forwarding  (QueryData, CheckHealth, CallResource) a contextual HTTP middleware that
//                      adds the call's forwarded headers to requests of clients that forward them
//   alert forwarding   (QueryData, CheckHealth, CallResource) a contextual HTTP middleware that
//                      sets "Fromalert" on every outgoing request
//   HAR capture        (QueryData) records the call's HTTP exchanges when the request asks for
//                      it and returns their HAR document (backend/harcapture/middleware.h)
//   error source       fills in missing statuses and error sources and marks the call
//                      downstream when its failure lies downstream
//
// Errors from inner handlers are returned unchanged by all but the error source middleware.
// Middlewares hold only their configuration and are shared by all concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/handler.h"
#include "backend/middleware.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "tracing/trace.h"

namespace tarnix::backend {

// The incoming metadata key of the tenant ID ("tenantID" lower-cased).
inline constexpr std::string_view kTenantIdMetadataKey = "tenantid";

HandlerMiddlewareSharedPtr NewTenantIDMiddleware();
HandlerMiddlewareSharedPtr NewContextualLoggerMiddleware();
// `tracer`: nullptr means tracing::DefaultTracer() as it is at each call.
HandlerMiddlewareSharedPtr NewTracingMiddleware(tracing::TracerSharedPtr tracer);
// Registers (or reuses) the counter <ns>_plugin_request_total on `registerer`, labelled
// endpoint, status, status_source (and plugin_id when `include_plugin_id`).
HandlerMiddlewareSharedPtr NewMetricsMiddleware(metrics::Registerer& registerer, std::string ns,
                                                bool include_plugin_id);

// Extra key/value pairs for the request log entries, computed per call.
using LoggerParamsFunc =
    std::function<log::Args(const base::Context&, const config::PluginContext&)>;
// `logger`: nullptr means log::DefaultLogger().
HandlerMiddlewareSharedPtr NewLoggerMiddleware(log::LoggerSharedPtr logger,
                                               LoggerParamsFunc params = nullptr);
HandlerMiddlewareSharedPtr NewHeaderMiddleware();
HandlerMiddlewareSharedPtr NewAlertForwarderMiddleware();
HandlerMiddlewareSharedPtr NewErrorSourceMiddleware();

// The default chain, outermost first: tenant ID, contextual logger, tracing (default tracer),
// metrics (default registry, namespace "orvella"), request logger (default logger), header
// forwarding, alert forwarding, HAR capture, error source.
std::vector<HandlerMiddlewareSharedPtr> DefaultHandlerMiddlewares();

}  // namespace tarnix::backend
