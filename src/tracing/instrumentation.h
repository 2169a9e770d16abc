// Tracing building blocks for the gRPC server and the outgoing HTTP client.
//
// Server: a gRPC server interceptor that starts a server span for every call, as the child of
// the trace context found in the incoming metadata (read with the process-wide propagator), and
// ends it with the call's status. The call's handler obtains a context carrying that span with
// ServerCallContext. Client: StartHTTPClientSpan / EndHTTPClientSpan implement the tracing
// middleware of the HTTP client around one round trip. All functions are thread-safe.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_interceptor.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tracing/propagation.h"
#include "tracing/trace.h"

namespace tarnix::tracing {

// The instrumentation name of the server spans' tracer.
inline constexpr std::string_view kGrpcInstrumentationName = "tarnix/grpc";

// Makes one tracing interceptor per call; pass it to
// ServerBuilder::experimental().SetInterceptorCreators. Server spans come from the installed
// process-wide provider as it is when the call arrives.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerTracingInterceptorFactory();

// `parent` with the call's trace state: the server span made by the interceptor (and the
// baggage extracted with it) when the interceptor runs for this call; otherwise what the
// process-wide propagator extracts from the call's incoming metadata.
base::Context ServerCallContext(const base::Context& parent,
                                const grpc::ServerContextBase& server_context);

// The span name of the HTTP client middleware.
inline constexpr std::string_view kHttpClientSpanName = "HTTP Outgoing Request";

// Starts a client span named "HTTP Outgoing Request" as the child of ctx's span (with `tracer`,
// or DefaultTracer() when null), sets a text attribute per label, and injects the trace context
// into `headers` with the process-wide propagator. Returns the context with the span.
std::pair<base::Context, SpanSharedPtr> StartHTTPClientSpan(
    const base::Context& ctx, const TracerSharedPtr& tracer,
    const std::map<std::string, std::string>& labels, TextMapCarrier& headers);

// The outcome of one round trip for EndHTTPClientSpan.
struct HTTPClientOutcome {
  std::string method;
  std::string url;
  // Set when the round trip failed.
  base::Error error;
  // Whether a response arrived; then status_code and content_length (-1 when unknown).
  bool has_response = false;
  int status_code = 0;
  int64_t content_length = -1;
};

// Sets "http.url", "http.method"; on error the status "request failed" and the error recorded;
// otherwise "http.content_length" (when > 0), "http.status_code", and for a status of 400 or
// more the status "error with HTTP status code <code>". Then ends the span.
void EndHTTPClientSpan(const SpanSharedPtr& span, const HTTPClientOutcome& outcome);

}  // namespace tarnix::tracing
