// ConversionSDKAdapter: the pluginv2.ResourceConversion service over the conversion handler
// (which the serving layer makes query-aware, see query_conversion_handler.h).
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

// pluginv2.ResourceConversion. Without a handler ConvertObjects fails with Unimplemented "not
// implemented".
class ConversionSDKAdapter : public pluginv2::ResourceConversion::Service {
 public:
  explicit ConversionSDKAdapter(std::shared_ptr<ConversionHandler> handler,
                                AdapterOptions options = {});

  base::Error ConvertObjects(const base::Context& ctx, const pluginv2::ConversionRequest& msg,
                             pluginv2::ConversionResponse* reply);
  grpc::Status ConvertObjects(grpc::ServerContext* sc, const pluginv2::ConversionRequest* msg,
                              pluginv2::ConversionResponse* reply) override;

 private:
  std::shared_ptr<ConversionHandler> handler_;
  AdapterOptions options_;
};

}  // namespace tarnix::backend
