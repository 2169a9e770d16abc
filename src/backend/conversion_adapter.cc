/*
 * Passes conversion calls to the handler through two overloads of ConvertObjects. The gRPC one
 * runs the other inside RunCall and turns its Error into a status. The other does the conversion
 * itself and can be called with just a context. The reply is filled only after the handler
 * succeeds.
 */
#include "backend/conversion_adapter.h"

#include "backend/call_interceptor.h"
#include "backend/convert.h"
#include "backend/grpc_status.h"
#include "config/error_source.h"

namespace tarnix::backend {

using base::Error;

ConversionSDKAdapter::ConversionSDKAdapter(std::shared_ptr<ConversionHandler> handler,
                                           AdapterOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

Error ConversionSDKAdapter::ConvertObjects(const base::Context& ctx,
                                           const pluginv2::ConversionRequest& msg,
                                           pluginv2::ConversionResponse* reply) {
  // On the gRPC path this check runs inside RunCall, so the interceptors see the unimplemented
  // answer too.
  if (!handler_) {
    return config::GRPCStatusErr(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                                 "not implemented");
  }
  auto res = handler_->ConvertObjects(ctx, ConvertFromProtobuf::ConversionRequest(msg));
  if (!res.ok()) return res.error();
  // The uid is the one in the handler's answer; it is not compared with the request's here.
  reply->set_uid(res->uid);
  if (res->result) *reply->mutable_result() = ConvertToProtobuf::StatusResult(*res->result);
  for (const RawObject& o : res->objects) *reply->add_objects() = ConvertToProtobuf::RawObject(o);
  return Error();
}

grpc::Status ConversionSDKAdapter::ConvertObjects(grpc::ServerContext* sc,
                                                  const pluginv2::ConversionRequest* msg,
                                                  pluginv2::ConversionResponse* reply) {
  return RunCall(
      options_, "/pluginv2.ResourceConversion/ConvertObjects", false, sc,
      [&](const base::Context& ctx) { return ToGRPCStatus(ConvertObjects(ctx, *msg, reply)); });
}

}  // namespace tarnix::backend
