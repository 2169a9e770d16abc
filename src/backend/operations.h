// The host operations of a Handler, listed once. Everything that only wraps or forwards an
// operation (BaseHandler, Handlers, MiddlewareHandler, the standard middlewares) is generated
// from this list, so adding an operation means adding one line here, its handler interface in
// handler.h, its endpoint in middleware.h and its adapter.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace tarnix::backend {

// TARNIX_BACKEND_OPERATIONS(RESULT, SENDER) expands RESULT or SENDER once per operation, in the
// order of the Handler interface:
//   RESULT(Op, Interface, Endpoint, Request, Response)
//       base::Result<Response> Op(const base::Context&, const Request&)
//   SENDER(Op, Interface, Endpoint, Request, Sender)
//       base::Error Op(const base::Context&, const Request&, Sender&)
// `Interface` is the handler interface that declares the operation and `Endpoint` the constant
// that MiddlewareHandler stores in the call's context.
#define TARNIX_BACKEND_OPERATIONS(RESULT, SENDER)                                                  \
  SENDER(CallResource, CallResourceHandler, config::kEndpointCallResource, CallResourceRequest,    \
         CallResourceResponseSender)                                                               \
  RESULT(CheckHealth, CheckHealthHandler, config::kEndpointCheckHealth, CheckHealthRequest,        \
         CheckHealthResult)                                                                        \
  RESULT(CollectMetrics, CollectMetricsHandler, config::kEndpointCollectMetrics,                   \
         CollectMetricsRequest, CollectMetricsResult)                                              \
  RESULT(ConvertObjects, ConversionHandler, config::kEndpointConvertObjects, ConversionRequest,    \
         ConversionResponse)                                                                       \
  RESULT(MutateAdmission, AdmissionHandler, config::kEndpointMutateAdmission, AdmissionRequest,    \
         MutationResponse)                                                                         \
  RESULT(PublishStream, StreamHandler, config::kEndpointPublishStream, PublishStreamRequest,       \
         PublishStreamResponse)                                                                    \
  SENDER(QueryChunkedData, QueryChunkedDataHandler, config::kEndpointQueryChunkedData,             \
         QueryChunkedDataRequest, ChunkedDataWriter)                                               \
  RESULT(QueryData, QueryDataHandler, config::kEndpointQueryData, QueryDataRequest,                \
         QueryDataResponse)                                                                        \
  SENDER(RunStream, StreamHandler, config::kEndpointRunStream, RunStreamRequest, StreamSender)     \
  RESULT(SubscribeStream, StreamHandler, config::kEndpointSubscribeStream, SubscribeStreamRequest, \
         SubscribeStreamResponse)                                                                  \
  RESULT(ValidateAdmission, AdmissionHandler, config::kEndpointValidateAdmission,                  \
         AdmissionRequest, ValidationResponse)

// One enumerator per operation: kCallResource, kCheckHealth, ...
enum class Operation : uint8_t {
#define TARNIX_OPERATION_ENUMERATOR(Op, ...) k##Op,
  TARNIX_BACKEND_OPERATIONS(TARNIX_OPERATION_ENUMERATOR, TARNIX_OPERATION_ENUMERATOR)
#undef TARNIX_OPERATION_ENUMERATOR
      kCount
};

// A set of operations (which ones a middleware acts on).
class OperationSet {
 public:
  constexpr OperationSet() = default;
  constexpr OperationSet(std::initializer_list<Operation> ops) {
    for (Operation op : ops) bits_ |= Bit(op);
  }
  static constexpr OperationSet All() {
    OperationSet s;
    s.bits_ = (uint32_t{1} << static_cast<int>(Operation::kCount)) - 1;
    return s;
  }
  constexpr OperationSet Without(Operation op) const {
    OperationSet s = *this;
    s.bits_ &= ~Bit(op);
    return s;
  }
  constexpr bool Has(Operation op) const { return (bits_ & Bit(op)) != 0; }

 private:
  static constexpr uint32_t Bit(Operation op) { return uint32_t{1} << static_cast<int>(op); }
  uint32_t bits_ = 0;
};

}  // namespace tarnix::backend
