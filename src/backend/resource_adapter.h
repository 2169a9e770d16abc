// ResourceSDKAdapter: the pluginv2.Resource service over the CallResource handler; every
// response the handler sends becomes one message of the reply stream.
//
// Thread-safety: created once and shared by all concurrent calls; holds no per-call state.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>

#include "backend.grpc.pb.h"
#include "backend/call_interceptor.h"
#include "backend/handler.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnix::backend {

// pluginv2.Resource.
class ResourceSDKAdapter : public pluginv2::Resource::Service {
 public:
  explicit ResourceSDKAdapter(std::shared_ptr<CallResourceHandler> handler,
                              AdapterOptions options = {});

  base::Error CallResource(
      const base::Context& ctx, const pluginv2::CallResourceRequest& msg,
      const std::function<base::Error(const pluginv2::CallResourceResponse&)>& send);

  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* msg,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  std::shared_ptr<CallResourceHandler> handler_;
  AdapterOptions options_;
};

}  // namespace tarnix::backend
