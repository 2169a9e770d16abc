/*
 * Wraps a handler in layers that add tenant, logging, tracing, metrics, HTTP header and error
 * source handling to a call. A middleware derives from WrappingHandler, names its operations in
 * kOperations and implements one Around template, whose body argument invokes the next handler.
 * Data travels inwards in the context given to body, and results come back as its return value.
 * ErrorSourceMiddleware records the source through the call's context, and the tracing, metrics
 * and logging layers read it after body returns, so it has to sit nearer the handler than they do.
 */
#include "backend/handler_middlewares.h"

#include <chrono>
#include <type_traits>

#include "backend/call_context.h"
#include "backend/harcapture/middleware.h"
#include "base/format.h"
#include "config/error_source.h"
#include "httpclient/middleware.h"
#include "metrics/metrics.h"
#include "tracing/setup.h"

namespace tarnix::backend {

using base::Context;
using base::Error;
using base::Result;

namespace {

// ---- helpers --------------------------------------------------------------------------------

Error ErrOf(const Error& e) { return e; }
// Together with the overload for a plain Error, this lets one Around template handle both kinds of
// result: a successful Result becomes an OK Error.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r.ok() ? Error() : r.error();
}

RequestStatus StatusOf(const Error& e) { return RequestStatusFromError(e); }
template <class T>
RequestStatus StatusOf(const Result<T>& r) {
  return RequestStatusFromError(ErrOf(r));
}
// Overload resolution prefers this non-template over the template above. A query call can succeed
// as a whole while single queries in it failed, so the status is taken from the response and not
// just from the absence of a call error.
RequestStatus StatusOf(const Result<QueryDataResponse>& r) {
  return r.ok() ? RequestStatusFromQueryDataResponse(&*r, Error())
                : RequestStatusFromError(r.error());
}

// The operations the middlewares act on; the others pass through unchanged.
// QueryData, CheckHealth and CallResource (the calls whose HTTP requests carry forwarded
// headers):
constexpr OperationSet kHTTPCalls = {Operation::kQueryData, Operation::kCheckHealth,
                                     Operation::kCallResource};
// Every operation except QueryChunkedData.
constexpr OperationSet kAllButChunked = OperationSet::All().Without(Operation::kQueryChunkedData);

// A middleware over the operations of `Derived::kOperations`: each of them runs
// `Derived::Around(ctx, req, body)`, where `body` calls the next handler with the context it is
// given; every other operation goes to the next handler unchanged.
template <class Derived>
class WrappingHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

// The if constexpr discards the Around branch for operations outside the set, so Around is
// instantiated only for the request types a middleware supports. HeaderMiddleware relies on this,
// since ForwardedHeaders has overloads for three request types only. Derived is still incomplete
// when this base class is instantiated, but the member bodies are compiled later, when kOperations
// can be read.
#define TARNIX_WRAP_RESULT(Op, Interface, Endpoint, Request, Response)     \
  Result<Response> Op(const Context& ctx, const Request& req) override {   \
    if constexpr (Derived::kOperations.Has(Operation::k##Op)) {            \
      return static_cast<Derived*>(this)->Around(                          \
          ctx, req, [&](const Context& c) { return next()->Op(c, req); }); \
    } else {                                                               \
      return next()->Op(ctx, req);                                         \
    }                                                                      \
  }
// The sender is captured by the body and not passed to Around, so a middleware sees the final
// Error of such a call but not the single messages sent during it.
#define TARNIX_WRAP_SENDER(Op, Interface, Endpoint, Request, Sender)               \
  Error Op(const Context& ctx, const Request& req, Sender& sender) override {      \
    if constexpr (Derived::kOperations.Has(Operation::k##Op)) {                    \
      return static_cast<Derived*>(this)->Around(                                  \
          ctx, req, [&](const Context& c) { return next()->Op(c, req, sender); }); \
    } else {                                                                       \
      return next()->Op(ctx, req, sender);                                         \
    }                                                                              \
  }
  TARNIX_BACKEND_OPERATIONS(TARNIX_WRAP_RESULT, TARNIX_WRAP_SENDER)
#undef TARNIX_WRAP_SENDER
#undef TARNIX_WRAP_RESULT
};

// What a call of the next handler returns.
template <class Body>
using BodyResult = std::invoke_result_t<Body&, const Context&>;

// The arguments are captured by value and copied into each handler created, so one middleware can
// wrap several handlers. Shared pointers among them still point to one object, which is how
// handlers made from the same metrics middleware count into one CounterVec.
template <class H, class... A>
HandlerMiddlewareSharedPtr MiddlewareOf(A... args) {
  return std::make_shared<HandlerMiddlewareFunc>(
      [args...](HandlerSharedPtr next) -> HandlerSharedPtr {
        return std::make_shared<H>(next, args...);
      });
}

// ---- tenant ID ------------------------------------------------------------------------------

class TenantIDMiddleware : public WrappingHandler<TenantIDMiddleware> {
 public:
  using WrappingHandler::WrappingHandler;
  static constexpr OperationSet kOperations = kAllButChunked;

  template <class Req, class Body>
  auto Around(const Context& ctx, const Req&, Body&& body) -> BodyResult<Body> {
    const GRPCMetadata& md = IncomingMetadataFromContext(ctx);
    auto it = md.find(std::string(kTenantIdMetadataKey));
    // A missing tenant and an empty one are treated alike: the context goes on unchanged, and no
    // empty tenant ID is stored in it.
    if (it != md.end() && !it->second.empty()) {
      return body(tracing::WithTenantID(ctx, it->second));
    }
    return body(ctx);
  }
};

// ---- contextual logger ----------------------------------------------------------------------

class ContextualLoggerMiddleware : public WrappingHandler<ContextualLoggerMiddleware> {
 public:
  using WrappingHandler::WrappingHandler;
  static constexpr OperationSet kOperations = kAllButChunked;

  template <class Req, class Body>
  auto Around(const Context& ctx, const Req& req, Body&& body) -> BodyResult<Body> {
    // The request type of each operation in kOperations must have a plugin_context member, or this
    // template does not compile for it.
    const config::PluginContext& pc = req.plugin_context;
    // The list is flat, with keys and values alternating, so each addition must append both; a
    // lone key would shift all pairs after it.
    log::Args attrs{"pluginId", pc.plugin_id, "pluginVersion", pc.plugin_version};
    const config::Endpoint& endpoint = config::EndpointFromContext(ctx);
    if (!endpoint.IsEmpty()) {
      attrs.emplace_back("endpoint");
      attrs.emplace_back(endpoint.String());
    }
    // When this layer sits outside TracingMiddleware, the span context found here is one that came
    // in with the call. Without a valid trace ID the attribute is left out.
    tracing::SpanContext sc = tracing::SpanContextFromContext(ctx);
    if (sc.trace_id().IsValid()) {
      attrs.emplace_back("traceId");
      attrs.emplace_back(sc.trace_id().Hex());
    }
    if (const auto& ds = pc.data_source_instance_settings) {
      attrs.insert(attrs.end(), {"dsName", ds->name, "dsUid", ds->uid});
      // The user name is logged only along with a data source: a call with a user but no data
      // source settings gets no uname.
      if (pc.user) attrs.insert(attrs.end(), {"uname", pc.user->name});
    }
    const GRPCMetadata& md = IncomingMetadataFromContext(ctx);
    // gRPC metadata keys are lower case, so the constant must be lowered before the lookup. The
    // static does this once per instantiation of this template, and the language makes its first
    // initialization thread-safe.
    static const std::string kKey = [] {
      std::string key(log::kLoggerParamsMetadataKey);
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return key;
    }();
    // The key may occur more than once, so the values of the whole range are collected and parsed
    // together. The resulting attributes follow the fixed ones.
    auto [first, last] = md.equal_range(kKey);
    if (first != last) {
      std::vector<std::string> values;
      for (auto it = first; it != last; ++it) values.push_back(it->second);
      log::Args extra = log::ContextualAttributesFromIncomingContext(values);
      attrs.insert(attrs.end(), extra.begin(), extra.end());
    }
    return body(log::WithContextualAttributes(ctx, std::move(attrs)));
  }
};

// ---- tracing --------------------------------------------------------------------------------

class TracingMiddleware : public WrappingHandler<TracingMiddleware> {
 public:
  TracingMiddleware(HandlerSharedPtr next, tracing::TracerSharedPtr tracer)
      : WrappingHandler(std::move(next)), tracer_(std::move(tracer)) {}
  static constexpr OperationSet kOperations = kAllButChunked;

  // Ends the span however the call leaves (also when a programming error passes through).
  struct EndOnExit {
    // Held by reference, so the span must outlive this guard. Around declares the guard after the
    // span, and locals are destroyed in reverse order.
    const tracing::SpanSharedPtr& span;
    ~EndOnExit() { span->End(); }
  };

  template <class Req, class Body>
  auto Around(const Context& ctx, const Req& req, Body&& body) -> BodyResult<Body> {
    const config::PluginContext& pc = req.plugin_context;
    tracing::StartOptions options;
    options.attributes = {{"plugin_id", pc.plugin_id}, {"org_id", pc.org_id}};
    // A null tracer stands for the process default, which is looked up on each call and not when
    // the middleware is built.
    tracing::TracerSharedPtr tracer = tracer_ ? tracer_ : tracing::DefaultTracer();
    // An endpoint whose text is "x" gives the span name "sdk.x".
    auto [span_ctx, span] =
        tracer->Start(ctx, "sdk." + config::EndpointFromContext(ctx).String(), options);
    EndOnExit end{span};
    if (const auto& ds = pc.data_source_instance_settings) {
      span->SetAttribute("datasource_name", ds->name);
      span->SetAttribute("datasource_uid", ds->uid);
    }
    if (pc.user) span->SetAttribute("user", pc.user->name);
    // The next handler gets the span's context, so spans started further in become children of
    // this one. If body throws, the guard still ends the span, but the status attributes below are
    // not set.
    auto result = body(span_ctx);
    span->SetAttribute("request_status", RequestStatusString(StatusOf(result)));
    // This has to be read after body: the inner error source layer records its finding during the
    // call, through a context derived from this one.
    span->SetAttribute("status_source", config::ErrorSourceFromContext(ctx).String());
    if (Error err = ErrOf(result); !err.ok()) tracing::Error(span, err);
    return result;
  }

  tracing::TracerSharedPtr tracer_;
};

// ---- metrics --------------------------------------------------------------------------------

class MetricsMiddleware : public WrappingHandler<MetricsMiddleware> {
 public:
  MetricsMiddleware(HandlerSharedPtr next, std::shared_ptr<metrics::CounterVec> counter,
                    bool include_plugin_id)
      : WrappingHandler(std::move(next)),
        counter_(std::move(counter)),
        include_plugin_id_(include_plugin_id) {}
  static constexpr OperationSet kOperations = kAllButChunked;

  template <class Req, class Body>
  auto Around(const Context& ctx, const Req& req, Body&& body) -> BodyResult<Body> {
    // Counting waits for the result, because status and source are known only then. A call that
    // leaves by an exception is not counted.
    auto result = body(ctx);
    const std::string& endpoint = config::EndpointFromContext(ctx).String();
    std::string status = RequestStatusString(StatusOf(result));
    std::string source = config::ErrorSourceFromContext(ctx).String();
    // Values are matched to labels by position, so this order must follow the label list in
    // NewMetricsMiddleware. The flag must also be the one used there: four values for four labels,
    // otherwise three for three.
    if (include_plugin_id_) {
      counter_->WithLabelValues(endpoint, status, source, req.plugin_context.plugin_id)->Inc();
    } else {
      counter_->WithLabelValues(endpoint, status, source)->Inc();
    }
    return result;
  }

  std::shared_ptr<metrics::CounterVec> counter_;
  bool include_plugin_id_;
};

// ---- request logger -------------------------------------------------------------------------

class LoggerMiddleware : public WrappingHandler<LoggerMiddleware> {
 public:
  LoggerMiddleware(HandlerSharedPtr next, log::LoggerSharedPtr logger, LoggerParamsFunc params)
      : WrappingHandler(std::move(next)), logger_(std::move(logger)), params_(std::move(params)) {}
  static constexpr OperationSet kOperations = kAllButChunked;

  template <class Req, class Body>
  auto Around(const Context& ctx, const Req& req, Body&& body) -> BodyResult<Body> {
    // The steady clock keeps the duration right when the wall clock is adjusted during the call.
    auto start = std::chrono::steady_clock::now();
    log::Args pairs;
    if (params_) pairs = params_(ctx, req.plugin_context);
    // The logger is derived from the context passed in, so attributes stored by an outer
    // ContextualLoggerMiddleware can reach it; those stored by an inner one would come too late.
    log::LoggerSharedPtr logger = (logger_ ? logger_ : log::DefaultLogger())->FromContext(ctx);
    logger->Log(log::Level::kDebug, "Plugin Request Started", pairs);

    auto result = body(ctx);
    RequestStatus status = StatusOf(result);
    // Only this result type has responses for single queries, and the if constexpr keeps the loop
    // out of the instantiations where it would not compile. These failures need lines of their own
    // because the call itself is OK and carries no error to log.
    if constexpr (std::is_same_v<decltype(result), Result<QueryDataResponse>>) {
      if (result.ok()) {
        for (const auto& [ref_id, dr] : result->responses) {
          if (dr.error.ok()) continue;
          // An inner ErrorSourceMiddleware has normally filled in the source of a failed query; if
          // it is still not valid, "plugin" is logged.
          logger->Error("Partial data response error", "refID", ref_id, "status",
                        static_cast<int>(dr.status.code()), "error", dr.error, "statusSource",
                        dr.error_source.IsValid() ? dr.error_source.value() : "plugin");
        }
      }
    }
    auto elapsed =
        std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
    // The pairs from params_ are still in the list, so the completion line repeats those of the
    // start line and then adds the outcome.
    pairs.insert(pairs.end(), {"status", RequestStatusString(status), "duration",
                               base::FormatDuration(elapsed)});
    if (Error err = ErrOf(result); !err.ok()) pairs.insert(pairs.end(), {"error", err});
    pairs.insert(pairs.end(), {"statusSource", config::ErrorSourceFromContext(ctx).String()});
    // The level follows the status, not the presence of an error: an error that maps to a status
    // other than kError is logged at info, with the error still attached.
    logger->Log(status == RequestStatus::kError ? log::Level::kError : log::Level::kInfo,
                "Plugin Request Completed", pairs);
    return result;
  }

  log::LoggerSharedPtr logger_;
  LoggerParamsFunc params_;
};

// ---- header and alert forwarding ------------------------------------------------------------

httpclient::Header ToHeader(const HTTPHeaders& h) {
  httpclient::Header out;
  out.map() = h;
  return out;
}

// There is one overload for each operation in kHTTPCalls. Adding an operation to that set also
// needs an overload here and one of AlertValue.
httpclient::Header ForwardedHeaders(const QueryDataRequest& req) {
  return ToHeader(req.GetHTTPHeaders());
}
httpclient::Header ForwardedHeaders(const CheckHealthRequest& req) {
  return ToHeader(req.GetHTTPHeaders());
}
httpclient::Header ForwardedHeaders(const CallResourceRequest& req) {
  return ToHeader(req.GetHTTPHeaders());
}

// Adds the forwarded headers that an outgoing request does not carry yet, on clients that ask
// for forwarding.
httpclient::MiddlewareConstSharedPtr ForwardHeadersMiddleware(httpclient::Header headers) {
  // The round trippers made below can outlive this function, so they share ownership of one
  // immutable header set and do not each copy it.
  auto shared = std::make_shared<const httpclient::Header>(std::move(headers));
  return httpclient::MakeMiddleware(
      [shared](const httpclient::Options& opts,
               httpclient::RoundTripperSharedPtr next) -> httpclient::RoundTripperSharedPtr {
        // This is decided when the round tripper is built, not per request; a client without the
        // option gets the next one back with no layer in between.
        if (!opts.forward_http_headers) return next;
        return httpclient::MakeRoundTripper([shared, next](httpclient::Request& req) {
          for (const auto& [name, values] : *shared) {
            // A header the request already has wins. With Accept on the request and Accept and
            // Cookie forwarded, only Cookie is added. The test stands outside the loop over
            // values: inside it, the first added value would make the second one of the same
            // header look already present and be dropped.
            if (!req.header.Get(name).empty()) continue;
            for (const std::string& v : values) req.header.Add(name, v);
          }
          return next->RoundTrip(req);
        });
      });
}

class HeaderMiddleware : public WrappingHandler<HeaderMiddleware> {
 public:
  using WrappingHandler::WrappingHandler;
  static constexpr OperationSet kOperations = kHTTPCalls;

  template <class Req, class Body>
  auto Around(const Context& ctx, const Req& req, Body&& body) -> BodyResult<Body> {
    httpclient::Header headers = ForwardedHeaders(req);
    // With nothing to forward, the context is passed on as it is and outgoing requests get no
    // extra step.
    if (headers.empty()) return body(ctx);
    return body(
        httpclient::WithContextualMiddleware(ctx, {ForwardHeadersMiddleware(std::move(headers))}));
  }
};

inline constexpr std::string_view kFromAlertHeader = "FromAlert";

std::string AlertValue(const QueryDataRequest& req) {
  auto it = req.headers.find(std::string(kFromAlertHeader));
  return it == req.headers.end() ? std::string() : it->second;
}
std::string AlertValue(const CheckHealthRequest& req) {
  auto it = req.headers.find(std::string(kFromAlertHeader));
  return it == req.headers.end() ? std::string() : it->second;
}
// Resource requests keep a list of values per header, so the first one is taken, and an empty list
// counts as no header.
std::string AlertValue(const CallResourceRequest& req) {
  auto it = req.headers.find(std::string(kFromAlertHeader));
  if (it == req.headers.end() || it->second.empty()) return std::string();
  return it->second.front();
}

class AlertForwarderMiddleware : public WrappingHandler<AlertForwarderMiddleware> {
 public:
  using WrappingHandler::WrappingHandler;
  static constexpr OperationSet kOperations = kHTTPCalls;

  template <class Req, class Body>
  auto Around(const Context& ctx, const Req& req, Body&& body) -> BodyResult<Body> {
    std::string value = AlertValue(req);
    if (value.empty()) return body(ctx);
    httpclient::MiddlewareConstSharedPtr mw = httpclient::MakeMiddleware(
        [value](const httpclient::Options&, httpclient::RoundTripperSharedPtr next) {
          return httpclient::MakeRoundTripper([value, next](httpclient::Request& r) {
            // Set replaces a value the request already carries, unlike the forwarding above, which
            // yields to it. The client's forward_http_headers option is not consulted here either.
            r.header.Set(kFromAlertHeader, value);
            return next->RoundTrip(r);
          });
        });
    return body(httpclient::WithContextualMiddleware(ctx, {std::move(mw)}));
  }
};

// ---- error source ---------------------------------------------------------------------------

class ErrorSourceMiddleware : public WrappingHandler<ErrorSourceMiddleware> {
 public:
  using WrappingHandler::WrappingHandler;
  static constexpr OperationSet kOperations = kAllButChunked;

  // Marks the call downstream for a downstream error; the error to return.
  static Error MarkCallError(const Context& ctx, const Error& err) {
    if (err.ok() || !config::IsDownstreamError(err)) return err;
    // If the source cannot be recorded, both errors are joined under the new one, so the original
    // failure is not lost to the caller.
    if (Error set = config::WithSource(ctx, config::kErrorSourceDownstream); !set.ok()) {
      return errors::Errorf("failed to set downstream error source: %w", errors::Join({set, err}));
    }
    return err;
  }

  template <class Req, class Body>
  auto Around(const Context& ctx, const Req&, Body&& body) -> BodyResult<Body> {
    // This layer works only on the way out, so the next handler gets the context unchanged.
    auto result = body(ctx);
    using R = decltype(result);
    Error err = ErrOf(result);
    if (!err.ok()) {
      Error marked = MarkCallError(ctx, err);
      // A different error means that recording the source failed, and only then is a new result
      // built from it. R may be an Error or a Result, and both can be made from an Error.
      // Otherwise the original result goes back untouched.
      if (!marked.SameAs(err)) return R(marked);
      return result;
    }
    if constexpr (std::is_same_v<R, Result<QueryDataResponse>>) {
      if (result->responses.empty()) return result;
      bool any_downstream = false;
      bool any_other = false;
      // The loop variable is a non-const reference, so the source and status filled in here are
      // part of the response that outer layers and the client see.
      for (auto& [ref_id, dr] : result->responses) {
        if (dr.error.ok()) continue;
        // A source chosen by the handler is kept, even if the error itself would suggest another;
        // only a missing one is derived. The same holds for the status below.
        if (!dr.error_source.IsValid()) {
          dr.error_source = config::IsDownstreamError(dr.error) ? config::kErrorSourceDownstream
                                                                : config::kErrorSourcePlugin;
        }
        if (!dr.status.IsValid()) dr.status = config::StatusFromError(dr.error);
        if (dr.error_source == config::kErrorSourceDownstream) {
          any_downstream = true;
        } else {
          any_other = true;
        }
      }
      // The whole call is marked downstream only if each failed query is. Two downstream failures
      // and one success mark it; one downstream and one plugin failure leave the call's source
      // alone, and so does a response without failures.
      if (any_downstream && !any_other) {
        if (Error set = config::WithSource(ctx, config::kErrorSourceDownstream); !set.ok()) {
          // The response goes back with the error: Result holds one of the two, so the
          // failure to record the source is what the caller sees.
          return R(errors::Errorf("failed to set downstream status source: %w", set));
        }
      }
    }
    return result;
  }
};

}  // namespace

HandlerMiddlewareSharedPtr NewTenantIDMiddleware() { return MiddlewareOf<TenantIDMiddleware>(); }

HandlerMiddlewareSharedPtr NewContextualLoggerMiddleware() {
  return MiddlewareOf<ContextualLoggerMiddleware>();
}

HandlerMiddlewareSharedPtr NewTracingMiddleware(tracing::TracerSharedPtr tracer) {
  return MiddlewareOf<TracingMiddleware>(std::move(tracer));
}

HandlerMiddlewareSharedPtr NewMetricsMiddleware(metrics::Registerer& registerer, std::string ns,
                                                bool include_plugin_id) {
  metrics::Opts opts;
  opts.ns = std::move(ns);
  opts.subsystem = "plugin";
  opts.name = "request_total";
  opts.help = "The total amount of plugin requests";
  std::vector<std::string> labels{"endpoint", "status", "status_source"};
  // plugin_id has to stay last, because MetricsMiddleware passes it as the fourth value.
  if (include_plugin_id) labels.push_back("plugin_id");
  auto counter = registerer.GetOrRegister(metrics::NewCounterVec(opts, std::move(labels)));
  return MiddlewareOf<MetricsMiddleware>(std::move(counter), include_plugin_id);
}

// Both arguments may be empty: a null logger selects the default one at call time, and without a
// params function the lines start with no extra pairs.
HandlerMiddlewareSharedPtr NewLoggerMiddleware(log::LoggerSharedPtr logger,
                                               LoggerParamsFunc params) {
  return MiddlewareOf<LoggerMiddleware>(std::move(logger), std::move(params));
}

HandlerMiddlewareSharedPtr NewHeaderMiddleware() { return MiddlewareOf<HeaderMiddleware>(); }

HandlerMiddlewareSharedPtr NewAlertForwarderMiddleware() {
  return MiddlewareOf<AlertForwarderMiddleware>();
}

HandlerMiddlewareSharedPtr NewErrorSourceMiddleware() {
  return MiddlewareOf<ErrorSourceMiddleware>();
}

// The order matters. With the first entry outermost, tenant and log attributes are in the context
// before the request logger uses it, and the error source layer is nearest the handler, so
// tracing, metrics and logging find the source recorded when their body call returns. Moving it
// outwards past one of them would make that layer read the source too early.
std::vector<HandlerMiddlewareSharedPtr> DefaultHandlerMiddlewares() {
  return {
      NewTenantIDMiddleware(),
      NewContextualLoggerMiddleware(),
      NewTracingMiddleware(tracing::DefaultTracer()),
      NewMetricsMiddleware(metrics::DefaultRegisterer(), "orvella", false),
      NewLoggerMiddleware(log::DefaultLogger(), nullptr),
      NewHeaderMiddleware(),
      NewAlertForwarderMiddleware(),
      harcapture::NewHARCaptureMiddleware(),
      NewErrorSourceMiddleware(),
  };
}

}  // namespace tarnix::backend
