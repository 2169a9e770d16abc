// AdmissionSDKAdapter: the pluginv2.AdmissionControl service over the admission handler.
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

// pluginv2.AdmissionControl.
class AdmissionSDKAdapter : public pluginv2::AdmissionControl::Service {
 public:
  explicit AdmissionSDKAdapter(std::shared_ptr<AdmissionHandler> handler,
                               AdapterOptions options = {});

  grpc::Status ValidateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* msg,
                                 pluginv2::ValidationResponse* reply) override;
  grpc::Status MutateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* msg,
                               pluginv2::MutationResponse* reply) override;

 private:
  std::shared_ptr<AdmissionHandler> handler_;
  AdapterOptions options_;
};

}  // namespace tarnix::backend
