// The handler contracts: one small interface per kind of host call, Handler, which joins them
// all, and HandlerMiddleware, a member of the chain. The service adapters call these with
// records converted from the wire; the middleware chain wraps a Handler in further Handlers
// (base_handler.h). The operations are listed once in operations.h.
//
// Contract shared by every operation: `ctx` is the call's context (cancellation, deadline and
// the values the chain stored); a handler returns either a response or an error; a failed
// QueryData call is an error of the call as a whole, while the failure of one query is put
// into that query's DataResponse. Handlers are shared by all concurrent calls and must be
// safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "backend/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tarnix::backend {

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                                    const QueryDataRequest& req) = 0;
};

class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  // Writes frames and errors through `writer` as they are produced.
  virtual base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                                       ChunkedDataWriter& writer) = 0;
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                      const CheckHealthRequest& req) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  // Sends as many responses through `sender` as the resource needs (normally one).
  virtual base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                   CallResourceResponseSender& sender) = 0;
};

class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                            const CollectMetricsRequest& req) = 0;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                            const PublishStreamRequest& req) = 0;
  // Sends packets through `sender` until the stream ends or `ctx` is cancelled.
  virtual base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                StreamSender& sender) = 0;
  virtual base::Result<SubscribeStreamResponse> SubscribeStream(
      const base::Context& ctx, const SubscribeStreamRequest& req) = 0;
};

class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                         const AdmissionRequest& req) = 0;
  virtual base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                             const AdmissionRequest& req) = 0;
};

class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                          const ConversionRequest& req) = 0;
};

class QueryConversionHandler {
 public:
  virtual ~QueryConversionHandler() = default;
  virtual base::Result<QueryConversionResponse> ConvertQueryDataRequest(
      const base::Context& ctx, const QueryDataRequest& req) = 0;
};

// All eleven operations of TARNIX_BACKEND_OPERATIONS (operations.h): CallResource, CheckHealth,
// CollectMetrics, ConvertObjects, MutateAdmission, PublishStream, QueryChunkedData, QueryData,
// RunStream, SubscribeStream, ValidateAdmission.
class Handler : public CallResourceHandler,
                public CheckHealthHandler,
                public CollectMetricsHandler,
                public ConversionHandler,
                public AdmissionHandler,
                public StreamHandler,
                public QueryChunkedDataHandler,
                public QueryDataHandler {
 public:
  ~Handler() override = default;
};

using HandlerSharedPtr = std::shared_ptr<Handler>;

// Wraps a handler in another one (a member of the middleware chain).
class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  // A handler that acts on some operations and forwards the call to `next`.
  virtual HandlerSharedPtr CreateHandlerMiddleware(HandlerSharedPtr next) = 0;
};

using HandlerMiddlewareSharedPtr = std::shared_ptr<HandlerMiddleware>;

// Adapts a plain function (Handler -> Handler) to HandlerMiddleware.
class HandlerMiddlewareFunc : public HandlerMiddleware {
 public:
  using Fn = std::function<HandlerSharedPtr(HandlerSharedPtr)>;
  explicit HandlerMiddlewareFunc(Fn fn) : fn_(std::move(fn)) {}
  HandlerSharedPtr CreateHandlerMiddleware(HandlerSharedPtr next) override {
    return fn_(std::move(next));
  }

 private:
  Fn fn_;
};

}  // namespace tarnix::backend
