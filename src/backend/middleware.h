// The handler chain: the Handlers record that dispatches each operation to its own handler, the
// MiddlewareHandler that sets up the call context and runs the wrapped chain, and
// HandlerFromMiddlewares, which builds that chain with the first middleware outermost.
//
// Context set-up (MiddlewareHandler, for every operation, in this order): a new status source
// cell holding "plugin", the Endpoint, a copy of the request's PluginContext, its host
// configuration, its User and its UserAgent. Everything a middleware adds after that lives in
// a derived context, so an inner middleware's additions are never seen by an outer one; only
// the status source cell is shared by reference.
//
// Thread-safety: the chain is built once and shared by all concurrent calls; nothing here
// holds mutable state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base_handler.h"
#include "backend/handler.h"
#include "backend/operations.h"
#include "backend/records.h"
#include "base/context.h"
#include "base/result.h"
#include "config/endpoint.h"

namespace tarnix::backend {

// A handler that forwards every operation unchanged to `next`.
std::shared_ptr<BaseHandler> NewBaseHandler(HandlerSharedPtr next);

// Declares every operation of TARNIX_BACKEND_OPERATIONS as an override (for the classes below;
// their definitions are generated in middleware.cc).
#define TARNIX_DECLARE_RESULT_OP(Op, Interface, Endpoint, Request, Response) \
  base::Result<Response> Op(const base::Context& ctx, const Request& req) override;
#define TARNIX_DECLARE_SENDER_OP(Op, Interface, Endpoint, Request, Sender) \
  base::Error Op(const base::Context& ctx, const Request& req, Sender& sender) override;

// Dispatches each operation to the handler of its kind: both admission operations to the
// admission handler, the three stream operations to the stream handler. Calling an operation
// whose handler is not set is a programming error.
class Handlers : public Handler {
 public:
  std::shared_ptr<backend::QueryDataHandler> query_data_handler;
  std::shared_ptr<backend::QueryChunkedDataHandler> query_chunked_data_handler;
  std::shared_ptr<backend::CheckHealthHandler> check_health_handler;
  std::shared_ptr<backend::CallResourceHandler> call_resource_handler;
  std::shared_ptr<backend::CollectMetricsHandler> collect_metrics_handler;
  std::shared_ptr<backend::StreamHandler> stream_handler;
  std::shared_ptr<backend::AdmissionHandler> admission_handler;
  std::shared_ptr<backend::ConversionHandler> conversion_handler;

  TARNIX_BACKEND_OPERATIONS(TARNIX_DECLARE_RESULT_OP, TARNIX_DECLARE_SENDER_OP)

 private:
  // The field that serves the operations of each handler interface.
  QueryDataHandler* For(QueryDataHandler*) const { return query_data_handler.get(); }
  QueryChunkedDataHandler* For(QueryChunkedDataHandler*) const {
    return query_chunked_data_handler.get();
  }
  CheckHealthHandler* For(CheckHealthHandler*) const { return check_health_handler.get(); }
  CallResourceHandler* For(CallResourceHandler*) const { return call_resource_handler.get(); }
  CollectMetricsHandler* For(CollectMetricsHandler*) const { return collect_metrics_handler.get(); }
  StreamHandler* For(StreamHandler*) const { return stream_handler.get(); }
  AdmissionHandler* For(AdmissionHandler*) const { return admission_handler.get(); }
  ConversionHandler* For(ConversionHandler*) const { return conversion_handler.get(); }
};

// The fully wrapped chain, as the adapters call it. Each operation sets up the call context
// (see the header comment) and calls the same operation of the chain. Requests and senders are
// references, so the "absent request" failures of a pointer-based interface cannot occur.
class MiddlewareHandler : public Handler {
 public:
  explicit MiddlewareHandler(HandlerSharedPtr handler) : handler_(std::move(handler)) {}

  TARNIX_BACKEND_OPERATIONS(TARNIX_DECLARE_RESULT_OP, TARNIX_DECLARE_SENDER_OP)

  // The call context that the chain sees for an operation of `endpoint` on behalf of `pc`.
  static base::Context SetUpContext(const base::Context& ctx, const config::Endpoint& endpoint,
                                    const config::PluginContext& pc);

 private:
  HandlerSharedPtr handler_;
};

#undef TARNIX_DECLARE_SENDER_OP
#undef TARNIX_DECLARE_RESULT_OP

// Wraps `final` in `middlewares` (the first one outermost). Fails with "finalHandler cannot be
// nil" without a final handler.
base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    HandlerSharedPtr final, const std::vector<HandlerMiddlewareSharedPtr>& middlewares);

}  // namespace tarnix::backend
