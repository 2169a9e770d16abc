// The default middleware list of every client and its members: tracing, outgoing-request
// metrics, basic authentication, configured headers, user agent, the per-call contextual list,
// error-source marking and the response size limit; plus the body wrappers they use
// (MaxBytesReader, CountBytesReader) and the response-limit override carried in a context.
//
// Thread-safety: every middleware's round tripper is shared by concurrent requests and keeps no
// per-request state; per-request state lives in objects made for that request (span, counted
// body, limited body). Metric updates are atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "httpclient/http.h"
#include "httpclient/middleware.h"
#include "tracing/trace.h"

namespace tarnix::httpclient {

inline constexpr std::string_view kTracingMiddlewareName = "Tracing";
inline constexpr std::string_view kDataSourceMetricsMiddlewareName = "datasource_metrics";
inline constexpr std::string_view kBasicAuthenticationMiddlewareName = "BasicAuth";
inline constexpr std::string_view kCustomHeadersMiddlewareName = "CustomHeaders";
inline constexpr std::string_view kUserAgentMiddlewareName = "UserAgent";
inline constexpr std::string_view kContextualMiddlewareName = "contextual-middleware";
inline constexpr std::string_view kErrorSourceMiddlewareName = "ErrorSource";
inline constexpr std::string_view kResponseLimitMiddlewareName = "response-limit";

// A new default list, in order: Tracing, datasource_metrics, BasicAuth, CustomHeaders,
// UserAgent, contextual-middleware, ErrorSource, response-limit (limit 0).
MiddlewareList DefaultMiddlewares();

// Starts a client span per request ("HTTP Outgoing Request") and injects the trace context
// into the request headers. A null tracer means the plugin's default tracer.
MiddlewareConstSharedPtr TracingMiddleware(tracing::TracerSharedPtr tracer = nullptr);
// The five outgoing-request metrics; a pass-through without a "datasource_type" label.
MiddlewareConstSharedPtr DataSourceMetricsMiddleware();
// Adds basic credentials when the request has no Authorization header.
MiddlewareConstSharedPtr BasicAuthenticationMiddleware();
// Puts the options' headers on every request ("Host" sets the request host).
MiddlewareConstSharedPtr CustomHeadersMiddleware();
// Sets "User-Agent" from the host's user agent and the plugin's build information.
MiddlewareConstSharedPtr UserAgentMiddleware();
// Composes the request context's contextual list around the next round tripper per request.
MiddlewareConstSharedPtr ContextualMiddleware();
// Marks downstream transport errors with error source downstream.
MiddlewareConstSharedPtr ErrorSourceMiddleware();
RoundTripperSharedPtr ErrorSourceRoundTripper(const Options& opts, RoundTripperSharedPtr next);
// Limits the bytes a response body may deliver (see WithResponseLimit for the override).
MiddlewareConstSharedPtr ResponseLimitMiddleware(int64_t limit);

// A derived context whose response limit overrides the host's and the client's.
base::Context WithResponseLimit(const base::Context& ctx, int64_t limit);
// The override stored by WithResponseLimit, or 0.
int64_t ResponseLimitFromContext(const base::Context& ctx);

// "http: response body too large".
const base::Error& ErrBodyTooLarge();

// A body that delivers at most `limit` bytes; then its reads fail with
// "error: http: response body too large, response limit is set to: <limit>".
BodyPtr MaxBytesReader(BodyPtr body, int64_t limit);
// A body that counts the bytes read and calls `callback` with the count when closed, before
// closing `body`.
BodyPtr CountBytesReader(BodyPtr body, std::function<void(int64_t)> callback);

// Cleans a label name: letters and "_" are kept, digits unless first, spaces become "_",
// the rest is dropped. Fails for an empty text or when nothing is left.
Result<std::string> SanitizeLabelName(std::string_view name);

}  // namespace tarnix::httpclient
