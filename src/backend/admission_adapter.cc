/*
 * Answers admission calls by turning the protobuf request into a plain record, asking the handler
 * and copying its answer into the reply. Both entry points take the same path: RunCall builds the
 * call's context and runs the interceptors, then the lambda converts, calls the handler and fills
 * the reply on success. The handler and the options are set in the constructor and only read
 * afterwards.
 */
#include "backend/admission_adapter.h"

#include "backend/call_interceptor.h"
#include "backend/convert.h"
#include "backend/grpc_status.h"
#include "config/error_source.h"

namespace tarnix::backend {

using base::Error;

AdmissionSDKAdapter::AdmissionSDKAdapter(std::shared_ptr<AdmissionHandler> handler,
                                         AdapterOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

namespace {

// Both reply messages have these setters, so one template serves them. The result is set only when
// the handler gave one, which keeps a missing result distinct from an empty one.
template <class Reply, class Record>
void CopyAdmissionReply(const Record& r, Reply* reply) {
  reply->set_allowed(r.allowed);
  if (r.result) *reply->mutable_result() = ConvertToProtobuf::StatusResult(*r.result);
  for (const auto& w : r.warnings) reply->add_warnings(w);
}

}  // namespace

grpc::Status AdmissionSDKAdapter::ValidateAdmission(grpc::ServerContext* sc,
                                                    const pluginv2::AdmissionRequest* msg,
                                                    pluginv2::ValidationResponse* reply) {
  // Returns before RunCall, so without a handler no interceptor sees the call.
  if (!handler_) return NotImplemented();
  return RunCall(options_, "/pluginv2.AdmissionControl/ValidateAdmission", false, sc,
                 [&](const base::Context& ctx) {
                   auto res = handler_->ValidateAdmission(
                       ctx, ConvertFromProtobuf::AdmissionRequest(*msg));
                   // A refusal is not an error: allowed = false travels in the reply with an OK
                   // status, while an error leaves the reply unfilled.
                   if (!res.ok()) return ToGRPCStatus(res.error());
                   CopyAdmissionReply(*res, reply);
                   return grpc::Status::OK;
                 });
}

grpc::Status AdmissionSDKAdapter::MutateAdmission(grpc::ServerContext* sc,
                                                  const pluginv2::AdmissionRequest* msg,
                                                  pluginv2::MutationResponse* reply) {
  if (!handler_) return NotImplemented();
  return RunCall(options_, "/pluginv2.AdmissionControl/MutateAdmission", false, sc,
                 [&](const base::Context& ctx) {
                   auto res =
                       handler_->MutateAdmission(ctx, ConvertFromProtobuf::AdmissionRequest(*msg));
                   if (!res.ok()) return ToGRPCStatus(res.error());
                   CopyAdmissionReply(*res, reply);
                   reply->set_object_bytes(res->object_bytes);
                   return grpc::Status::OK;
                 });
}

}  // namespace tarnix::backend
