/*
 * Routes backend calls to the data source instance that belongs to the plugin context of the
 * request. Each operation first obtains the instance through Get, then asks by a runtime cast
 * whether it implements the matching handler interface, and passes the call on unchanged. What
 * differs between operations is how a failed lookup is reported: most return the error, while
 * queries and health checks can turn it into a normal response.
 */
#include "grpcplugin/manager.h"

#include <grpcpp/support/status.h>

#include "config/error_source.h"

namespace tarnix::grpcplugin {

using backend::instancemgmt::InstanceSharedPtr;
using base::Context;
using base::Error;
using base::Result;

namespace {

// The source carried by an error-with-source anywhere in the chain of `err`.
const config::ErrorWithSource* SourceOf(const Error& err) {
  return errors::As<config::ErrorWithSource>(err);
}

}  // namespace

Error Unimplemented() {
  return config::GRPCStatusErr(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED), "unimplemented");
}

// The handler methods below all fetch their instance through this call, so a change here affects
// every operation.
Result<InstanceSharedPtr> Manager::Get(const Context& ctx, const config::PluginContext& pc) {
  return instance_manager_->Get(ctx, pc);
}

// Hands the callback to the instance manager instead of returning an instance; no handler
// interface is checked on this path.
Error Manager::Do(const Context& ctx, const config::PluginContext& pc,
                  const backend::instancemgmt::InstanceCallback& callback) {
  return instance_manager_->Do(ctx, pc, callback);
}

Result<backend::QueryDataResponse> Manager::QueryData(const Context& ctx,
                                                      const backend::QueryDataRequest& req) {
  Result<InstanceSharedPtr> instance = Get(ctx, req.plugin_context);
  if (!instance.ok()) {
    const config::ErrorWithSource* with_source = SourceOf(instance.error());
    // Both conditions are needed: the response is keyed by ref_id, so without a query there is
    // nowhere to put the error, and without a source there is nothing to tag it with. In either
    // case the plain error is returned.
    if (!req.queries.empty() && with_source != nullptr) {
      backend::QueryDataResponse resp;
      // Indexing creates the entry. Only the first query gets the error: with queries A and B the
      // response holds A alone.
      backend::DataResponse& dr = resp.responses[req.queries.front().ref_id];
      dr.error = instance.error();
      dr.error_source = with_source->Source();
      return resp;
    }
    return instance.error();
  }
  // The cast yields a second shared pointer, so the instance stays alive until the handler
  // returns, even if the manager lets go of it meanwhile. A null result means the interface is not
  // implemented.
  if (auto h = std::dynamic_pointer_cast<backend::QueryDataHandler>(*instance)) {
    return h->QueryData(ctx, req);
  }
  return Unimplemented();
}

Error Manager::QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                                backend::ChunkedDataWriter& writer) {
  Result<InstanceSharedPtr> instance = Get(ctx, req.plugin_context);
  // Unlike QueryData, the lookup error is returned as it is, with or without a source, and nothing
  // is written to the writer.
  if (!instance.ok()) return instance.error();
  if (auto h = std::dynamic_pointer_cast<backend::QueryChunkedDataHandler>(*instance)) {
    return h->QueryChunkedData(ctx, req, writer);
  }
  return Unimplemented();
}

Result<backend::CheckHealthResult> Manager::CheckHealth(const Context& ctx,
                                                        const backend::CheckHealthRequest& req) {
  Result<InstanceSharedPtr> instance = Get(ctx, req.plugin_context);
  if (!instance.ok()) {
    backend::CheckHealthResult result;
    // The failed lookup is reported as a successful call with an error status, so the caller gets
    // the message as a health result. A missing CheckHealthHandler, in contrast, still ends as an
    // Unimplemented error.
    result.status = backend::HealthStatus::kError;
    result.message = instance.error().Message();
    return result;
  }
  if (auto h = std::dynamic_pointer_cast<backend::CheckHealthHandler>(*instance)) {
    return h->CheckHealth(ctx, req);
  }
  return Unimplemented();
}

Error Manager::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                            backend::CallResourceResponseSender& sender) {
  Result<InstanceSharedPtr> instance = Get(ctx, req.plugin_context);
  // The sender has not been used at this point, so a failed lookup produces an error and no
  // partial response.
  if (!instance.ok()) return instance.error();
  if (auto h = std::dynamic_pointer_cast<backend::CallResourceHandler>(*instance)) {
    return h->CallResource(ctx, req, sender);
  }
  return Unimplemented();
}

Result<backend::SubscribeStreamResponse> Manager::SubscribeStream(
    const Context& ctx, const backend::SubscribeStreamRequest& req) {
  Result<InstanceSharedPtr> instance = Get(ctx, req.plugin_context);
  if (!instance.ok()) return instance.error();
  // Subscribing, publishing and running share the one StreamHandler interface, so an instance
  // supports either all three or none as far as this cast can tell.
  if (auto h = std::dynamic_pointer_cast<backend::StreamHandler>(*instance)) {
    return h->SubscribeStream(ctx, req);
  }
  return Unimplemented();
}

Result<backend::PublishStreamResponse> Manager::PublishStream(
    const Context& ctx, const backend::PublishStreamRequest& req) {
  Result<InstanceSharedPtr> instance = Get(ctx, req.plugin_context);
  if (!instance.ok()) return instance.error();
  if (auto h = std::dynamic_pointer_cast<backend::StreamHandler>(*instance)) {
    return h->PublishStream(ctx, req);
  }
  return Unimplemented();
}

Error Manager::RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                         backend::StreamSender& sender) {
  Result<InstanceSharedPtr> instance = Get(ctx, req.plugin_context);
  if (!instance.ok()) return instance.error();
  if (auto h = std::dynamic_pointer_cast<backend::StreamHandler>(*instance)) {
    // The sender is passed by reference and belongs to the caller; it has to outlive this call.
    return h->RunStream(ctx, req, sender);
  }
  return Unimplemented();
}

}  // namespace tarnix::grpcplugin
