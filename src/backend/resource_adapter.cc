/*
 * Answers a resource call by passing the request to the handler and streaming back what it sends.
 * The gRPC overload runs inside RunCall and supplies a send function over the stream writer. The
 * other overload converts the request, calls the handler and converts each response before it is
 * sent.
 */
#include "backend/resource_adapter.h"

#include "backend/call_interceptor.h"
#include "backend/convert.h"
#include "backend/grpc_status.h"
#include "config/error_source.h"

namespace tarnix::backend {

using base::Error;

ResourceSDKAdapter::ResourceSDKAdapter(std::shared_ptr<CallResourceHandler> handler,
                                       AdapterOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

Error ResourceSDKAdapter::CallResource(
    const base::Context& ctx, const pluginv2::CallResourceRequest& msg,
    const std::function<Error(const pluginv2::CallResourceResponse&)>& send) {
  // Without a handler the caller is sent one response with code 501, not a gRPC error.
  if (!handler_) {
    pluginv2::CallResourceResponse r;
    r.set_code(501);
    return send(r);
  }
  CallResourceRequest req = ConvertFromProtobuf::CallResourceRequest(msg);
  // The sender holds `send` by reference, so the handler must not use it after CallResource
  // returns.
  CallResourceResponseSenderFunc sender([&send](const CallResourceResponse& r) {
    return send(ConvertToProtobuf::CallResourceResponse(r));
  });
  return handler_->CallResource(ctx, req, sender);
}

grpc::Status ResourceSDKAdapter::CallResource(
    grpc::ServerContext* sc, const pluginv2::CallResourceRequest* msg,
    grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return RunCall(options_, "/pluginv2.Resource/CallResource", true, sc,
                 [&](const base::Context& ctx) {
                   return ToGRPCStatus(
                       CallResource(ctx, *msg, [writer](const pluginv2::CallResourceResponse& r) {
                         return writer->Write(r) ? Error() : StreamClosed();
                       }));
                 });
}

}  // namespace tarnix::backend
