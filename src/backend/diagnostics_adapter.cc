/*
 * Answers the two diagnostics calls in two layers. The gRPC overloads run inside RunCall, which
 * supplies the context, and delegate to the overloads that return a base Error; ToGRPCStatus then
 * turns that error into the status of the call. Health comes from the handler and is mapped back
 * to the wire enum, while metrics are read straight from the gatherer and written as text, without
 * asking the handler.
 */
#include "backend/diagnostics_adapter.h"

#include "backend/call_interceptor.h"
#include "backend/convert.h"
#include "backend/grpc_status.h"
#include "config/error_source.h"

namespace tarnix::backend {

using base::Error;

DiagnosticsSDKAdapter::DiagnosticsSDKAdapter(std::shared_ptr<CheckHealthHandler> handler,
                                             metrics::Gatherer* gatherer, AdapterOptions options)
    : handler_(std::move(handler)), gatherer_(gatherer), options_(std::move(options)) {}

Error DiagnosticsSDKAdapter::CheckHealth(const base::Context& ctx,
                                         const pluginv2::CheckHealthRequest& msg,
                                         pluginv2::CheckHealthResponse* reply) {
  if (!handler_) {
    // Message and JSON details stay unset on this path.
    reply->set_status(pluginv2::CheckHealthResponse::OK);
    return Error();
  }
  CheckHealthRequest req = ConvertFromProtobuf::CheckHealthRequest(msg);
  base::Result<CheckHealthResult> res = handler_->CheckHealth(ctx, req);
  if (!res.ok()) return res.error();
  switch (res->status) {
    case HealthStatus::kUnknown:
      reply->set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
    case HealthStatus::kOk:
      reply->set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::kError:
      reply->set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    default:
      // A status outside the three enumerators is a programming error, so it panics instead of
      // reporting a health state nobody returned.
      base::ThrowPanic("unsupported protobuf health status type in sdk");
  }
  reply->set_message(res->message);
  reply->set_jsondetails(res->json_details);
  return Error();
}

Error DiagnosticsSDKAdapter::CollectMetrics(const base::Context& ctx,
                                            const pluginv2::CollectMetricsRequest& msg,
                                            pluginv2::CollectMetricsResponse* reply) {
  if (gatherer_ == nullptr) {
    // Touching the submessage marks it as present, so the client receives an empty payload and not
    // a missing one.
    reply->mutable_metrics();
    return Error();
  }
  auto families = gatherer_->Gather();
  if (!families.ok()) return families.error();
  // The families are appended one after another directly into the reply's field, which avoids
  // building the whole text in a second string.
  std::string* text = reply->mutable_metrics()->mutable_prometheus();
  for (const auto& family : *families) metrics::AppendFamilyText(*text, family);
  return Error();
}

grpc::Status DiagnosticsSDKAdapter::CheckHealth(grpc::ServerContext* sc,
                                                const pluginv2::CheckHealthRequest* msg,
                                                pluginv2::CheckHealthResponse* reply) {
  return RunCall(
      options_, "/pluginv2.Diagnostics/CheckHealth", false, sc,
      [&](const base::Context& ctx) { return ToGRPCStatus(CheckHealth(ctx, *msg, reply)); });
}

grpc::Status DiagnosticsSDKAdapter::CollectMetrics(grpc::ServerContext* sc,
                                                   const pluginv2::CollectMetricsRequest* msg,
                                                   pluginv2::CollectMetricsResponse* reply) {
  return RunCall(
      options_, "/pluginv2.Diagnostics/CollectMetrics", false, sc,
      [&](const base::Context& ctx) { return ToGRPCStatus(CollectMetrics(ctx, *msg, reply)); });
}

}  // namespace tarnix::backend
