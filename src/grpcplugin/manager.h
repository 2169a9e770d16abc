// Automatic instance management: the final handler of the chain. For every call it gets the
// data source instance of the call's plugin context from the instance manager and forwards the
// call to it when the instance offers that operation (implements the handler interface);
// otherwise the call ends with Unimplemented "unimplemented". A failed lookup becomes a
// source-tagged query response (QueryData), an ERROR health result (CheckHealth) or the call's
// error. Holds nothing but the instance manager; safe for concurrent calls.
#pragma once

#include <memory>

#include "backend/handler.h"
#include "backend/instancemgmt.h"

namespace tarnix::grpcplugin {

class Manager : public backend::QueryDataHandler,
                public backend::QueryChunkedDataHandler,
                public backend::CheckHealthHandler,
                public backend::CallResourceHandler,
                public backend::StreamHandler {
 public:
  explicit Manager(backend::instancemgmt::InstanceManagerSharedPtr instance_manager)
      : instance_manager_(std::move(instance_manager)) {}

  base::Result<backend::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const backend::QueryDataRequest& req) override;
  base::Error QueryChunkedData(const base::Context& ctx,
                               const backend::QueryChunkedDataRequest& req,
                               backend::ChunkedDataWriter& writer) override;
  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context& ctx, const backend::CheckHealthRequest& req) override;
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override;
  base::Result<backend::SubscribeStreamResponse> SubscribeStream(
      const base::Context& ctx, const backend::SubscribeStreamRequest& req) override;
  base::Result<backend::PublishStreamResponse> PublishStream(
      const base::Context& ctx, const backend::PublishStreamRequest& req) override;
  base::Error RunStream(const base::Context& ctx, const backend::RunStreamRequest& req,
                        backend::StreamSender& sender) override;

  base::Result<backend::instancemgmt::InstanceSharedPtr> Get(const base::Context& ctx,
                                                             const config::PluginContext& pc);
  base::Error Do(const base::Context& ctx, const config::PluginContext& pc,
                 const backend::instancemgmt::InstanceCallback& callback);

 private:
  backend::instancemgmt::InstanceManagerSharedPtr instance_manager_;
};

// The gRPC status error Unimplemented "unimplemented".
base::Error Unimplemented();

}  // namespace tarnix::grpcplugin
