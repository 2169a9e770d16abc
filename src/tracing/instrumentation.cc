/*
 * Passes trace state from a gRPC interceptor to the call's handler through a process-wide map
 * keyed by the address of the server context, and wraps outgoing HTTP requests in client spans.
 * Begin fills the map when the metadata arrives, ServerCallContext reads it during the call, and
 * Finish ends the span and erases the entry when the status is sent or, failing that, when the
 * interceptor is destroyed. On the client side, each StartHTTPClientSpan needs a matching
 * EndHTTPClientSpan, which ends the span.
 */
#include "tracing/instrumentation.h"

#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "tracing/setup.h"

namespace tarnix::tracing {
namespace {

using grpc::experimental::InterceptionHookPoints;

// The trace state of calls in flight, by server context, between the interceptor (which makes
// it) and the handler (which asks for it).
struct CallRegistry {
  // Guards calls. Entries must be erased when a call ends, since a later call's context may get
  // the same address.
  std::mutex mu;
  std::unordered_map<const grpc::ServerContextBase*, base::Context> calls;
};

CallRegistry& Registry() {
  // Never deleted, so a call that finishes during static destruction still finds a live map and
  // mutex.
  static CallRegistry* r = new CallRegistry;
  return *r;
}

// Codes that count as the server's failure. Others, such as NOT_FOUND or CANCELLED, are recorded
// as an attribute but leave the span's status alone.
bool IsServerError(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

class ServerTracingInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit ServerTracingInterceptor(grpc::experimental::ServerRpcInfo* info)
      : server_context_(info->server_context()), method_(info->method() ? info->method() : "") {}

  // Covers calls that end without sending a status, which are recorded as CANCELLED. After a
  // normal Finish this does nothing.
  ~ServerTracingInterceptor() override { Finish(nullptr); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // One batch can carry several hook points, so they are tested independently.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      Begin(methods->GetRecvInitialMetadata());
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      Finish(&status);
    }
    // The batch doesn't continue until Proceed is called, so every path must reach it.
    methods->Proceed();
  }

 private:
  void Begin(std::multimap<grpc::string_ref, grpc::string_ref>* metadata) {
    if (started_) return;
    started_ = true;
    base::Context ctx;
    if (metadata) ctx = GetTextMapPropagator()->Extract(ctx, GRPCMetadataReader(*metadata));
    std::string_view full = method_;
    // For "/pkg.Service/Method" the span name is "pkg.Service/Method", the service "pkg.Service"
    // and the method "Method". Without a slash the whole name is the service and the method is
    // empty.
    if (!full.empty() && full.front() == '/') full.remove_prefix(1);
    std::string_view service = full, rpc;
    if (size_t slash = full.rfind('/'); slash != std::string_view::npos) {
      service = full.substr(0, slash);
      rpc = full.substr(slash + 1);
    }
    TracerSharedPtr tracer = GetTracerProvider()->GetTracer(kGrpcInstrumentationName);
    StartOptions opts;
    opts.kind = SpanKind::kServer;
    opts.attributes = {{"rpc.system", "grpc"}, {"rpc.service", service}, {"rpc.method", rpc}};
    auto [span_ctx, span] = tracer->Start(ctx, full, opts);
    span_ = span;
    // With neither a valid span nor baggage there is nothing to hand over, and ServerCallContext
    // falls back to the metadata.
    if (!SpanContextFromContext(span_ctx).IsValid() && BaggageFromContext(span_ctx).empty()) return;
    std::lock_guard<std::mutex> lock(Registry().mu);
    Registry().calls[server_context_] = span_ctx;
    registered_ = true;
  }

  void Finish(const grpc::Status* status) {
    if (finished_ || !started_) return;
    finished_ = true;
    if (span_ && span_->IsRecording()) {
      // Attributes and status have to be set before End, because an ended span no longer accepts
      // changes.
      grpc::StatusCode code = status ? status->error_code() : grpc::StatusCode::CANCELLED;
      span_->SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(code));
      if (IsServerError(code)) {
        span_->SetStatus(StatusCode::kError, status ? status->error_message() : "");
      }
    }
    if (span_) span_->End();
    if (registered_) {
      std::lock_guard<std::mutex> lock(Registry().mu);
      Registry().calls.erase(server_context_);
    }
  }

  const grpc::ServerContextBase* server_context_;
  std::string method_;
  SpanSharedPtr span_;
  bool started_ = false;
  bool finished_ = false;
  bool registered_ = false;
};

class ServerTracingInterceptorFactory
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the interceptor and deletes it with the call.
    return new ServerTracingInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerTracingInterceptorFactory() {
  return std::make_unique<ServerTracingInterceptorFactory>();
}

base::Context ServerCallContext(const base::Context& parent,
                                const grpc::ServerContextBase& server_context) {
  base::Context stored;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(Registry().mu);
    auto it = Registry().calls.find(&server_context);
    if (it != Registry().calls.end()) {
      // Copied under the lock, so the caller's context doesn't depend on the entry, which Finish
      // may erase.
      stored = it->second;
      found = true;
    }
  }
  if (!found) {
    return GetTextMapPropagator()->Extract(parent,
                                           GRPCMetadataReader(server_context.client_metadata()));
  }
  // Only the span and the baggage are taken over; whatever else parent carries is kept, and an
  // invalid span never replaces parent's own.
  base::Context out = parent;
  if (SpanContextFromContext(stored).IsValid()) out = ContextWithSpan(out, SpanFromContext(stored));
  Baggage baggage = BaggageFromContext(stored);
  if (!baggage.empty()) out = ContextWithBaggage(out, std::move(baggage));
  return out;
}

std::pair<base::Context, SpanSharedPtr> StartHTTPClientSpan(
    const base::Context& ctx, const TracerSharedPtr& tracer_in,
    const std::map<std::string, std::string>& labels, TextMapCarrier& headers) {
  TracerSharedPtr tracer = tracer_in ? tracer_in : DefaultTracer();
  StartOptions opts;
  opts.kind = SpanKind::kClient;
  auto result = tracer->Start(ctx, kHttpClientSpanName, opts);
  if (result.second->IsRecording()) {
    for (const auto& [k, v] : labels) result.second->SetAttribute(k, v);
  }
  // Injected from the new context, so the remote side becomes a child of this client span and not
  // of the caller's.
  GetTextMapPropagator()->Inject(result.first, headers);
  return result;
}

void EndHTTPClientSpan(const SpanSharedPtr& span, const HTTPClientOutcome& o) {
  if (!span) return;
  if (span->IsRecording()) {
    span->SetAttribute("http.url", o.url);
    span->SetAttribute("http.method", o.method);
    // An error wins over a response. With neither, only the URL and method are recorded.
    if (!o.error.ok()) {
      span->SetStatus(StatusCode::kError, "request failed");
      span->RecordError(o.error);
    } else if (o.has_response) {
      if (o.content_length > 0) span->SetAttribute("http.content_length", o.content_length);
      span->SetAttribute("http.status_code", static_cast<int64_t>(o.status_code));
      if (o.status_code >= 400) {
        span->SetStatus(StatusCode::kError, base::Sprintf("error with HTTP status code %s",
                                                          base::Sprintf("%d", o.status_code)));
      }
    }
  }
  span->End();
}

}  // namespace tarnix::tracing
