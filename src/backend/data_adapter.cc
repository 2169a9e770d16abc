/*
 * Serves the two query calls in two layers. The outer gRPC overloads hand their work to RunCall,
 * and the context it supplies goes to the inner overloads, which convert the message, run the
 * handler and report a base::Error. ToGRPCStatus turns that error into a status only at the outer
 * edge, so the inner layer needs no ServerContext or ServerWriter.
 */
#include "backend/data_adapter.h"

#include <grpcpp/support/method_handler.h>

#include "backend/call_interceptor.h"
#include "backend/convert.h"
#include "backend/grpc_status.h"
#include "config/error_source.h"

namespace tarnix::backend {

using base::Error;

// Either handler may be null: both methods are registered regardless, and the missing one is
// noticed when a call arrives. The registered lambdas receive the raw `this` pointer, so the
// adapter must stay at the same address for as long as a server can dispatch to it. AddMethod
// takes ownership of the objects created here.
DataSDKAdapter::DataSDKAdapter(std::shared_ptr<QueryDataHandler> handler,
                               std::shared_ptr<QueryChunkedDataHandler> chunked_handler,
                               AdapterOptions options)
    : handler_(std::move(handler)),
      chunked_handler_(std::move(chunked_handler)),
      options_(std::move(options)) {
  // The methods of pluginv2.Data, in the order of the service definition.
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryData", grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<DataSDKAdapter, pluginv2::QueryDataRequest, EncodedReply,
                                           grpc::protobuf::MessageLite, EncodedReply>(
          [](DataSDKAdapter* service, grpc::ServerContext* sc,
             const pluginv2::QueryDataRequest* msg,
             EncodedReply* reply) { return service->QueryData(sc, msg, reply); },
          this)));
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryChunkedData", grpc::internal::RpcMethod::SERVER_STREAMING,
      new grpc::internal::ServerStreamingHandler<DataSDKAdapter, pluginv2::QueryChunkedDataRequest,
                                                 pluginv2::QueryChunkedDataResponse>(
          [](DataSDKAdapter* service, grpc::ServerContext* sc,
             const pluginv2::QueryChunkedDataRequest* msg,
             grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
            return service->QueryChunkedData(sc, msg, writer);
          },
          this)));
}

// Fills the reply as a protobuf message. When encoding fails, the reply may already hold some of
// the results, so use it only if no error came back.
Error DataSDKAdapter::QueryData(const base::Context& ctx, const pluginv2::QueryDataRequest& msg,
                                pluginv2::QueryDataResponse* reply) {
  if (!handler_) {
    return config::GRPCStatusErr(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                                 "not implemented");
  }
  QueryDataRequest req = ConvertFromProtobuf::QueryDataRequest(msg);
  base::Result<QueryDataResponse> resp = handler_->QueryData(ctx, req);
  // Only handler errors get the error source detail; an encoding error from the conversion below
  // is returned as it is.
  if (!resp.ok()) return EnrichWithErrorSourceInfo(resp.error());
  // The response is handed over, so that each frame is freed once it is encoded.
  return ConvertToProtobuf::QueryDataResponse(req.format, std::move(resp).value(), reply);
}

Error DataSDKAdapter::QueryData(const base::Context& ctx, const pluginv2::QueryDataRequest& msg,
                                EncodedReply* reply) {
  if (!handler_) {
    return config::GRPCStatusErr(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                                 "not implemented");
  }
  // The record outlives the handler call because its format also selects how the reply frames are
  // encoded.
  QueryDataRequest req = ConvertFromProtobuf::QueryDataRequest(msg);
  base::Result<QueryDataResponse> resp = handler_->QueryData(ctx, req);
  if (!resp.ok()) return EnrichWithErrorSourceInfo(resp.error());
  return ConvertToProtobuf::EncodedQueryDataResponse(req.format, std::move(resp).value(), reply);
}

Error DataSDKAdapter::QueryChunkedData(const base::Context& ctx,
                                       const pluginv2::QueryChunkedDataRequest& msg,
                                       const ChunkedDataWriterImpl::WriteFn& write) {
  // Unlike QueryData, a missing handler is reported inside the stream: one message with status 501
  // is written, and the call itself succeeds if that write does.
  if (!chunked_handler_) {
    pluginv2::QueryChunkedDataResponse r;
    r.set_status(501);
    return write(r);
  }
  QueryChunkedDataRequest req = ConvertFromProtobuf::QueryChunkedDataRequest(msg);
  // The writer lives on this stack frame, so a handler must finish using it before returning.
  ChunkedDataWriterImpl writer(req.format, write);
  return EnrichWithErrorSourceInfo(chunked_handler_->QueryChunkedData(ctx, req, writer));
}

grpc::Status DataSDKAdapter::QueryData(grpc::ServerContext* sc,
                                       const pluginv2::QueryDataRequest* msg,
                                       pluginv2::QueryDataResponse* reply) {
  return RunCall(options_, "/pluginv2.Data/QueryData", false, sc, [&](const base::Context& ctx) {
    return ToGRPCStatus(QueryData(ctx, *msg, reply));
  });
}

grpc::Status DataSDKAdapter::QueryData(grpc::ServerContext* sc,
                                       const pluginv2::QueryDataRequest* msg, EncodedReply* reply) {
  // The type of `reply` picks the EncodedReply overload here, while the method above reaches the
  // message overload through the same expression.
  return RunCall(options_, "/pluginv2.Data/QueryData", false, sc, [&](const base::Context& ctx) {
    return ToGRPCStatus(QueryData(ctx, *msg, reply));
  });
}

grpc::Status DataSDKAdapter::QueryChunkedData(
    grpc::ServerContext* sc, const pluginv2::QueryChunkedDataRequest* msg,
    grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
  return RunCall(
      options_, "/pluginv2.Data/QueryChunkedData", true, sc, [&](const base::Context& ctx) {
        return ToGRPCStatus(
            QueryChunkedData(ctx, *msg, [writer](const pluginv2::QueryChunkedDataResponse& r) {
              // Write returns false once the stream can take no more messages. Turning that into
              // an error lets the failure travel back through the chunk writer instead of being
              // lost.
              return writer->Write(r) ? Error() : StreamClosed();
            }));
      });
}

}  // namespace tarnix::backend
