#include "backend/middleware.h"

#include "config/config.h"
#include "config/error_source.h"
#include "config/useragent.h"

namespace tarnix::backend {

namespace {

[[noreturn]] void MissingHandler(std::string_view what) {
  base::ThrowPanic(std::string(what) + " handler is not set");
}

}  // namespace

std::shared_ptr<BaseHandler> NewBaseHandler(HandlerPtr next) {
  return std::make_shared<BaseHandler>(std::move(next));
}

// ---- Handlers -------------------------------------------------------------------------------

base::Error Handlers::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                   CallResourceResponseSender& sender) {
  if (!call_resource_handler) MissingHandler("CallResource");
  return call_resource_handler->CallResource(ctx, req, sender);
}

base::Result<CheckHealthResult> Handlers::CheckHealth(const base::Context& ctx,
                                                      const CheckHealthRequest& req) {
  if (!check_health_handler) MissingHandler("CheckHealth");
  return check_health_handler->CheckHealth(ctx, req);
}

base::Result<CollectMetricsResult> Handlers::CollectMetrics(const base::Context& ctx,
                                                            const CollectMetricsRequest& req) {
  if (!collect_metrics_handler) MissingHandler("CollectMetrics");
  return collect_metrics_handler->CollectMetrics(ctx, req);
}

base::Result<ConversionResponse> Handlers::ConvertObjects(const base::Context& ctx,
                                                          const ConversionRequest& req) {
  if (!conversion_handler) MissingHandler("ConvertObjects");
  return conversion_handler->ConvertObjects(ctx, req);
}

base::Result<MutationResponse> Handlers::MutateAdmission(const base::Context& ctx,
                                                         const AdmissionRequest& req) {
  if (!admission_handler) MissingHandler("MutateAdmission");
  return admission_handler->MutateAdmission(ctx, req);
}

base::Result<PublishStreamResponse> Handlers::PublishStream(const base::Context& ctx,
                                                            const PublishStreamRequest& req) {
  if (!stream_handler) MissingHandler("PublishStream");
  return stream_handler->PublishStream(ctx, req);
}

base::Error Handlers::QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                                       ChunkedDataWriter& writer) {
  if (!query_chunked_data_handler) MissingHandler("QueryChunkedData");
  return query_chunked_data_handler->QueryChunkedData(ctx, req, writer);
}

base::Result<QueryDataResponse> Handlers::QueryData(const base::Context& ctx,
                                                    const QueryDataRequest& req) {
  if (!query_data_handler) MissingHandler("QueryData");
  return query_data_handler->QueryData(ctx, req);
}

base::Error Handlers::RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                StreamSender& sender) {
  if (!stream_handler) MissingHandler("RunStream");
  return stream_handler->RunStream(ctx, req, sender);
}

base::Result<SubscribeStreamResponse> Handlers::SubscribeStream(const base::Context& ctx,
                                                                const SubscribeStreamRequest& req) {
  if (!stream_handler) MissingHandler("SubscribeStream");
  return stream_handler->SubscribeStream(ctx, req);
}

base::Result<ValidationResponse> Handlers::ValidateAdmission(const base::Context& ctx,
                                                             const AdmissionRequest& req) {
  if (!admission_handler) MissingHandler("ValidateAdmission");
  return admission_handler->ValidateAdmission(ctx, req);
}

// ---- MiddlewareHandler ----------------------------------------------------------------------

base::Context MiddlewareHandler::SetUpContext(const base::Context& ctx,
                                              const config::Endpoint& endpoint,
                                              const config::PluginContext& pc) {
  base::Context c = config::InitErrorSource(ctx);
  c = config::WithEndpoint(c, endpoint);
  c = config::WithPluginContext(c, pc);
  c = config::ContextWithOrvellaConfig(c, pc.orvella_config);
  c = config::WithUser(c, pc.user);
  return config::useragent::WithUserAgent(c, pc.user_agent);
}

base::Error MiddlewareHandler::CallResource(const base::Context& ctx,
                                            const CallResourceRequest& req,
                                            CallResourceResponseSender& sender) {
  return handler_->CallResource(
      SetUpContext(ctx, config::kEndpointCallResource, req.plugin_context), req, sender);
}

base::Result<CheckHealthResult> MiddlewareHandler::CheckHealth(const base::Context& ctx,
                                                               const CheckHealthRequest& req) {
  return handler_->CheckHealth(SetUpContext(ctx, config::kEndpointCheckHealth, req.plugin_context),
                               req);
}

base::Result<CollectMetricsResult> MiddlewareHandler::CollectMetrics(
    const base::Context& ctx, const CollectMetricsRequest& req) {
  return handler_->CollectMetrics(
      SetUpContext(ctx, config::kEndpointCollectMetrics, req.plugin_context), req);
}

base::Result<ConversionResponse> MiddlewareHandler::ConvertObjects(const base::Context& ctx,
                                                                   const ConversionRequest& req) {
  return handler_->ConvertObjects(
      SetUpContext(ctx, config::kEndpointConvertObjects, req.plugin_context), req);
}

base::Result<MutationResponse> MiddlewareHandler::MutateAdmission(const base::Context& ctx,
                                                                  const AdmissionRequest& req) {
  return handler_->MutateAdmission(
      SetUpContext(ctx, config::kEndpointMutateAdmission, req.plugin_context), req);
}

base::Result<PublishStreamResponse> MiddlewareHandler::PublishStream(
    const base::Context& ctx, const PublishStreamRequest& req) {
  return handler_->PublishStream(
      SetUpContext(ctx, config::kEndpointPublishStream, req.plugin_context), req);
}

base::Error MiddlewareHandler::QueryChunkedData(const base::Context& ctx,
                                                const QueryChunkedDataRequest& req,
                                                ChunkedDataWriter& writer) {
  return handler_->QueryChunkedData(
      SetUpContext(ctx, config::kEndpointQueryChunkedData, req.plugin_context), req, writer);
}

base::Result<QueryDataResponse> MiddlewareHandler::QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) {
  return handler_->QueryData(SetUpContext(ctx, config::kEndpointQueryData, req.plugin_context),
                             req);
}

base::Error MiddlewareHandler::RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                         StreamSender& sender) {
  return handler_->RunStream(SetUpContext(ctx, config::kEndpointRunStream, req.plugin_context), req,
                             sender);
}

base::Result<SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(
    const base::Context& ctx, const SubscribeStreamRequest& req) {
  return handler_->SubscribeStream(
      SetUpContext(ctx, config::kEndpointSubscribeStream, req.plugin_context), req);
}

base::Result<ValidationResponse> MiddlewareHandler::ValidateAdmission(const base::Context& ctx,
                                                                      const AdmissionRequest& req) {
  return handler_->ValidateAdmission(
      SetUpContext(ctx, config::kEndpointValidateAdmission, req.plugin_context), req);
}

base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    HandlerPtr final, const std::vector<HandlerMiddlewarePtr>& middlewares) {
  if (!final) return errors::New("finalHandler cannot be nil");
  HandlerPtr h = std::move(final);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    h = (*it)->CreateHandlerMiddleware(std::move(h));
  }
  return std::make_shared<MiddlewareHandler>(std::move(h));
}

}  // namespace tarnix::backend
