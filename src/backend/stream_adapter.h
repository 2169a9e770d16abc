// StreamSDKAdapter: the pluginv2.Stream service over the stream handler.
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

// pluginv2.Stream. Without a handler every method fails with Unimplemented "not implemented".
class StreamSDKAdapter : public pluginv2::Stream::Service {
 public:
  explicit StreamSDKAdapter(std::shared_ptr<StreamHandler> handler, AdapterOptions options = {});

  grpc::Status SubscribeStream(grpc::ServerContext* sc, const pluginv2::SubscribeStreamRequest* msg,
                               pluginv2::SubscribeStreamResponse* reply) override;
  grpc::Status PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* msg,
                             pluginv2::PublishStreamResponse* reply) override;
  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* msg,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  std::shared_ptr<StreamHandler> handler_;
  AdapterOptions options_;
};

}  // namespace tarnix::backend
